// What the end-to-end benchmarks share: kvflash and lpcsim run as processes
// (as a person at a terminal runs them), a random Intel HEX image, the flash
// file checked against it, and the figures read back from lpcsim's summary
// and trace and from the driver's debug log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/lpcsim_process.h"
#include "log/substitution.h"

extern char** environ;

namespace kvbench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using kvtest::file_text;

// A child process with standard output and error in a file; killed (SIGTERM,
// then SIGKILL) if still running when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& out_file)
        : out_file_(out_file) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& x : extra_env) {
                const std::string name = x.substr(0, x.find('=') + 1);
                replaced = replaced || entry.rfind(name, 0) == 0;
            }
            if (!replaced) env_text.push_back(entry);
        }
        for (const std::string& x : extra_env) {
            if (x.back() != '=') env_text.push_back(x);  // "NAME=" unsets NAME
        }
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = argv;
        std::vector<char*> args;
        for (auto& a : argv_text) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool started() const { return pid_ > 0 || status_ >= 0; }

    // The exit status, or -1 when it had to be killed after timeout_s.
    int wait(double timeout_s) {
        const auto start = std::chrono::steady_clock::now();
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (seconds_since(start) > timeout_s) {
                stop();
                return -1;
            }
            // A fine poll: the figures of a run of 0.2 s are read to a
            // fraction of a per cent.
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        return status_;
    }

    // SIGTERM and a wait for the end (lpcsim prints its summary then).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string output() const { return file_text(out_file_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_file_;
};

// An lpcsim server at address, its output in out_file; ready once it says
// it listens.
class Lpcsim : public kvtest::LpcsimProcess {
public:
    Lpcsim(const std::string& address, std::vector<std::string> args, const std::string& out_file)
        : LpcsimProcess(kvtest::listening_on(address + ":41825", std::move(args)), out_file) {
        ready();
    }
    // Stops it; the output then holds the summary.
    std::string stop() {
        LpcsimProcess::stop();
        return output();
    }
};

struct KvflashRun {
    int exit_code = -1;  // -1: stopped at its time limit
    double seconds = 0;
    std::string output;
};

// kvflash against the target at address (on lo, as LPC2378), with the given
// options before the command and extra environment ("NAME=VALUE", "NAME="
// to unset); run by the program `wrapper` names, when given (such as
// /usr/bin/time).
inline KvflashRun run_kvflash(const std::string& address, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& out_file, double limit_s,
                              const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {KV_KVFLASH_PATH, "--library", KV_DRIVER_PATH, "--ip", address, "--mac",
                             "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378", "--quiet"});
    argv.insert(argv.end(), args.begin(), args.end());
    KvflashRun run;
    const auto start = std::chrono::steady_clock::now();
    Child child(argv, env, out_file);
    run.exit_code = child.wait(limit_s);
    run.seconds = seconds_since(start);
    run.output = child.output();
    return run;
}

// Whether kvflash's help names this text (an option that a newer kvflash has).
inline bool kvflash_knows(const std::string& text, const std::string& scratch) {
    Child help({KV_KVFLASH_PATH, "--library", KV_DRIVER_PATH, "--help"}, {}, scratch);
    help.wait(10);
    return help.output().find(text) != std::string::npos;
}

// count random bytes, the same for the same seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(g());
    return bytes;
}

// The bytes as Intel HEX from address first, 32 bytes a record.
inline void write_hex(const std::string& path, std::uint32_t first, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path);
    std::uint32_t upper = 0xFFFFFFFFu;
    auto record = [&](std::uint32_t type, std::uint32_t offset, const std::uint8_t* data, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n) + ((offset >> 8) & 0xFFu) + (offset & 0xFFu) + type;
        char text[16];
        std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(n), offset & 0xFFFFu, type);
        out << text;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, "%02X", data[i]);
            out << text;
            sum += data[i];
        }
        std::snprintf(text, sizeof text, "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        out << text;
    };
    const auto end = static_cast<std::uint32_t>(first + bytes.size());
    for (std::uint32_t a = first; a < end; a += 32) {
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const std::uint8_t u[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            record(4, 0, u, 2);
        }
        record(0, a, bytes.data() + (a - first), end - a < 32 ? end - a : 32);
    }
    out << ":00000001FF\n";
}

// Whether lpcsim's flash file holds the image at first and is blank
// elsewhere; "ok", or where it differs.
inline std::string check_flash(const std::string& flash_file, const std::vector<std::uint8_t>& image,
                               std::uint32_t first) {
    const std::string flash = file_text(flash_file);
    for (std::size_t a = 0; a < flash.size(); ++a) {
        const auto have = static_cast<std::uint8_t>(flash[a]);
        const bool in_image = a >= first && a - first < image.size();
        const std::uint8_t want = in_image ? image[a - first] : 0xFF;
        if (have != want) {
            char text[64];
            std::snprintf(text, sizeof text, "differs at 0x%05zX", a);
            return text;
        }
    }
    return flash.size() >= first + image.size() ? "ok" : "short flash file";
}

// A number that follows `key` in text, or -1.
inline long long number_after(const std::string& text, const std::string& key) {
    const std::size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// The commands of a trace that lpcsim received (not those its full receive
// queue lost) and that begin with prefix.
inline int traced_commands(const std::string& trace, const std::string& prefix) {
    int n = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("rx ", 0) != 0 || line.find(" (lost") != std::string::npos) continue;
        const std::size_t quote = line.find(" \"");
        if (quote != std::string::npos && line.compare(quote + 2, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

// The debug log decoded, one entry a line.
inline std::string decoded_log(const std::string& path) {
    std::string out;
    for (unsigned char b : file_text(path)) {
        out += b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
    }
    return out;
}

// Lines of the decoded log that begin with `start` and end with `end`.
inline int log_lines(const std::string& log, const std::string& start, const std::string& end) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(start);
        if (at != std::string::npos && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0) {
            ++n;
        }
    }
    return n;
}

}  // namespace kvbench
