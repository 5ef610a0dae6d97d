// A 32-bit host application: loads KestrovanARMEthernet.dll with LoadLibraryA,
// finds every export of the .def file with GetProcAddress and drives the
// driver against a simulated target listening on the bootloader port.
//
//   kvwhost.exe [--target A.B.C.D] [--stray-target A.B.C.D] [--part-id N]
//               [--boot-version MAJ.MIN]
//
// Without a target the scenarios that talk to one are skipped. The part id
// and boot version are what the target was started to answer.
//
// Scenarios run in table order and build on each other: the answers that
// need no target, connect, the operations, the start of code, the second
// target, and the unload of the library last. Adding one: write a function
// and add a row with the exports it calls (and kTarget when it talks to the
// target).
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <setjmp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hex_text.h"
#include "kestrovan/kv_driver.h"
#include "log/substitution.h"
#include "runner.h"

namespace {

const std::set<std::string>& def_exports() {
    static const std::set<std::string> names = {
#include "def_exports.inc"
    };
    return names;
}

HMODULE g_driver = nullptr;
std::uint32_t g_target = 0;
std::uint32_t g_stray_target = 0;  // a target that also answers from another address
std::string g_part_id;
std::string g_boot_version;
std::uint32_t g_registered = 0;  // the target of the last connect that registered one

void* symbol(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(g_driver, name));
}

// An export as the header declares it; null while the driver lacks it.
#define KV(fn) (reinterpret_cast<decltype(&fn)>(symbol(#fn)))

std::string exe_dir() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\') + 1);
}

std::string temp_dir() {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    return dir;
}

std::string system_dir() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

