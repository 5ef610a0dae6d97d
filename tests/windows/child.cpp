// The child program of the Windows tests. Copies of it stand in for a JIT
// module, a hex generator and for programs planted where the driver must not
// look for its tools.
//
// Every start is recorded when KVW_CHILD_LOG names a file: one line with the
// program's own path and its arguments, separated by '|'. When
// KVW_CHILD_SLEEP_MS is set, the program then waits that long before it does
// anything else (a slow netsh); with KVW_CHILD_SLEEP_IF set too, only when
// one of its arguments is that word.
//
//   child --exit N              ends with exit code N
//   child --sleep MS            waits, then ends with 0
//   child --print OUT ERR       writes OUT characters to standard output and
//                               ERR to standard error
//   child --hex ADDR COUNT SEED prints the test pattern as Intel HEX
//   child --helper MS PIDFILE   starts "child --sleep MS" with every handle it
//                               can inherit (its standard output with them),
//                               writes the helper's process id into PIDFILE
//                               and ends at once
//   child --inherited HANDLE    prints "inherited" when HANDLE (a number) is
//                               a signalled object in this process, else
//                               "alone"
//   child COMMAND-FILE          a JIT module: line 1 of the file names the data
//                               file, line 2 the message file, further lines
//                               are parameters hex=ADDR:COUNT:SEED,
//                               message=WORD, exit=N, wait=PATH (until
//                               that file exists, at most 30 s)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"

namespace {

void record_start(int argc, char** argv) {
    char log_path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("KVW_CHILD_LOG", log_path, sizeof log_path);
    if (n == 0 || n >= sizeof log_path) return;
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string line = self;
    for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
    line += "\n";
    if (std::FILE* f = std::fopen(log_path, "ab")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

std::uint32_t number(const char* text) { return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0)); }

int print_chars(std::FILE* f, std::uint32_t count, char c) {
    std::string chunk(1000, c);
    while (count > 0) {
        const std::uint32_t n = count < chunk.size() ? count : static_cast<std::uint32_t>(chunk.size());
        if (std::fwrite(chunk.data(), 1, n, f) != n) return 1;
        count -= n;
    }
    return std::fflush(f) == 0 ? 0 : 1;
}

int jit_module(const char* command_file) {
    std::string text;
    if (!kvwin::read_text_file(command_file, &text)) return 3;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = end + 1;
    }
    if (lines.size() < 2) return 4;
    int exit_code = 1;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& p = lines[i];
        if (p.rfind("hex=", 0) == 0) {
            unsigned address = 0, count = 0, seed = 0;
            if (std::sscanf(p.c_str() + 4, "%x:%u:%u", &address, &count, &seed) != 3) return 5;
            if (!kvwin::write_text_file(lines[0], kvwin::pattern_hex(address, count, seed))) return 6;
        } else if (p.rfind("message=", 0) == 0) {
            if (!kvwin::write_text_file(lines[1], p.substr(8) + "\n")) return 7;
        } else if (p.rfind("exit=", 0) == 0) {
            exit_code = static_cast<int>(number(p.c_str() + 5));
        } else if (p.rfind("wait=", 0) == 0) {
            const std::string go = p.substr(5);
            for (int tick = 0; tick < 3000 && GetFileAttributesA(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++tick) Sleep(10);
        }
    }
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    record_start(argc, argv);
    char sleep_ms[16];
    const DWORD n = GetEnvironmentVariableA("KVW_CHILD_SLEEP_MS", sleep_ms, sizeof sleep_ms);
    char only_if[32];
    const DWORD w = GetEnvironmentVariableA("KVW_CHILD_SLEEP_IF", only_if, sizeof only_if);
    bool named = w == 0 || w >= sizeof only_if;
    for (int i = 1; i < argc && !named; ++i) named = std::strcmp(argv[i], only_if) == 0;
    if (n > 0 && n < sizeof sleep_ms && named) Sleep(number(sleep_ms));
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "--exit" && argc >= 3) return static_cast<int>(number(argv[2]));
    if (mode == "--sleep" && argc >= 3) {
        Sleep(number(argv[2]));
        return 0;
    }
    if (mode == "--print" && argc >= 4) {
        return print_chars(stdout, number(argv[2]), 'o') | print_chars(stderr, number(argv[3]), 'e');
    }
    if (mode == "--hex" && argc >= 5) {
        const std::string hex = kvwin::pattern_hex(number(argv[2]), number(argv[3]), number(argv[4]));
        std::fwrite(hex.data(), 1, hex.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (mode == "--helper" && argc >= 4) {
        char self[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string line = std::string("\"") + self + "\" --sleep " + argv[2];
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) == 0) return 3;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return kvwin::write_text_file(argv[3], std::to_string(pi.dwProcessId)) ? 0 : 4;
    }
    if (mode == "--inherited" && argc >= 3) {
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 0)));
        std::fputs(WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? "inherited" : "alone", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (mode.rfind("--", 0) == 0) return 2;
    return jit_module(argv[1]);
}
