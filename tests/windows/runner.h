// A small scenario runner for the 32-bit Windows test programs, which run
// under Wine where no test framework of the Linux build is at hand.
//
// A scenario is a plain function in a table. It reports each failed check
// with its place and the values seen; the runner prints one line per scenario
// and closes with "N passed, M failed". A scenario that needs an export which
// the driver does not list yet is skipped with a note and not counted.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kvwin {

struct Scenario {
    const char* name;
    // What the scenario needs (the exports it calls); it is skipped while one
    // of them is missing.
    std::vector<const char*> needs;
    void (*run)();
};

inline int& failed_checks() {
    static int count = 0;
    return count;
}

inline void fail(const char* file, int line, const std::string& what) {
    ++failed_checks();
    std::printf("    %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

inline std::string show(long long v) { return std::to_string(v); }
inline std::string show(unsigned long long v) { return std::to_string(v); }
inline std::string show(const char* s) {
    if (s == nullptr) return "(null)";
    // Appended in place: GCC 12 at -O2 reports a false -Wrestrict for "x" + std::string.
    std::string quoted = "\"";
    quoted += s;
    quoted += '"';
    return quoted;
}
inline std::string show(const std::string& s) { return "\"" + s + "\""; }

template <typename A, typename B>
bool expect_eq(const A& a, const B& b, const char* a_text, const char* b_text, const char* file, int line) {
    if (a == b) return true;
    fail(file, line, std::string(a_text) + " == " + b_text + ": " + show(a) + " vs " + show(b));
    return false;
}

inline bool expect_streq(const char* a, const char* b, const char* a_text, const char* file, int line) {
    if (a != nullptr && b != nullptr && std::strcmp(a, b) == 0) return true;
    fail(file, line, std::string(a_text) + " is " + show(a) + ", expected " + show(b));
    return false;
}

inline bool expect_true(bool ok, const char* text, const char* file, int line) {
    if (!ok) fail(file, line, std::string("expected: ") + text);
    return ok;
}

// A scenario that has not ended after this long ends the program as failed,
// with its name: a hung test must not hang the suite.
inline constexpr ULONGLONG kScenarioLimitMs = 120000;

struct Watchdog {
    const char* volatile current = nullptr;
    volatile ULONGLONG started_ms = 0;
};

inline Watchdog& watchdog() {
    static Watchdog w;
    return w;
}

inline DWORD WINAPI watch(void*) {
    Watchdog& w = watchdog();
    for (;;) {
        Sleep(500);
        const char* name = w.current;
        if (name != nullptr && GetTickCount64() - w.started_ms > kScenarioLimitMs) {
            std::printf("[HANG] %s: no end after %llu s\n", name, kScenarioLimitMs / 1000);
            std::fflush(stdout);
            ExitProcess(3);
        }
    }
}

// Runs the table in order. missing(need) returns null when the need is met,
// else the note printed with the skipped scenario.
template <typename Missing>
int run_scenarios(const std::vector<Scenario>& table, Missing missing) {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    if (HANDLE t = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr)) CloseHandle(t);
    for (const Scenario& s : table) {
        std::string note;
        for (const char* need : s.needs) {
            const char* why = missing(need);
            if (why != nullptr) {
                note = why;
                break;
            }
        }
        if (!note.empty()) {
            ++skipped;
            std::printf("[SKIP] %s (%s)\n", s.name, note.c_str());
            std::fflush(stdout);
            continue;
        }
        std::printf("[ RUN] %s\n", s.name);
        std::fflush(stdout);
        const int before = failed_checks();
        watchdog().started_ms = GetTickCount64();
        watchdog().current = s.name;
        s.run();
        watchdog().current = nullptr;
        const bool ok = failed_checks() == before;
        ok ? ++passed : ++failed;
        std::printf("[%s] %s\n", ok ? "  OK" : "FAIL", s.name);
        std::fflush(stdout);
    }
    if (skipped > 0) std::printf("%d skipped\n", skipped);
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 && passed > 0 ? 0 : 1;
}

// Security attributes whose DACL has no entry: an object made with them can
// be found by name but opened by nobody, like one that another user made.
struct NoAccess {
    SECURITY_DESCRIPTOR sd{};
    ACL acl{};
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};

    NoAccess() = default;
    NoAccess(const NoAccess&) = delete;
    NoAccess& operator=(const NoAccess&) = delete;
    bool make() {
        return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) != 0 &&
               InitializeAcl(&acl, sizeof acl, ACL_REVISION) != 0 && SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE) != 0;
    }
};

}  // namespace kvwin

#define KW_EXPECT_EQ(a, b)                                                                              \
    ::kvwin::expect_eq(static_cast<long long>(a), static_cast<long long>(b), #a, #b, __FILE__, __LINE__)
#define KW_EXPECT_STREQ(a, b) ::kvwin::expect_streq((a), (b), #a, __FILE__, __LINE__)
#define KW_EXPECT(cond) ::kvwin::expect_true(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
// Ends the scenario when the check fails.
#define KW_ASSERT(cond)                                                                                 \
    do {                                                                                                \
        if (!KW_EXPECT(cond)) return;                                                                   \
    } while (0)