double ms_since(const LARGE_INTEGER& start) {
    LARGE_INTEGER now{};
    LARGE_INTEGER f{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// The folder of this run's files, with a blank in its name, kept for the run.
const std::string& work_dir() {
    static const std::string dir = [] {
        std::string d = temp_dir() + "kvw host " + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(d.c_str(), nullptr);
        return d;
    }();
    return dir;
}

// Removes a folder with everything in it.
void remove_tree(const std::string& dir) {
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileA((dir + "*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                remove_tree(dir + name + "\\");
            } else {
                DeleteFileA((dir + name).c_str());
            }
        } while (FindNextFileA(h, &data) != 0);
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

// The names of the files in the temporary directory that match pattern.
std::set<std::string> temp_files(const char* pattern) {
    std::set<std::string> names;
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileA((temp_dir() + pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.insert(data.cFileName);
    } while (FindNextFileA(h, &data) != 0);
    FindClose(h);
    return names;
}

// What one run of an operation told its progress callback: every call, and
// the call that answers 0.
struct Tally {
    struct Call {
        std::int32_t reason;
        std::intptr_t value;  // 0 for reason 9, whose pointer differs from run to run
        std::int32_t count;
        bool operator==(const Call& o) const { return reason == o.reason && value == o.value && count == o.count; }
    };
    std::vector<Call> calls;
    std::size_t cancel_at = 0;  // 1-based; 0: never
    std::string message;        // reason 9: the text it pointed to

    void reset(std::size_t cancel = 0) {
        calls.clear();
        cancel_at = cancel;
        message.clear();
    }
};

std::int32_t tally(std::int32_t reason, std::intptr_t value, std::int32_t count, std::intptr_t user_data) {
    auto* t = reinterpret_cast<Tally*>(user_data);
    t->calls.push_back({reason, reason == 9 ? 0 : value, count});
    if (reason == 9 && value != 0) t->message = reinterpret_cast<const char*>(value);
    return t->calls.size() == t->cancel_at ? 0 : 1;
}

std::int32_t KV_CALL record_progress(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                     std::intptr_t user_data) {
    return tally(reason, value, count, user_data);
}

std::intptr_t user(Tally& t) { return reinterpret_cast<std::intptr_t>(&t); }

using Calls = std::vector<Tally::Call>;

Calls calls_of(std::int32_t reason, std::intptr_t first, std::intptr_t step, std::intptr_t end, std::int32_t count) {
    Calls out;
    for (std::intptr_t v = first; v < end; v += step) out.push_back({reason, v, count});
    return out;
}

// What a verify on the LPC2378 tells its callback whatever the file holds:
// every 512-byte compare block of its 504 KB of flash, then of its 32 KB of
// RAM without the top 256 bytes, read or not (1072 calls).
Calls lpc2378_verify_calls() {
    Calls calls = calls_of(6, 0, 512, 0x7E000, 0);
    const Calls ram = calls_of(6, 0x40000000, 512, 0x40000000 + 0x8000 - 256, 0);
    calls.insert(calls.end(), ram.begin(), ram.end());
    return calls;
}

// Compares a run's calls with the expected ones; on a difference shows the
// first call that differs, or the counts.
bool expect_calls(const Calls& seen, const Calls& expected, const char* file, int line) {
    if (seen == expected) return true;
    const std::size_t n = seen.size() < expected.size() ? seen.size() : expected.size();
    std::size_t i = 0;
    while (i < n && seen[i] == expected[i]) ++i;
    auto show = [](const Calls& c, std::size_t at) {
        if (at >= c.size()) return std::string("nothing");
        return "(" + std::to_string(c[at].reason) + ", " + std::to_string(static_cast<long long>(c[at].value)) +
               ", " + std::to_string(c[at].count) + ")";
    };
    kvwin::fail(file, line, std::to_string(seen.size()) + " progress calls, expected " +
                                std::to_string(expected.size()) + "; call " + std::to_string(i + 1) + " is " +
                                show(seen, i) + ", expected " + show(expected, i));
    return false;
}
#define KW_EXPECT_CALLS(seen, ...) expect_calls((seen), Calls(__VA_ARGS__), __FILE__, __LINE__)

void expect_result(const kv_result* r, int status, const char* text, const char* file, int line) {
    if (r == nullptr) {
        kvwin::fail(file, line, "no result record");
        return;
    }
    kvwin::expect_eq(static_cast<long long>(r->status), static_cast<long long>(status), "status", "expected",
                     file, line);
    if (text != nullptr) kvwin::expect_streq(r->text, text, "text", file, line);
}
#define KW_EXPECT_RESULT(r, status, text) expect_result((r), (status), (text), __FILE__, __LINE__)

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The debug log as text, one entry a line with its prefix: every byte turned
// back through the substitution table, the line terminator byte read as the
// end of an entry. log_format entries end in a substituted "\n" of their own.
std::vector<std::string> log_entries(const std::string& path) {
    std::string raw;
    std::vector<std::string> lines;
    if (!kvwin::read_text_file(path, &raw)) return lines;
    std::string line;
    for (const char c : raw) {
        const auto b = static_cast<std::uint8_t>(c);
        const char plain = b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
        if (plain == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += plain;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string dotted(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
    return text;
}

// The log lines of the neighbour commands for a target at interface 1 with
// the MAC of connect_options.
std::string netsh_add_entry(std::uint32_t target) {
    return "debug> Running command 'netsh interface ipv4 add neighbors 1 \"" + dotted(target) +
           "\" \"00-1A-F1-01-02-03\"'...";
}
std::string netsh_delete_entry(std::uint32_t target) {
    return "debug> Running command 'netsh interface ipv4 delete neighbors 1 address=" + dotted(target) + "'...";
}

// Where line stands in lines, or -1.
int position_of(const std::vector<std::string>& lines, const std::string& line) {
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)] == line) return i;
    }
    return -1;
}

// Compares log entries with the expected ones; on a difference shows the
// first entry that differs.
void expect_lines(const std::vector<std::string>& seen, const std::vector<std::string>& expected, const char* file,
                  int line) {
    if (seen == expected) return;
    std::size_t i = 0;
    while (i < seen.size() && i < expected.size() && seen[i] == expected[i]) ++i;
    const std::string got = i < seen.size() ? "\"" + seen[i] + "\"" : "nothing";
    const std::string want = i < expected.size() ? "\"" + expected[i] + "\"" : "nothing";
    kvwin::fail(file, line, std::to_string(seen.size()) + " log entries, expected " + std::to_string(expected.size()) +
                                "; entry " + std::to_string(i + 1) + " is " + got + ", expected " + want);
}

// The banner's entry for the version of this system, as the system reports it.
std::string windows_version_entry() {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&v);
#pragma GCC diagnostic pop
    struct Name {
        DWORD major, minor;
        const char* name;
    };
    const Name names[] = {{3, 51, "Windows NT 3.51"}, {4, 0, "Windows 95/NT 4.0"}, {4, 10, "Windows 98"},
                          {4, 90, "Windows ME"},      {5, 0, "Windows 2000"},      {5, 1, "Windows XP"},
                          {5, 2, "Windows Server 2003"}};
    const char* name = "<unknown>";
    for (const Name& n : names) {
        if (n.major == v.dwMajorVersion && n.minor == v.dwMinorVersion) name = n.name;
    }
    char text[300];
    std::snprintf(text, sizeof text, "debug> Windows version = %s (%lu.%lu) build %lu, %s", name, v.dwMajorVersion,
                  v.dwMinorVersion, v.dwBuildNumber, v.szCSDVersion);
    return text;
}

// The connect banner for the LPC2378 and a handshake that goes through at once.
std::vector<std::string> banner_and_handshake() {
    return {
        "debug> KestrovanARMEthernet Driver, Version 2.25.5754",
        windows_version_entry(),
        "debug> General configuration:",
        "debug> Device = LPC2378",
        "tx> ?\\d\\a",
        "rx> Synchronized\\d\\a",
        "tx> Synchronized\\d\\a",
        "rx> OK\\d\\a",
    };
}

void append(std::vector<std::string>* lines, const std::vector<std::string>& more) {
    lines->insert(lines->end(), more.begin(), more.end());
}

// Whether the entry after a command says that it ran to its end.
bool ran_to_end(const std::vector<std::string>& lines, int at) {
    if (at < 0 || at + 1 >= static_cast<int>(lines.size())) return false;
    const std::string& next = lines[static_cast<std::size_t>(at + 1)];
    const std::string head = "debug> Command result = ";
    return next.rfind(head, 0) == 0 && all_digits(next.c_str() + head.size());
}

// The entry expected at lines[at], after a command: its result, with the exit
// code that the system gave (seen there when it has the form of one).
std::string command_result(const std::vector<std::string>& lines, int at) {
    return ran_to_end(lines, at - 1) ? lines[static_cast<std::size_t>(at)] : "debug> Command result = <exit code>";
}

// Writes a hex file of the test pattern into the work folder.
std::string pattern_file(const char* name, std::uint32_t address, std::uint32_t count, std::uint32_t seed) {
    const std::string path = work_dir() + name;
    kvwin::write_text_file(path, kvwin::pattern_hex(address, count, seed));
    return path;
}

// Reads back and compares with the pattern; the number of differing bytes.
std::size_t differences_from_pattern(std::uint32_t address, std::uint32_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> buffer(count, 0);
    const kv_result* r = KV(_kv_read_data_to_buffer)(address, address + count - 1, buffer.data(), nullptr, 0);
    if (r->status != 1) return count;
    std::size_t wrong = 0;
    for (std::uint32_t i = 0; i < count; ++i) wrong += buffer[i] != kvwin::pattern_byte(address + i, seed);
    return wrong;
}

std::vector<std::uint8_t> connect_options(std::uint32_t target) {
    std::vector<std::uint8_t> o(KV_CONNECT_OPTIONS_SIZE, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) o[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 1);           // interface index
    put32(4, 7003);        // LPC2378
    put32(8, target);
    const std::uint8_t mac[6] = {0x00, 0x1A, 0xF1, 0x01, 0x02, 0x03};
    std::memcpy(o.data() + 12, mac, 6);
    put32(22, 0);          // no send delay
    return o;
}

// The need of a scenario that talks to the target.
constexpr const char* kTarget = "target";
constexpr const char* kStrayTarget = "stray target";

constexpr const char* kNoConnection = "There is no connection to the device.";
constexpr const char* kInvalid = "Invalid value or command sent. Please try the operation again.";

// Files of the programming scenarios, shared by the ones that follow.
constexpr std::uint32_t kHexAddress = 0x2000;
constexpr std::uint32_t kHexCount = 3000;
std::string g_hex_file;

// ---- scenarios -------------------------------------------------------------

void every_export_resolves() {
    for (const std::string& name : def_exports()) {
        if (symbol(name.c_str()) == nullptr) kvwin::fail(__FILE__, __LINE__, "GetProcAddress found no " + name);
    }
    KW_EXPECT(symbol("DllMain") == nullptr);
    KW_EXPECT(symbol("__kv_version") == nullptr);
}

void version_texts() {
    KW_EXPECT_RESULT(KV(_kv_version)(), 1, "2.25.5754");
    const kv_result* r = KV(_kv_longversion)();
    KW_EXPECT_EQ(r->status, 1);
    const std::string text = r->text;
    KW_EXPECT(text.rfind("KestrovanARMEthernet v2.25.5754 (20-Oct-2017) ", 0) == 0);
}

void fixed_answers() {
    struct Fixed {
        const char* name;
        int status;
        const char* text;  // null: the text of the call before stays
        int zeroed;        // value bytes set to 0
    };
    const Fixed table[] = {
        {"_kv_cancelautobaud", 1, nullptr, 0},
        {"_kv_clear_configuration_protection", 1, nullptr, 0},
        {"_kv_enable_softice", 1, nullptr, 0},
        {"_kv_program_security_bits", 1, nullptr, 0},
        {"_kv_verify_password", 1, nullptr, 0},
        {"_kv_read_clocks_bit", 1, nullptr, 1},
        {"_kv_read_boot_vector_status_byte", 1, nullptr, 2},
        {"_kv_read_addl_security_bits", 1, nullptr, 3},
        {"_kv_read_configuration", 1, nullptr, 4},
        {"_kv_read_crc", 1, nullptr, 4},
        {"_kv_serial_number", -16, "Device does not support operation.", 0},
        {"_kv_raw_connect", -16, "Device does not support operation.", 0},
        {"_kv_start_bootloader", -16, "Device does not support operation.", 0},
        {"_kv_erase_pages", -16, "Not supported", 0},
        {"_kv_read_faim_to_buffer", -16, "Not supported", 0},
        {"_kv_activate_flash_bank", -16, nullptr, 0},
    };
    using Fn = kv_result*(KV_CALL*)(void);
    for (const Fixed& f : table) {
        if (def_exports().count(f.name) == 0) continue;
        const Fn fn = reinterpret_cast<Fn>(symbol(f.name));
        if (fn == nullptr) continue;  // reported by the export scenario
        kv_result* before = KV(_kv_version)();
        std::memset(before->values, 0xEE, 8);
        const int failures = kvwin::failed_checks();
        const kv_result* r = fn();
        KW_EXPECT(r == before);
        KW_EXPECT_RESULT(r, f.status, f.text != nullptr ? f.text : "2.25.5754");
        for (int i = 0; i < 8; ++i) KW_EXPECT_EQ(r->values[i], i < f.zeroed ? 0 : 0xEE);
        if (kvwin::failed_checks() != failures) std::printf("    (in %s)\n", f.name);
    }
}

void device_selection() {
    KV(_kv_version)();
    KW_EXPECT_RESULT(KV(_kv_select_device)(7003, 0), 1, "2.25.5754");
    KW_EXPECT_RESULT(KV(_kv_select_device)(1, 0), -5, kInvalid);
}

void nothing_connected_yet() {
    KW_EXPECT_RESULT(KV(_kv_disconnect)(), -7, kNoConnection);
}

void operation_before_connect() {
    // The guard loads the system's SNMP agent and starts Winsock, then refuses.
    KW_EXPECT_RESULT(KV(_kv_read_signature)(), -7, kNoConnection);
}

void connect_refuses_other_sizes() {
    const std::vector<std::uint8_t> o = connect_options(g_target);
    const std::string text = std::string(kInvalid) + " (not ethernet options)";
    KW_EXPECT_RESULT(KV(_kv_connect)(o.data(), 25), -5, text.c_str());
    KW_EXPECT_RESULT(KV(_kv_connect)(o.data(), 27), -5, text.c_str());
}

void connect_to_the_target() {
    const std::string log = work_dir() + "driver log.bin";
    DeleteFileA(log.c_str());
    KW_EXPECT_RESULT(KV(_kv_select_debug_mode)(1, log.c_str()), 1, "");
    const std::vector<std::uint8_t> o = connect_options(g_target);
    kv_result* before = KV(_kv_version)();
    std::memset(before->values, 0xEE, 12);
    const ULONGLONG start = GetTickCount64();
    const kv_result* r = KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE);
    g_registered = g_target;
    std::printf("    connect took %llu ms\n", static_cast<unsigned long long>(GetTickCount64() - start));
    KW_EXPECT_RESULT(r, 1, "2.25.5754");
    for (int i = 0; i < 8; ++i) KW_EXPECT_EQ(r->values[i], 0);
    KW_EXPECT_EQ(r->values[8], 0xEE);
    KV(_kv_select_debug_mode)(0, nullptr);
    // The neighbour entry made with netsh, by the interface's index (its exit
    // code is the system's), the banner, and the handshake: every entry
    // ended by the terminator byte.
    const std::vector<std::string> lines = log_entries(log);
    std::vector<std::string> expected = {netsh_add_entry(g_target), command_result(lines, 1)};
    append(&expected, banner_and_handshake());
    expect_lines(lines, expected, __FILE__, __LINE__);
    std::string raw;
    KW_EXPECT(kvwin::read_text_file(log, &raw) && !raw.empty() &&
              static_cast<std::uint8_t>(raw.back()) == kv::logsub::kLineTerminator);
    KW_EXPECT_RESULT(KV(_kv_disconnect)(), 1, nullptr);
}

// A log that cannot be opened (a file another program holds without
// sharing, a folder that does not exist, a path longer than 259
// characters) is written nowhere, and the texts free for it say why.
void log_that_cannot_be_opened() {
    const std::string held = work_dir() + "held log.bin";
    const HANDLE other = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    KW_ASSERT(other != INVALID_HANDLE_VALUE);
    const std::string missing = work_dir() + "no such folder\\driver log.bin";
    const std::string overlong = work_dir() + std::string(260, 'n') + ".bin";
    struct Case {
        std::string path;
        std::string selection;
        std::string connect;
    };
    const Case cases[] = {
        {held, "", "Debug log not written: " + held + " cannot be opened (the file is in use by another program)"},
        {missing, "", "Debug log not written: " + missing + " cannot be opened (the folder does not exist)"},
        {overlong, "Debug log not written: the log file path is longer than 259 characters",
         "Debug log not written: the log file path is longer than 259 characters"},
    };
    const std::vector<std::uint8_t> o = connect_options(g_target);
    for (const Case& c : cases) {
        KW_EXPECT_RESULT(KV(_kv_select_debug_mode)(1, c.path.c_str()), 1, c.selection.c_str());
        KW_EXPECT_RESULT(KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE), 1, c.connect.c_str());
    }
    KV(_kv_select_debug_mode)(0, nullptr);
    LARGE_INTEGER size{};
    KW_EXPECT(GetFileSizeEx(other, &size) != 0);
    KW_EXPECT_EQ(size.QuadPart, 0);
    CloseHandle(other);
    DeleteFileA(held.c_str());
    // Nothing else in the folder: no file took a log in their place.
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileA((work_dir() + "*").c_str(), &data);
    int files = 0;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name.rfind("held", 0) == 0 || name[0] == 'n') ++files;
        } while (FindNextFileA(h, &data) != 0);
        FindClose(h);
    }
    KW_EXPECT_EQ(files, 0);
}

void connect_again() {
    const std::vector<std::uint8_t> o = connect_options(g_target);
    KW_EXPECT_RESULT(KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE), 1, nullptr);
    KW_EXPECT_RESULT(KV(_kv_disconnect)(), 1, nullptr);
}

void read_signature() {
    const kv_result* r = KV(_kv_read_signature)();
    KW_EXPECT_EQ(r->status, 1);
    KW_EXPECT(all_digits(r->text));
    if (!g_part_id.empty()) KW_EXPECT_STREQ(r->text, g_part_id.c_str());
}

void bootloader_version() {
    const kv_result* r = KV(_kv_bootloader_version)();
    KW_EXPECT_EQ(r->status, 1);
    unsigned major = 0, minor = 0;
    char rest = 0;
    KW_EXPECT(std::sscanf(r->text, "%u.%u%c", &major, &minor, &rest) == 2);
    if (!g_boot_version.empty()) KW_EXPECT_STREQ(r->text, g_boot_version.c_str());
}

void security_bits() {
    kv_result* before = KV(_kv_version)();
    before->values[0] = 0xEE;
    const kv_result* r = KV(_kv_read_security_bits)();
    KW_EXPECT_RESULT(r, 1, "2.25.5754");
    KW_EXPECT_EQ(r->values[0], 0);
}

void program_hex_file() {
    g_hex_file = pattern_file("pattern one.hex", kHexAddress, kHexCount, 1);
    Tally p;
    const kv_result* r = KV(_kv_program)(g_hex_file.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0,
                                         record_progress, user(p));
    KW_EXPECT_EQ(r->status, 1);
    // After each 1024-byte block written, the highest first.
    KW_EXPECT_CALLS(p.calls, {{3, 0x2800, 0}, {3, 0x2400, 0}, {3, 0x2000, 0}});
}

void verify_hex_file() {
    Tally p;
    KW_EXPECT_RESULT(KV(_kv_verify)(g_hex_file.c_str(), 0, record_progress, user(p)), 1, nullptr);
    KW_EXPECT_CALLS(p.calls, lpc2378_verify_calls());
    const std::string other = pattern_file("pattern two.hex", kHexAddress, kHexCount, 2);
    const kv_result* r = KV(_kv_verify)(other.c_str(), 0, nullptr, 0);
    KW_EXPECT_EQ(r->status, -17);
    const char* message = "Error verifying. There is a difference in the Hex file value and the stored value.";
    KW_EXPECT(std::strncmp(r->text, message, std::strlen(message)) == 0);
}

void read_back_to_buffer() {
    KW_EXPECT_EQ(differences_from_pattern(kHexAddress, kHexCount, 1), 0);
    std::uint8_t blank[256];
    std::memset(blank, 0, sizeof blank);
    KW_EXPECT_EQ(KV(_kv_read_data_to_buffer)(0x7D000, 0x7D0FF, blank, nullptr, 0)->status, 1);
    int not_blank = 0;
    for (std::uint8_t b : blank) not_blank += b != 0xFF;
    KW_EXPECT_EQ(not_blank, 0);
}

void read_back_to_file() {
    const std::string out = work_dir() + "read back.hex";
    DeleteFileA(out.c_str());
    Tally p;
    KW_EXPECT_EQ(KV(_kv_read_data)(kHexAddress, kHexAddress + 0x7FF, out.c_str(), record_progress, user(p))->status, 1);
    std::string text;
    KW_ASSERT(kvwin::read_text_file(out, &text));
    std::map<std::uint32_t, std::uint8_t> bytes;
    KW_EXPECT(kvwin::parse_hex(text, &bytes));
    KW_EXPECT_EQ(bytes.size(), 0x800);
    std::size_t wrong = 0;
    for (const auto& [address, value] : bytes) {
        const bool in_range = address >= kHexAddress && address < kHexAddress + 0x800;
        wrong += !in_range || value != kvwin::pattern_byte(address, 1);
    }
    KW_EXPECT_EQ(wrong, 0);
    // After every tenth 64-byte record of the 32, told 1024 bytes.
    KW_EXPECT_CALLS(p.calls, {{7, kHexAddress + 9 * 64, 1024}, {7, kHexAddress + 19 * 64, 1024},
                              {7, kHexAddress + 29 * 64, 1024}});
}

void blank_check() {
    const kv_result* r = KV(_kv_blank_check)(0x2000, 0x2FFF);
    KW_EXPECT_EQ(r->status, 3);
    KW_EXPECT_EQ(r->values[0], 0);
    KW_EXPECT_EQ(r->values[1], 0);
    KW_EXPECT_EQ(r->values[2], 0);
    KW_EXPECT_EQ(KV(_kv_blank_check)(0x7D000, 0x7DFFF)->status, 2);
}

void erase_one_sector() {
    std::vector<std::int32_t> sectors(KV_SECTOR_LIST_ENTRIES, 0);
    sectors[2] = 1;
    Tally p;
    KW_EXPECT_EQ(KV(_kv_erase)(KV_ERASE_SECTOR_LIST, sectors.data(), 0, record_progress, user(p), nullptr)->status, 1);
    KW_EXPECT_CALLS(p.calls, {{1, 2, 0}});
    KW_EXPECT_EQ(KV(_kv_blank_check)(0x2000, 0x2FFF)->status, 2);
}

// A copy of the child program as JIT module, in a folder whose name has blanks.
std::string jit_module() {
    const std::string dir = work_dir() + "jit module dir\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string module = dir + "jit module.exe";
    CopyFileA((exe_dir() + "kvwchild.exe").c_str(), module.c_str(), FALSE);
    return module;
}

void jit_module_programs_one_unit() {
    const std::string module = jit_module();
    const std::set<std::string> before = temp_files("jit*.tmp");
    Tally p;
    const kv_result* r = KV(_kv_program)(nullptr, 0, 0, 0, 0, module.c_str(), "hex=3000:2048:4  message=unit-17",
                                         10, 0, 0, record_progress, user(p));
    KW_EXPECT_EQ(r->status, 1);
    // The module's message first, then each block written, the highest first.
    KW_EXPECT_CALLS(p.calls, {{9, 0, 0}, {3, 0x3400, 0}, {3, 0x3000, 0}});
    KW_EXPECT_STREQ(p.message.c_str(), "unit-17\n");
    KW_EXPECT(temp_files("jit*.tmp") == before);
    KW_EXPECT_EQ(differences_from_pattern(0x3000, 2048, 4), 0);
}

void jit_module_reports_an_error() {
    const std::string module = jit_module();
    const std::set<std::string> before = temp_files("jit*.tmp");
    Tally p;
    const kv_result* r = KV(_kv_program)(nullptr, 0, 0, 0, 0, module.c_str(), "message=no-serial exit=2", 10, 0,
                                         0, record_progress, user(p));
    KW_EXPECT_RESULT(r, -23, "Just In Time error. JIT Module encountered error during execution");
    KW_EXPECT_CALLS(p.calls, {{9, 0, 0}});
    KW_EXPECT_STREQ(p.message.c_str(), "no-serial\n");
    // The command and message files are gone; the data file stays.
    std::size_t left = 0;
    for (const std::string& name : temp_files("jit*.tmp")) {
        if (before.count(name) != 0) continue;
        ++left;
        DeleteFileA((temp_dir() + name).c_str());
    }
    KW_EXPECT_EQ(left, 1);
}

void hex_generator_task() {
    const std::string dir = work_dir() + "generator dir\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string generator = dir + "hex generator.exe";
    CopyFileA((exe_dir() + "kvwchild.exe").c_str(), generator.c_str(), FALSE);
    kv_task task{};
    task.kind = KV_TASK_HEX_GENERATOR;
    std::snprintf(task.name, sizeof task.name, "\"%s\" --hex 0x4000 1024 5", generator.c_str());
    Tally p;
    const kv_result* r = KV(_kv_program2)(nullptr, 0, 0, 0, 0, 1, &task, 0, 0, record_progress, user(p));
    KW_EXPECT_EQ(r->status, 1);
    KW_EXPECT_CALLS(p.calls, {{3, 0x4000, 0}});
    KW_EXPECT_EQ(differences_from_pattern(0x4000, 1024, 5), 0);
}

// A generator that never closes its output holds the call only for the JIT
// time-out (1 s here): status -15 as a generator that gave no output. The
// callback hears the wait meanwhile (reason 10: milliseconds waited, the
// bound), and a cancel there ends the generator at once.
void hex_generator_that_never_closes() {
    const std::string dir = work_dir() + "generator dir\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string generator = dir + "hex generator.exe";
    CopyFileA((exe_dir() + "kvwchild.exe").c_str(), generator.c_str(), FALSE);
    kv_task task{};
    task.kind = KV_TASK_HEX_GENERATOR;
    std::snprintf(task.name, sizeof task.name, "\"%s\" --sleep 30000", generator.c_str());
    struct Case {
        std::uint32_t jit_timeout_seconds;
        std::size_t cancel_at;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {1, 0, -15, "Unable to open Hex file. The hex generator production task failed or didn't generate output."},
        {30, 3, -20, "The operation was cancelled."},
    };
    for (const Case& c : cases) {
        Tally p;
        p.reset(c.cancel_at);
        LARGE_INTEGER started{};
        QueryPerformanceCounter(&started);
        const kv_result* r = KV(_kv_program3)(nullptr, 0, 0, 0, 0, 1, &task, nullptr, nullptr, c.jit_timeout_seconds,
                                              0, 0, record_progress, user(p));
        const double took = ms_since(started);
        KW_EXPECT_RESULT(r, c.status, c.text);
        std::printf("   generator that never closes, bound %u s%s: returned after %.0f ms\n",
                    static_cast<unsigned>(c.jit_timeout_seconds), c.cancel_at != 0 ? ", cancelled" : "", took);
        // Far below the generator's 30 s, whatever the machine's load.
        KW_EXPECT(took < 20000);
        KW_EXPECT(!p.calls.empty());
        bool only_waits = true;
        for (const Tally::Call& call : p.calls) {
            only_waits = only_waits && call.reason == 10 &&
                         call.count == static_cast<std::int32_t>(c.jit_timeout_seconds * 1000);
        }
        KW_EXPECT(only_waits);
        if (c.cancel_at != 0) KW_EXPECT_EQ(p.calls.size(), c.cancel_at);
    }
}

// Production tasks through the fourteen-argument form: bytes given directly.
void program3_direct_entry() {
    const std::uint8_t bytes[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    kv_task task{};
    task.address = 0x6000;
    task.kind = KV_TASK_DIRECT_ENTRY;
    task.length = sizeof bytes;
    task.data = bytes;
    const kv_result* r = KV(_kv_program3)(nullptr, 0, 0, 0, 0, 1, &task, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    KW_EXPECT_EQ(r->status, 1);
    std::uint8_t back[8] = {};
    KW_EXPECT_EQ(KV(_kv_read_data_to_buffer)(0x6000, 0x6007, back, nullptr, 0)->status, 1);
    KW_EXPECT(std::memcmp(back, bytes, sizeof bytes) == 0);
}

// ---- progress callbacks of either calling convention -----------------------

// The same callback in the two conventions a host may hand over: the __stdcall
// one takes its 16 bytes of arguments off the stack itself ("ret 16").
__attribute__((noinline)) std::int32_t __cdecl tally_cdecl(std::int32_t reason, std::intptr_t value,
                                                           std::int32_t count, std::intptr_t user_data) {
    return tally(reason, value, count, user_data);
}
__attribute__((noinline)) std::int32_t __stdcall tally_stdcall(std::int32_t reason, std::intptr_t value,
                                                               std::int32_t count, std::intptr_t user_data) {
    return tally(reason, value, count, user_data);
}

// Every operation that calls back, run once with progress, and once per
// operation with a cancel at the given call. The region 0x8000..0x17FFF
// (sectors 8 to 10 of the LPC2378) is the operations' own.
void operations_call_back(kv_progress_fn progress, const char* convention) {
    constexpr std::uint32_t kBase = 0x8000;
    constexpr std::uint32_t kLength = 2048;
    constexpr std::uint32_t kSeed = 6;
    // A guard in this frame, below and above the locals that the driver is
    // handed pointers to.
    volatile std::uint32_t guard_low[4] = {0x6B763232u, 0x5AA5C33Cu, 0x01234567u, 0x89ABCDEFu};
    Tally t;
    std::vector<std::int32_t> sectors(KV_SECTOR_LIST_ENTRIES, 0);
    volatile std::uint32_t guard_high[4] = {0x89ABCDEFu, 0x01234567u, 0x5AA5C33Cu, 0x6B763232u};
    const auto u = reinterpret_cast<std::intptr_t>(&t);
    std::printf("    %s\n", convention);

    // Erase, sector by sector: before each sector, reason 1.
    sectors[8] = sectors[9] = sectors[10] = 1;
    KW_EXPECT_EQ(KV(_kv_erase)(KV_ERASE_SECTOR_LIST, sectors.data(), 0, progress, u, nullptr)->status, 1);
    KW_EXPECT_CALLS(t.calls, {{1, 8, 0}, {1, 9, 0}, {1, 10, 0}});

    // Program through a JIT module: its message (reason 9), then each block
    // written, the highest first (reason 3).
    const std::string module = jit_module();
    const std::string jit_args = "hex=8000:2048:6 message=" + std::string(convention);
    t.reset();
    KW_EXPECT_EQ(KV(_kv_program)(nullptr, 0, 0, 0, 0, module.c_str(), jit_args.c_str(), 10, 0, 0, progress, u)->status,
                 1);
    KW_EXPECT_CALLS(t.calls, {{9, 0, 0}, {3, 0x8400, 0}, {3, 0x8000, 0}});
    KW_EXPECT_STREQ(t.message.c_str(), (std::string(convention) + "\n").c_str());

    // Verify: after each 512-byte block of the flash and of the RAM compared
    // (its top 256 bytes left out), read or not: over a thousand calls in a row.
    const std::string hex = pattern_file("conventions.hex", kBase, kLength, kSeed);
    t.reset();
    KW_EXPECT_EQ(KV(_kv_verify)(hex.c_str(), 0, progress, u)->status, 1);
    KW_EXPECT_CALLS(t.calls, lpc2378_verify_calls());

    // Read to a file: after every tenth 64-byte record, told 1024 bytes.
    const std::string out = work_dir() + "conventions read.hex";
    t.reset();
    KW_EXPECT_EQ(KV(_kv_read_data)(kBase, kBase + kLength - 1, out.c_str(), progress, u)->status, 1);
    KW_EXPECT_CALLS(t.calls, {{7, kBase + 9 * 64, 1024}, {7, kBase + 19 * 64, 1024}, {7, kBase + 29 * 64, 1024}});

    // Read to a buffer: after every 512-byte chunk; 64 KB, 128 calls in a row.
    std::vector<std::uint8_t> buffer(0x10000, 0);
    t.reset();
    KW_EXPECT_EQ(KV(_kv_read_data_to_buffer)(kBase, kBase + 0xFFFF, buffer.data(), progress, u)->status, 1);
    KW_EXPECT_CALLS(t.calls, calls_of(7, kBase, 512, kBase + 0x10000, 512));
    std::size_t wrong = 0;
    for (std::uint32_t i = 0; i < kLength; ++i) wrong += buffer[i] != kvwin::pattern_byte(kBase + i, kSeed);
    for (std::uint32_t i = kLength; i < buffer.size(); ++i) wrong += buffer[i] != 0xFF;
    KW_EXPECT_EQ(wrong, 0);

    // A cancel from this convention ends each operation at once with -20;
    // the first sector's erase and the JIT module's data are refused before
    // anything is sent, so the data stays.
    const char* cancelled = "The operation was cancelled.";
    t.reset(1);
    KW_EXPECT_RESULT(KV(_kv_erase)(KV_ERASE_SECTOR_LIST, sectors.data(), 0, progress, u, nullptr), -20, cancelled);
    KW_EXPECT_CALLS(t.calls, {{1, 8, 0}});
    t.reset(1);
    const std::set<std::string> temp_before = temp_files("jit*.tmp");
    KW_EXPECT_RESULT(KV(_kv_program)(nullptr, 0, 0, 0, 0, module.c_str(), jit_args.c_str(), 10, 0, 0, progress, u),
                     -20, cancelled);
    KW_EXPECT_CALLS(t.calls, {{9, 0, 0}});
    // A cancel at the message leaves the module's data file, as a failing
    // module does.
    for (const std::string& name : temp_files("jit*.tmp")) {
        if (temp_before.count(name) == 0) DeleteFileA((temp_dir() + name).c_str());
    }
    t.reset(5);
    KW_EXPECT_RESULT(KV(_kv_verify)(hex.c_str(), 0, progress, u), -20, cancelled);
    KW_EXPECT_CALLS(t.calls, calls_of(6, 0, 512, 5 * 512, 0));
    t.reset(2);
    KW_EXPECT_RESULT(KV(_kv_read_data)(kBase, kBase + kLength - 1, out.c_str(), progress, u), -20, cancelled);
    KW_EXPECT_CALLS(t.calls, {{7, kBase + 9 * 64, 1024}, {7, kBase + 19 * 64, 1024}});
    t.reset(3);
    KW_EXPECT_RESULT(KV(_kv_read_data_to_buffer)(kBase, kBase + 0xFFFF, buffer.data(), progress, u), -20, cancelled);
    KW_EXPECT_CALLS(t.calls, calls_of(7, kBase, 512, kBase + 3 * 512, 512));
    // Nothing was erased or written, and the target answers at its prompt.
    KW_EXPECT_EQ(differences_from_pattern(kBase, kLength, kSeed), 0);

    const std::uint32_t expected_low[4] = {0x6B763232u, 0x5AA5C33Cu, 0x01234567u, 0x89ABCDEFu};
    for (int i = 0; i < 4; ++i) {
        KW_EXPECT_EQ(guard_low[i], expected_low[i]);
        KW_EXPECT_EQ(guard_high[i], expected_low[3 - i]);
    }
}

void progress_of_either_convention() {
    volatile std::uint32_t guard = 0xC0FFEE22u;
    operations_call_back(tally_cdecl, "__cdecl");
    operations_call_back(reinterpret_cast<kv_progress_fn>(tally_stdcall), "__stdcall");
    // Many calls in a row, from the two kinds alternately.
    for (int round = 0; round < 4; ++round) {
        Tally t;
        const kv_progress_fn fn = round % 2 == 0 ? tally_cdecl : reinterpret_cast<kv_progress_fn>(tally_stdcall);
        std::vector<std::uint8_t> buffer(0x4000);
        KW_EXPECT_EQ(KV(_kv_read_data_to_buffer)(0x8000, 0x8000 + 0x3FFF, buffer.data(), fn,
                                                 reinterpret_cast<std::intptr_t>(&t))->status, 1);
        KW_EXPECT_CALLS(t.calls, calls_of(7, 0x8000, 512, 0x8000 + 0x4000, 512));
    }
    KW_EXPECT_EQ(guard, 0xC0FFEE22u);
}

// ---- an exception from the progress callback --------------------------------

constexpr DWORD kHostException = 0xE0004B56u;  // what a host's raise would be

// A host callback that raises, as a Delphi or .NET progress handler does when
// the host's code throws in it; it counts its calls.
__attribute__((noinline)) std::int32_t __stdcall raise_in_callback(std::int32_t, std::intptr_t, std::int32_t,
                                                                   std::intptr_t user_data) {
    ++*reinterpret_cast<int*>(user_data);
    RaiseException(kHostException, 0, 0, nullptr);
    return 1;
}

SIZE_T private_bytes() {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof m;
    return GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m) != 0 ? m.PagefileUsage : 0;
}

// The driver stops the exception where it leaves the callback and ends the
// operation as a cancel: the file it wrote is closed (deletable at once), its
// images are freed (20 verifies leave the process as large as it was), and
// the target still answers.
void exception_from_the_callback() {
    const auto raising = reinterpret_cast<kv_progress_fn>(raise_in_callback);
    const char* cancelled = "The operation was cancelled.";
    const std::string log = work_dir() + "raise log.bin";
    DeleteFileA(log.c_str());
    KV(_kv_select_debug_mode)(1, log.c_str());
    const std::string out = work_dir() + "raised read.hex";
    int calls = 0;
    KW_EXPECT_RESULT(KV(_kv_read_data)(0x8000, 0x8000 + 0x7FF, out.c_str(), raising, reinterpret_cast<std::intptr_t>(&calls)),
                     -20, cancelled);
    KV(_kv_select_debug_mode)(0, nullptr);
    KW_EXPECT_EQ(calls, 1);
    KW_EXPECT(DeleteFileA(out.c_str()) != 0);
    const std::vector<std::string> lines = log_entries(log);
    KW_EXPECT(position_of(lines, "debug> The progress callback raised exception 0xE0004B56: the operation is cancelled") >=
              0);
    KW_EXPECT_EQ(KV(_kv_read_signature)()->status, 1);

    const std::string hex = pattern_file("raised verify.hex", 0x8000, 2048, 6);
    calls = 0;
    KW_EXPECT_EQ(KV(_kv_verify)(hex.c_str(), 0, raising, reinterpret_cast<std::intptr_t>(&calls))->status, -20);
    const SIZE_T before = private_bytes();
    for (int i = 0; i < 20; ++i) {
        KW_EXPECT_EQ(KV(_kv_verify)(hex.c_str(), 0, raising, reinterpret_cast<std::intptr_t>(&calls))->status, -20);
    }
    const SIZE_T after = private_bytes();
    KW_EXPECT_EQ(calls, 21);
    KW_EXPECT(before != 0);
    const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
    std::printf("    20 verifies whose callback raises: private bytes %+lld\n", growth);
    KW_EXPECT(growth < 1024 * 1024);
    KW_EXPECT_EQ(KV(_kv_read_signature)()->status, 1);
}

// ---- a callback that is left by a jump ------------------------------------

// A frame of the host's own around a piece of its code, older than any call
// into the driver: it catches the host's exception 0xE0000001 (continuing
// after the RaiseException) and lets every other exception pass.
extern "C" {
volatile int kvw_caught = 0;
void kvw_call_catching(void (*fn)());
}
asm(".text\n"
    ".p2align 4\n_kvw_call_catching:\n\t"
    "pushl %ebp\n\t"
    "movl %esp, %ebp\n\t"
    "pushl %ebx\n\t"
    "pushl %esi\n\t"
    "pushl %edi\n\t"
    "pushl $_kvw_catch_handler\n\t"
    "pushl %fs:0\n\t"
    "movl %esp, %fs:0\n\t"
    "movl %esp, %esi\n\t"
    "andl $-16, %esp\n\t"
    "call *8(%ebp)\n\t"
    "movl %esi, %esp\n\t"
    "popl %ecx\n\t"
    "movl %ecx, %fs:0\n\t"
    "addl $4, %esp\n\t"
    "popl %edi\n\t"
    "popl %esi\n\t"
    "popl %ebx\n\t"
    "popl %ebp\n\t"
    "ret\n"
    ".p2align 4\n_kvw_catch_handler:\n\t"
    "movl 4(%esp), %eax\n\t"
    "testl $6, 4(%eax)\n\t"
    "jnz 1f\n\t"
    "cmpl $0xE0000001, (%eax)\n\t"
    "jne 1f\n\t"
    "incl _kvw_caught\n\t"
    "xorl %eax, %eax\n\t"  // ExceptionContinueExecution
    "ret\n"
    "1:\n\t"
    "movl $1, %eax\n\t"  // ExceptionContinueSearch
    "ret\n");

jmp_buf g_jump;
void* g_builtin_jump[5];
bool g_builtin = false;
std::string g_jumped_file;

std::int32_t KV_CALL jump_out_of_the_callback(std::int32_t, std::intptr_t, std::int32_t, std::intptr_t) {
    if (g_builtin) __builtin_longjmp(g_builtin_jump, 1);
    longjmp(g_jump, 1);
}

// The host's piece of code: a read-back whose callback jumps back here, then
// an exception of the host's own, raised and caught outside the driver.
__attribute__((noinline)) void read_and_jump_then_raise() {
    const std::uint32_t end = 0x8000 + 20 * 64 - 1;  // the callback comes after the tenth record
    if (g_builtin) {
        if (__builtin_setjmp(g_builtin_jump) == 0) {
            KV(_kv_read_data)(0x8000, end, g_jumped_file.c_str(), jump_out_of_the_callback, 0);
            return;
        }
    } else if (setjmp(g_jump) == 0) {
        KV(_kv_read_data)(0x8000, end, g_jumped_file.c_str(), jump_out_of_the_callback, 0);
        return;
    }
    RaiseException(0xE0000001u, 0, 0, nullptr);
}

// Whether no one holds the file: it opens without sharing.
bool file_is_free(const std::string& path) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// A host that leaves its callback with msvcrt's longjmp (which unwinds the
// frames it leaves), and one that leaves it with __builtin_longjmp (which
// unwinds nothing and leaves the driver's registration on the chain), then
// raises and catches an exception of its own: the process lives, the next
// call works, the abandoned call's output file and the log are free after
// it, and 20 such calls grow the private bytes by less than 1 MB.
void callback_left_by_a_jump() {
    const std::string log = work_dir() + "jump log.bin";
    g_jumped_file = work_dir() + "jumped read.hex";
    for (const bool builtin : {false, true}) {
        g_builtin = builtin;
        const char* how = builtin ? "__builtin_longjmp" : "longjmp";
        DeleteFileA(log.c_str());
        KV(_kv_select_debug_mode)(1, log.c_str());
        SIZE_T before = 0;
        for (int round = 0; round < 21; ++round) {
            if (round == 1) before = private_bytes();
            kvw_caught = 0;
            kvw_call_catching(read_and_jump_then_raise);
            KW_EXPECT_EQ(kvw_caught, 1);
            std::uint8_t back[16] = {};
            KW_EXPECT_EQ(KV(_kv_read_data_to_buffer)(0x8000, 0x800F, back, nullptr, 0)->status, 1);
            if (round == 0) {
                KW_EXPECT(file_is_free(g_jumped_file));
                KW_EXPECT(file_is_free(log));
            }
        }
        const SIZE_T after = private_bytes();
        KV(_kv_select_debug_mode)(0, nullptr);
        KW_EXPECT(before != 0);
        const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
        std::printf("    20 read-backs whose callback is left by %s: private bytes %+lld\n", how, growth);
        KW_EXPECT(growth < 1024 * 1024);
        const std::vector<std::string> lines = log_entries(log);
        KW_EXPECT(position_of(lines, "debug> The previous call did not return: its progress callback was left by a "
                                     "jump; its files, log and timer resolution are released") >= 0);
        KW_EXPECT(file_is_free(g_jumped_file));
        KW_EXPECT(file_is_free(log));
        KW_EXPECT_EQ(KV(_kv_read_signature)()->status, 1);
    }
    DeleteFileA(g_jumped_file.c_str());
}

// A callback that overflows the stack: stopped at the call (-20) like any
// exception, and the guard page is put back, so that a second overflow is
// stopped the same way instead of ending the process.
volatile int g_deepest = 1 << 30;  // never reached: the stack ends first

__attribute__((noinline)) int deeper(volatile char* above, int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    page[4095] = above != nullptr ? above[0] : 0;
    if (depth >= g_deepest) return page[0];
    return deeper(page, depth + 1) + page[100];
}

std::int32_t KV_CALL overflow_in_callback(std::int32_t, std::intptr_t, std::int32_t, std::intptr_t) {
    return deeper(nullptr, 0);
}

void stack_overflow_in_the_callback() {
    const std::string out = work_dir() + "overflow read.hex";
    for (int round = 0; round < 2; ++round) {
        KW_EXPECT_RESULT(KV(_kv_read_data)(0x8000, 0x8000 + 0x7FF, out.c_str(), overflow_in_callback, 0), -20,
                         "The operation was cancelled.");
    }
    KW_EXPECT(DeleteFileA(out.c_str()) != 0);
    KW_EXPECT_EQ(KV(_kv_read_signature)()->status, 1);
}

// No device of the catalogue permits a bootloader update.
void bootloader_update_refused() {
    KW_EXPECT_RESULT(KV(_kv_update_bootloader)("update.hex", nullptr, 0), -16, "Device does not support operation.");
}

// The three-argument form of reset, in Thumb mode.
void start_code_with_reset() { KW_EXPECT_RESULT(KV(_kv_reset)(0, 0x2000, 1), 1, nullptr); }

void erase_the_device() {
    Tally p;
    KW_EXPECT_EQ(KV(_kv_erase)(KV_ERASE_DEVICE, nullptr, 0, record_progress, user(p), nullptr)->status, 1);
    // One call before the one erase command of the whole device.
    KW_EXPECT_CALLS(p.calls, {{2, 0, 0}});
    KW_EXPECT_EQ(KV(_kv_blank_check)(0x3000, 0x3FFF)->status, 2);
    KW_EXPECT_EQ(KV(_kv_blank_check)(0x4000, 0x4FFF)->status, 2);
}

void start_code() {
    const ULONGLONG start = GetTickCount64();
    KW_EXPECT_RESULT(KV(_kv_reset2)(0, 0x2000, 200u << 16, 0), 1, nullptr);
    KW_EXPECT(GetTickCount64() - start >= 180);
}

// The second target sends a wrong answer from a neighbouring address after
// each of its own; the driver must take only the target's.
void answers_from_elsewhere() {
    // Another target replaces the remembered neighbour entry: the old one is
    // deleted first.
    const std::string log = work_dir() + "second target log.bin";
    DeleteFileA(log.c_str());
    KV(_kv_select_debug_mode)(1, log.c_str());
    const std::vector<std::uint8_t> o = connect_options(g_stray_target);
    const kv_result* connected = KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE);
    KV(_kv_select_debug_mode)(0, nullptr);
    g_registered = g_stray_target;
    KW_ASSERT(connected->status == 1);
    // Stray answers never reach the log: the channel hears its target only.
    const std::vector<std::string> lines = log_entries(log);
    std::vector<std::string> expected = {"debug> Bootloader was already in ARP table. Removing...",
                                         netsh_delete_entry(g_target), command_result(lines, 2),
                                         netsh_add_entry(g_stray_target), command_result(lines, 4)};
    append(&expected, banner_and_handshake());
    expect_lines(lines, expected, __FILE__, __LINE__);
    const kv_result* r = KV(_kv_read_signature)();
    KW_EXPECT_EQ(r->status, 1);
    if (!g_part_id.empty()) KW_EXPECT_STREQ(r->text, g_part_id.c_str());
    const std::string file = pattern_file("pattern three.hex", 0x5000, 1500, 3);
    KW_EXPECT_EQ(KV(_kv_program)(file.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1);
    KW_EXPECT_EQ(KV(_kv_verify)(file.c_str(), 0, nullptr, 0)->status, 1);
}

// Binds a socket of the host's own to 127.0.0.1 on the bootloader port,
// without address reuse; true when the port was free for it.
bool bootloader_port_free() {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(41825);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return bound;
}

// A claim that another user made (here: a mutex whose DACL grants nobody
// anything, which this process can see but not open) keeps the connect away
// from the target. Afterwards the target of before is connected again (the
// refused connect gave up its registration).
void claim_held_without_access() {
    const std::uint32_t other = g_target + 1;
    const std::string name = "Global\\KestrovanARMEthernet.41825." + dotted(other);
    kvwin::NoAccess nobody;
    KW_ASSERT(nobody.make());
    const HANDLE held = CreateMutexA(&nobody.sa, FALSE, name.c_str());
    KW_ASSERT(held != nullptr);
    const HANDLE opened = CreateMutexA(nullptr, FALSE, name.c_str());
    KW_EXPECT(opened == nullptr && GetLastError() == ERROR_ACCESS_DENIED);
    if (opened != nullptr) CloseHandle(opened);

    const std::vector<std::uint8_t> o = connect_options(other);
    KW_EXPECT_RESULT(KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE), -2,
                     "Unable to communicate. (handshake failed: the target is in use by another program on this computer)");
    KW_EXPECT_RESULT(KV(_kv_disconnect)(), -7, kNoConnection);
    CloseHandle(held);
    // The target of the scenarios before runs code since the start of code
    // with reset; the first target is back at its bootloader.
    g_registered = g_target;
    const std::vector<std::uint8_t> again = connect_options(g_registered);
    const kv_result* r = KV(_kv_connect)(again.data(), KV_CONNECT_OPTIONS_SIZE);
    if (!KW_EXPECT_EQ(r->status, 1)) std::printf("    %s\n", r->text);
}

// An interface index that names no interface fails the connect with the
// text of a channel that cannot be opened, and the log says which interface
// and why; the driver is then not connected, and an operation fails the same
// way. The target on the loopback is connected again afterwards.
void unknown_interface_fails_at_connect() {
    const std::string log = work_dir() + "interface log.bin";
    DeleteFileA(log.c_str());
    KV(_kv_select_debug_mode)(1, log.c_str());
    std::vector<std::uint8_t> nowhere = connect_options(g_registered);
    const std::uint32_t index = 0x7FFF0000u;
    for (int i = 0; i < 4; ++i) nowhere[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    const char* failed = "Unable to communicate. (failed to initalize UDP layer)";
    KW_EXPECT_RESULT(KV(_kv_connect)(nowhere.data(), KV_CONNECT_OPTIONS_SIZE), -2, failed);
    KW_EXPECT_RESULT(KV(_kv_disconnect)(), -7, kNoConnection);
    KW_EXPECT_RESULT(KV(_kv_read_signature)(), -2, failed);
    const std::vector<std::uint8_t> again = connect_options(g_registered);
    const kv_result* r = KV(_kv_connect)(again.data(), KV_CONNECT_OPTIONS_SIZE);
    KV(_kv_select_debug_mode)(0, nullptr);
    if (!KW_EXPECT_EQ(r->status, 1)) std::printf("    %s\n", r->text);
    const std::vector<std::string> lines = log_entries(log);
    const auto logged = [&](const char* text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    KW_EXPECT(logged("debug> Interface 2147418112: this host has no network interface with this index"));
    // The loopback takes the outgoing interface (IP_UNICAST_IF) as well as
    // its address.
    KW_EXPECT(!logged("cannot set the outgoing interface"));
}

// The system's netsh.exe swapped for a copy of the child program, which
// records its start and then waits KVW_CHILD_SLEEP_MS, while this lives.
class SlowNetsh {
public:
    // Waits only in the commands that hold the word only_if, if given.
    SlowNetsh(const std::string& child_log, const char* sleep_ms, const char* only_if = nullptr) {
        restore_left_over();
        ok_ = MoveFileExA(netsh().c_str(), saved().c_str(), MOVEFILE_REPLACE_EXISTING) != 0 &&
              CopyFileA((exe_dir() + "kvwchild.exe").c_str(), netsh().c_str(), FALSE) != 0;
        SetEnvironmentVariableA("KVW_CHILD_LOG", child_log.c_str());
        SetEnvironmentVariableA("KVW_CHILD_SLEEP_MS", sleep_ms);
        SetEnvironmentVariableA("KVW_CHILD_SLEEP_IF", only_if);
        // Wine runs its own netsh for the system directory's file, whatever
        // the file holds, unless its DLL overrides ask for the file (Windows
        // ignores the key).
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, kWineOverrides, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS) {
            RegSetValueExA(key, "netsh.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>("native"), 7);
            RegCloseKey(key);
        }
    }
    // The stand-in may still be running: the system's tool is put back as
    // soon as its file is free, within ten seconds.
    ~SlowNetsh() {
        SetEnvironmentVariableA("KVW_CHILD_LOG", nullptr);
        SetEnvironmentVariableA("KVW_CHILD_SLEEP_MS", nullptr);
        SetEnvironmentVariableA("KVW_CHILD_SLEEP_IF", nullptr);
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kWineOverrides, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, "netsh.exe");
            RegCloseKey(key);
        }
        for (int i = 0; i < 200 && !restore_left_over(); ++i) Sleep(50);
    }
    SlowNetsh(const SlowNetsh&) = delete;
    SlowNetsh& operator=(const SlowNetsh&) = delete;
    bool ok() const { return ok_; }

    // Puts back a netsh.exe that an earlier run left swapped; true when
    // nothing is left to put back.
    static bool restore_left_over() {
        if (GetFileAttributesA(saved().c_str()) == INVALID_FILE_ATTRIBUTES) return true;
        return MoveFileExA(saved().c_str(), netsh().c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }

private:
    static std::string netsh() { return system_dir() + "\\netsh.exe"; }
    static std::string saved() { return system_dir() + "\\netsh.exe.kvw-saved"; }
    static constexpr const char* kWineOverrides = "Software\\Wine\\DllOverrides";
    bool ok_ = false;
};

// The arguments of each start that the child log recorded.
std::vector<std::string> recorded_arguments(const std::string& path) {
    std::vector<std::string> out;
    std::string text;
    if (!kvwin::read_text_file(path, &text)) return out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const std::size_t bar = line.find('|');
        out.push_back(bar == std::string::npos ? "" : line.substr(bar + 1));
        pos = end + 1;
    }
    return out;
}

// The last scenario: the process detach of the library closes its socket.
// While the driver holds the port on every address, this implementation
// refuses the port on one of them to a socket without address reuse.
//
// FreeLibrary runs the detach under the loader lock, so it must not wait for
// netsh: with a netsh that takes 3 s, FreeLibrary still returns at once, and
// the delete was started all the same.
void unloading_closes_the_socket() {
    WSADATA data{};
    KW_ASSERT(WSAStartup(MAKEWORD(2, 0), &data) == 0);
    KW_EXPECT(!bootloader_port_free());
    const std::string log = work_dir() + "unload log.bin";
    const std::string started = work_dir() + "netsh starts.log";
    DeleteFileA(log.c_str());
    DeleteFileA(started.c_str());
    KV(_kv_select_debug_mode)(1, log.c_str());
    {
        SlowNetsh netsh(started, "3000");
        KW_ASSERT(netsh.ok());
        LARGE_INTEGER start{};
        QueryPerformanceCounter(&start);
        KW_EXPECT(FreeLibrary(g_driver) != 0);
        const double took = ms_since(start);
        g_driver = nullptr;
        std::printf("    FreeLibrary took %.1f ms with a netsh that takes 3 s\n", took);
        KW_EXPECT(took < 100.0);
        KW_EXPECT(GetModuleHandleA("KestrovanARMEthernet.dll") == nullptr);
        KW_EXPECT(bootloader_port_free());
        // The delete of the last target connected was started.
        std::vector<std::string> starts;
        for (int i = 0; i < 100 && starts.empty(); ++i, Sleep(50)) starts = recorded_arguments(started);
        KW_ASSERT(starts.size() == 1);
        KW_EXPECT_STREQ(starts[0].c_str(),
                        ("interface|ipv4|delete|neighbors|1|address=" + dotted(g_registered)).c_str());
    }
    WSACleanup();
    // The unload's last word in the log: the delete, not waited for.
    const std::vector<std::string> lines = log_entries(log);
    KW_ASSERT(lines.size() == 1);
    KW_EXPECT_STREQ(lines[0].c_str(), netsh_delete_entry(g_registered).c_str());
}

bool parse_address(const char* text, std::uint32_t* out);

// kvwhost.exe --connect-and-exit A.B.C.D READY GO: a host that connects,
// says so by creating READY, and ends its process (ExitProcess, the library
// still loaded) once GO exists. Its exit code is 1 when the connect failed.
int connect_and_exit(const char* address, const char* ready, const char* go) {
    std::uint32_t target = 0;
    if (!parse_address(address, &target)) return 2;
    g_driver = LoadLibraryA((exe_dir() + "KestrovanARMEthernet.dll").c_str());
    if (g_driver == nullptr) return 1;
    const std::vector<std::uint8_t> o = connect_options(target);
    if (KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE)->status != 1) return 1;
    kvwin::write_text_file(ready, "ready\n");
    for (int i = 0; i < 3000 && GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(5);
    ExitProcess(0);
}

// The end of a process that holds a registration does not wait for netsh
// either (DllMain with lpReserved set): with a netsh whose delete takes 3 s,
// the process is gone at once, and the delete was started.
void process_exit_does_not_wait() {
    const std::string started = work_dir() + "exit netsh starts.log";
    const std::string ready = work_dir() + "exit ready";
    const std::string go = work_dir() + "exit go";
    DeleteFileA(started.c_str());
    DeleteFileA(ready.c_str());
    DeleteFileA(go.c_str());
    SlowNetsh netsh(started, "3000", "delete");
    KW_ASSERT(netsh.ok());
    std::string line = "\"" + exe_dir() + "kvwhost.exe\" --connect-and-exit " + dotted(g_target) + " \"" + ready +
                       "\" \"" + go + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    KW_ASSERT(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0);
    CloseHandle(pi.hThread);
    for (int i = 0; i < 400 && GetFileAttributesA(ready.c_str()) == INVALID_FILE_ATTRIBUTES &&
                    WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
         ++i) {
        Sleep(50);
    }
    const bool connected = GetFileAttributesA(ready.c_str()) != INVALID_FILE_ATTRIBUTES;
    LARGE_INTEGER start{};
    QueryPerformanceCounter(&start);
    kvwin::write_text_file(go, "go\n");
    const DWORD w = WaitForSingleObject(pi.hProcess, 10000);
    const double took = ms_since(start);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    if (w == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 3);
    CloseHandle(pi.hProcess);
    KW_ASSERT(connected);
    KW_EXPECT(w == WAIT_OBJECT_0);
    KW_EXPECT_EQ(code, 0);
    std::printf("    the process ended %.1f ms after it was told to, with a netsh that takes 3 s\n", took);
    KW_EXPECT(took < 1000.0);
    std::vector<std::string> starts;
    for (int i = 0; i < 100 && starts.size() < 2; ++i, Sleep(50)) starts = recorded_arguments(started);
    KW_ASSERT(starts.size() == 2);
    KW_EXPECT_STREQ(starts[1].c_str(), ("interface|ipv4|delete|neighbors|1|address=" + dotted(g_target)).c_str());
}

// A host that puts KV_LINK_RETRIES into its own environment before it loads
// the library (SetEnvironmentVariable, as a .NET or Delphi host does) gets
// the setting: the connect banner names it.
void link_retries_from_the_host_environment() {
    KW_ASSERT(SetEnvironmentVariableA("KV_LINK_RETRIES", "3") != 0);
    g_driver = LoadLibraryA((exe_dir() + "KestrovanARMEthernet.dll").c_str());
    SetEnvironmentVariableA("KV_LINK_RETRIES", nullptr);
    KW_ASSERT(g_driver != nullptr);
    const std::string log = work_dir() + "retries log.bin";
    DeleteFileA(log.c_str());
    KV(_kv_select_debug_mode)(1, log.c_str());
    const std::vector<std::uint8_t> o = connect_options(g_target);
    KW_EXPECT_EQ(KV(_kv_connect)(o.data(), KV_CONNECT_OPTIONS_SIZE)->status, 1);
    KV(_kv_select_debug_mode)(0, nullptr);
    const std::vector<std::string> lines = log_entries(log);
    // The banner, the setting its last line.
    const std::vector<std::string> banner = banner_and_handshake();
    const int first = position_of(lines, banner[0]);
    KW_ASSERT(first >= 0);
    std::vector<std::string> seen(lines.begin() + first, lines.begin() + std::min<std::size_t>(lines.size(), first + 5));
    std::vector<std::string> expected(banner.begin(), banner.begin() + 4);
    expected.push_back("debug> Link retries = 3");
    expect_lines(seen, expected, __FILE__, __LINE__);
    KW_EXPECT(FreeLibrary(g_driver) != 0);
    g_driver = nullptr;
}

bool parse_address(const char* text, std::uint32_t* out) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
        return false;
    }
    *out = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--connect-and-exit") == 0) return connect_and_exit(argv[2], argv[3], argv[4]);
    bool have_target = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--target" && parse_address(argv[i + 1], &g_target)) {
            have_target = true;
        } else if (option == "--stray-target" && parse_address(argv[i + 1], &g_stray_target)) {
        } else if (option == "--part-id") {
            g_part_id = argv[i + 1];
        } else if (option == "--boot-version") {
            g_boot_version = argv[i + 1];
        } else {
            argc = -1;
        }
    }
    if (argc < 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: kvwhost [--target A.B.C.D] [--stray-target A.B.C.D] [--part-id N]"
                             " [--boot-version MAJ.MIN]\n");
        return 2;
    }
    // A run that ended inside the unload scenario may have left the
    // stand-in for netsh in place.
    SlowNetsh::restore_left_over();
    const std::string dll = exe_dir() + "KestrovanARMEthernet.dll";
    g_driver = LoadLibraryA(dll.c_str());
    if (g_driver == nullptr) {
        std::printf("cannot load %s (error %lu)\n0 passed, 1 failed\n", dll.c_str(), GetLastError());
        return 1;
    }
    const std::vector<kvwin::Scenario> table = {
        {"every export of the .def resolves", {}, every_export_resolves},
        {"version and long version", {"_kv_version", "_kv_longversion"}, version_texts},
        {"fixed answers", {"_kv_version"}, fixed_answers},
        {"device selection", {"_kv_version", "_kv_select_device"}, device_selection},
        {"disconnect before any connect", {"_kv_disconnect"}, nothing_connected_yet},
        {"a device operation before any connect", {"_kv_read_signature"}, operation_before_connect},
        {"connect refuses options of another size", {"_kv_connect"}, connect_refuses_other_sizes},
        {"connect to the simulated target", {kTarget, "_kv_connect", "_kv_disconnect", "_kv_select_debug_mode", "_kv_version"},
         connect_to_the_target},
        {"connect again to the same target", {kTarget, "_kv_connect", "_kv_disconnect"}, connect_again},
        {"a log that cannot be opened is written nowhere, and the texts say why",
         {kTarget, "_kv_connect", "_kv_select_debug_mode"}, log_that_cannot_be_opened},
        {"read signature", {kTarget, "_kv_read_signature"}, read_signature},
        {"bootloader version", {kTarget, "_kv_bootloader_version"}, bootloader_version},
        {"security bits", {kTarget, "_kv_read_security_bits", "_kv_version"}, security_bits},
        {"program a hex file", {kTarget, "_kv_program"}, program_hex_file},
        {"verify", {kTarget, "_kv_program", "_kv_verify"}, verify_hex_file},
        {"read back to a buffer", {kTarget, "_kv_program", "_kv_read_data_to_buffer"}, read_back_to_buffer},
        {"read back to a hex file", {kTarget, "_kv_program", "_kv_read_data"}, read_back_to_file},
        {"blank check", {kTarget, "_kv_program", "_kv_blank_check"}, blank_check},
        {"erase one sector", {kTarget, "_kv_program", "_kv_erase", "_kv_blank_check"}, erase_one_sector},
        {"a JIT module programs one unit", {kTarget, "_kv_program", "_kv_read_data_to_buffer"}, jit_module_programs_one_unit},
        {"a JIT module reports an error", {kTarget, "_kv_program"}, jit_module_reports_an_error},
        {"a hex generator task", {kTarget, "_kv_program2", "_kv_read_data_to_buffer"}, hex_generator_task},
        {"a hex generator that never closes its output ends at its bound or a cancel", {kTarget, "_kv_program3"},
         hex_generator_that_never_closes},
        {"erase the device", {kTarget, "_kv_erase", "_kv_blank_check"}, erase_the_device},
        {"production tasks through program3", {kTarget, "_kv_program3", "_kv_read_data_to_buffer"},
         program3_direct_entry},
        {"progress callbacks of either calling convention",
         {kTarget, "_kv_erase", "_kv_program", "_kv_verify", "_kv_read_data", "_kv_read_data_to_buffer"},
         progress_of_either_convention},
        {"an exception from the progress callback ends the operation and leaks nothing",
         {kTarget, "_kv_read_data", "_kv_verify", "_kv_read_signature", "_kv_select_debug_mode"},
         exception_from_the_callback},
        {"a callback left by a jump: the process lives, the files are free, the next call works",
         {kTarget, "_kv_read_data", "_kv_read_data_to_buffer", "_kv_read_signature", "_kv_select_debug_mode"},
         callback_left_by_a_jump},
        {"a stack overflow in the callback, twice", {kTarget, "_kv_read_data", "_kv_read_signature"},
         stack_overflow_in_the_callback},
        {"bootloader update is refused", {"_kv_update_bootloader"}, bootloader_update_refused},
        {"start code with reset2", {kTarget, "_kv_reset2"}, start_code},
        {"answers from another address are not taken",
         {kStrayTarget, "_kv_connect", "_kv_read_signature", "_kv_program", "_kv_verify"}, answers_from_elsewhere},
        {"start code with reset", {kStrayTarget, "_kv_reset"}, start_code_with_reset},
        {"a claim that this process may not open keeps the connect away",
         {kStrayTarget, "_kv_connect", "_kv_disconnect"}, claim_held_without_access},
        {"an interface that names nothing fails at connect",
         {kStrayTarget, "_kv_connect", "_kv_disconnect", "_kv_select_debug_mode"}, unknown_interface_fails_at_connect},
        {"unloading the library closes its socket and starts the delete without waiting",
         {kTarget, "_kv_connect", "_kv_select_debug_mode"}, unloading_closes_the_socket},
        {"the end of the process starts the delete without waiting", {kTarget, "_kv_connect"},
         process_exit_does_not_wait},
        {"a setting the host puts in its environment before loading",
         {kTarget, "_kv_connect", "_kv_select_debug_mode"}, link_retries_from_the_host_environment},
    };
    const int rc = kvwin::run_scenarios(table, [&](const char* need) -> const char* {
        static std::string note;
        if (std::strcmp(need, kTarget) == 0) return have_target ? nullptr : "no simulated target";
        if (std::strcmp(need, kStrayTarget) == 0) return g_stray_target != 0 ? nullptr : "no target with strays";
        if (def_exports().count(need) != 0) return nullptr;
        note = std::string(need) + " is not exported yet";
        return note.c_str();
    });
    if (g_driver != nullptr) FreeLibrary(g_driver);
    remove_tree(work_dir());
    return rc;
}
