// The Win32 platform layer on its own, on a real implementation of Win32:
// datagrams, processes, pipes, temporary files, the version and libraries,
// the pauses, and that nothing is taken from the application's or the
// current folder.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex_text.h"
#include "platform/platform.h"
#include "platform/win32_pause.h"
#include "runner.h"

namespace plat = kv::plat;

namespace {

std::string exe_dir() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\') + 1);
}

std::string child_path() { return exe_dir() + "kvwchild.exe"; }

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

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder of the test's own in the temporary directory, removed with what is
// in it when the scenario ends.
class Scratch {
public:
    explicit Scratch(const std::string& name)
        : dir_(temp_dir() + name + " " + std::to_string(GetCurrentProcessId()) + "\\") {
        CreateDirectoryA(dir_.c_str(), nullptr);
    }
    // A child that is still ending keeps its program file and its current
    // folder for a moment: the removal is tried again for up to a second.
    ~Scratch() {
        files_.push_back(dir_);
        for (int attempt = 0; attempt < 20 && !files_.empty(); ++attempt) {
            if (attempt > 0) Sleep(50);
            std::vector<std::string> left;
            for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
                if (GetFileAttributesA(it->c_str()) == INVALID_FILE_ATTRIBUTES) continue;
                if (!DeleteFileA(it->c_str()) && !RemoveDirectoryA(it->c_str())) left.insert(left.begin(), *it);
            }
            files_ = left;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    // A path that is removed at the end; sub-folders are created.
    std::string path(const std::string& name) {
        std::string p = dir_ + name;
        files_.push_back(p);
        return p;
    }
    std::string folder(const std::string& name) {
        std::string p = path(name);
        CreateDirectoryA(p.c_str(), nullptr);
        return p + "\\";
    }
    std::string copy_child(const std::string& name) {
        std::string p = path(name);
        CopyFileA(child_path().c_str(), p.c_str(), FALSE);
        return p;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// Lines that the child programs recorded while the object lived.
class ChildLog {
public:
    explicit ChildLog(Scratch& scratch) : path_(scratch.path("children.log")) {
        DeleteFileA(path_.c_str());
        SetEnvironmentVariableA("KVW_CHILD_LOG", path_.c_str());
    }
    ~ChildLog() { SetEnvironmentVariableA("KVW_CHILD_LOG", nullptr); }
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr) return out;
        char line[2048];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string s = line;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            out.push_back(s);
        }
        std::fclose(f);
        return out;
    }

private:
    std::string path_;
};

struct WinsockSession {
    WinsockSession() { ok = plat::socket_layer_start(); }
    ~WinsockSession() {
        if (ok) plat::socket_layer_stop();
    }
    bool ok = false;
};

// ---- scenarios -------------------------------------------------------------

void udp_datagrams() {
    WinsockSession session;
    KW_ASSERT(session.ok);
    const plat::Socket s = plat::udp_open();
    KW_ASSERT(s != plat::no_socket);
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    KW_EXPECT(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    int len = sizeof a;
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t peer_port = ntohs(a.sin_port);

    KW_EXPECT_EQ(plat::udp_send_to(s, 0x7F000001u, peer_port, "hello", 5), 5);
    char got[700] = {};
    sockaddr_in from{};
    len = sizeof from;
    // The peer waits with a time-out too, so that a lost datagram fails here.
    KW_ASSERT(plat::udp_wait_readable(static_cast<plat::Socket>(peer), 2000) == plat::WaitResult::readable);
    KW_EXPECT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);

    // Three answers: a short one, one longer than the reader's buffer, an empty one.
    const std::string big(600, 'b');
    sendto(peer, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sendto(peer, big.data(), static_cast<int>(big.size()), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);

    std::uint32_t source = 0;
    KW_EXPECT(plat::udp_wait_readable(s, 2000) == plat::WaitResult::readable);
    KW_EXPECT_EQ(plat::udp_receive_from(s, got, 500, &source), 3);
    KW_EXPECT_EQ(source, 0x7F000001u);
    KW_EXPECT(plat::udp_wait_readable(s, 2000) == plat::WaitResult::readable);
    KW_EXPECT_EQ(plat::udp_receive_from(s, got, 500, &source), -1);
    KW_EXPECT_EQ(plat::last_socket_error(), WSAEMSGSIZE);
    // The oversized datagram is gone: the empty one is next.
    KW_EXPECT(plat::udp_wait_readable(s, 2000) == plat::WaitResult::readable);
    KW_EXPECT_EQ(plat::udp_receive_from(s, got, 500, &source), 0);

    // The time-out ends the wait, not before the time asked. The upper bound
    // is no measure of speed: ten seconds, over thirty times the time-out, is
    // beyond any scheduling delay of a loaded machine, and only a time-out
    // taken in a larger unit exceeds it (one taken as seconds never ends
    // here: the scenario watchdog ends it).
    const std::uint64_t start = plat::now_ms();
    KW_EXPECT(plat::udp_wait_readable(s, 300) == plat::WaitResult::timed_out);
    const std::uint64_t waited = plat::now_ms() - start;
    KW_EXPECT(waited >= 250);
    KW_EXPECT(waited < 10000);

    closesocket(peer);
    plat::udp_close(s);
    KW_EXPECT_EQ(plat::udp_send_to(s, 0x7F000001u, peer_port, "x", 1), -1);
    KW_EXPECT_EQ(plat::last_socket_error(), WSAENOTSOCK);
}

void two_sockets_share_the_port() {
    WinsockSession session;
    KW_ASSERT(session.ok);
    const plat::Socket first = plat::udp_open();
    const plat::Socket second = plat::udp_open();
    KW_EXPECT(plat::udp_bind_any(first, 41877));
    KW_EXPECT(plat::udp_bind_any(second, 41877));
    plat::udp_close(first);
    plat::udp_close(second);
}

void program_and_argument_keep_their_blanks() {
    Scratch scratch("kvw run");
    ChildLog log(scratch);
    const std::string module = scratch.folder("module dir") + "jit module.exe";
    scratch.path("module dir\\jit module.exe");
    CopyFileA(child_path().c_str(), module.c_str(), FALSE);
    // Where an unquoted line would start "<temp>\kvw.exe" or
    // "<scratch>\module.exe" instead.
    const std::string planted = scratch.copy_child("module.exe");

    struct Case {
        const char* argument;
    };
    const Case cases[] = {{"plain"}, {"two words"}, {"C:\\a folder\\"}, {"--exit 5"}};
    for (const Case& c : cases) {
        std::uint32_t code = 99;
        KW_EXPECT(plat::run_program(module.c_str(), c.argument, 5000, &code) == plat::RunResult::ended);
    }
    const std::vector<std::string> lines = log.lines();
    KW_ASSERT(lines.size() == 4);
    for (std::size_t i = 0; i < 4; ++i) KW_EXPECT_STREQ(lines[i].c_str(), (module + "|" + cases[i].argument).c_str());

    std::uint32_t code = 0;
    KW_EXPECT(plat::run_program(module.c_str(), "has \" quote", 5000, &code) == plat::RunResult::start_failed);
    KW_EXPECT(plat::run_program((scratch.dir() + "missing.exe").c_str(), "x", 5000, &code) ==
              plat::RunResult::start_failed);
}

void exit_codes_and_time_outs() {
    const std::string child = child_path();
    std::uint32_t code = 0;
    // run_program hands over one argument; the child's modes take several,
    // so its exit code is reached through the system command interpreter.
    KW_EXPECT(plat::run_system_command("cmd /c exit 3", 5000, &code) == plat::RunResult::ended);
    KW_EXPECT_EQ(code, 3);
    KW_EXPECT(plat::run_program(child.c_str(), "no such command file", 5000, &code) == plat::RunResult::ended);
    KW_EXPECT_EQ(code, 3);

    // A child that runs until it is told to go: the time-out ends the wait,
    // not before the time asked and while the child still runs, for it
    // writes its message only after the go, which comes after the wait.
    Scratch scratch("kvw wait");
    const std::string command_file = scratch.path("command.txt");
    const std::string message = scratch.path("message.txt");
    const std::string go = scratch.path("go");
    kvwin::write_text_file(command_file, scratch.path("data.hex") + "\n" + message + "\nwait=" + go +
                                             "\nmessage=done\nexit=1\n");
    const std::uint64_t start = plat::now_ms();
    KW_EXPECT(plat::run_program(child.c_str(), command_file.c_str(), 200, &code) == plat::RunResult::timed_out);
    const std::uint64_t waited = plat::now_ms() - start;
    KW_EXPECT(waited >= 150);
    KW_EXPECT(!exists(message));
    // The child is left running; at the go it writes its message and ends,
    // which is waited for (up to ten seconds) so that its files can go.
    kvwin::write_text_file(go, "go\n");
    for (int i = 0; i < 1000 && !exists(message); ++i) Sleep(10);
}

void system_commands_come_from_the_system_directory() {
    Scratch scratch("kvw sys");
    ChildLog log(scratch);
    // Copies of the child where a search by name would look first: beside the
    // application and in the current folder.
    const std::string beside = exe_dir() + "netsh.exe";
    CopyFileA(child_path().c_str(), beside.c_str(), FALSE);
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof previous, previous);
    SetCurrentDirectoryA(scratch.dir().c_str());
    scratch.copy_child("netsh.exe");

    std::uint32_t code = 99;
    const plat::RunResult r = plat::run_system_command("netsh interface ipv4 show neighbors", 5000, &code);
    SetCurrentDirectoryA(previous);
    DeleteFileA(beside.c_str());
    KW_EXPECT(r == plat::RunResult::ended);
    KW_EXPECT(exists(system_dir() + "\\netsh.exe"));
    KW_EXPECT_EQ(log.lines().size(), 0u);

    KW_EXPECT(plat::run_system_command("nosuchtool here", 5000, &code) == plat::RunResult::start_failed);
    KW_EXPECT(plat::run_system_command("..\\netsh show", 5000, &code) == plat::RunResult::start_failed);
    KW_EXPECT(plat::run_system_command("", 5000, &code) == plat::RunResult::start_failed);
}

void output_is_captured_through_a_pipe() {
    Scratch scratch("kvw pipe");
    const std::string child = scratch.copy_child("hex generator.exe");
    const std::string quoted = "\"" + child + "\"";
    struct Case {
        const char* args;
        std::size_t capacity;
        std::size_t expected;
    };
    const Case cases[] = {
        {" --print 250 40", 1000, 290},      // output and error both reach the pipe
        {" --print 70000 0", 65536, 65535},  // stops at capacity - 1
        {" --print 0 0", 100, 0},            // nothing written
        {" --print 5 0", 1, 0},              // room for the NUL only
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.capacity, '#');
        const std::size_t n = plat::capture_output((quoted + c.args).c_str(), buffer.data(), buffer.size());
        KW_EXPECT_EQ(n, c.expected);
        KW_EXPECT_EQ(buffer[n], '\0');
        std::size_t out = 0;
        for (std::size_t i = 0; i < n; ++i) out += buffer[i] == 'o';
        if (c.expected == 290) KW_EXPECT_EQ(out, 250);
    }
    char buffer[64];
    KW_EXPECT_EQ(plat::capture_output("\"C:\\no such folder\\gen.exe\"", buffer, sizeof buffer), 0);
    KW_EXPECT_EQ(buffer[0], '\0');
}

// The generator inherits its pipe and nothing else of the host's, however
// inheritable: a signalled event that the host made inheritable is not
// there in the generator.
void generator_inherits_only_its_pipe() {
    Scratch scratch("kvw inherit");
    const std::string child = scratch.copy_child("hex generator.exe");
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    const HANDLE event = CreateEventA(&inheritable, TRUE, TRUE, nullptr);
    KW_ASSERT(event != nullptr);
    const std::string command = "\"" + child + "\" --inherited " +
                                std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
    char buffer[64];
    KW_EXPECT_EQ(plat::capture_output(command.c_str(), buffer, sizeof buffer), 5);
    KW_EXPECT_STREQ(buffer, "alone");
    // The same child started with every inheritable handle sees the event:
    // the check can tell.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = command;
    const std::string out = scratch.path("out.txt");
    SECURITY_ATTRIBUTES file_inheritable = inheritable;
    const HANDLE file = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &file_inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    KW_ASSERT(CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(file);
    std::string seen;
    KW_EXPECT(kvwin::read_text_file(out, &seen));
    KW_EXPECT_STREQ(seen.c_str(), "inherited");
    CloseHandle(event);
}

// A generator that keeps its output open (it stays, or a helper it started
// holds the output) is ended with everything it started at the bound, or as
// soon as the callback says so; nothing it printed is kept.
void generator_is_ended_at_its_bound() {
    Scratch scratch("kvw bound");
    const std::string child = "\"" + scratch.copy_child("hex generator.exe") + "\"";
    const std::string pid_file = scratch.path("helper.pid");
    struct Ticks {
        int calls = 0;
        int cancel_at = 0;
    };
    auto keep_waiting = [](void* context, std::uint32_t) {
        auto* t = static_cast<Ticks*>(context);
        return ++t->calls != t->cancel_at;
    };
    struct Case {
        std::string command;
        std::uint32_t timeout_ms;
        int cancel_at;
        plat::CaptureEnd end;
    };
    const Case cases[] = {
        {child + " --sleep 30000", 1000, 0, plat::CaptureEnd::timed_out},
        {child + " --helper 30000 \"" + pid_file + "\"", 1000, 0, plat::CaptureEnd::timed_out},
        {child + " --sleep 30000", 30000, 2, plat::CaptureEnd::cancelled},
    };
    for (const Case& c : cases) {
        DeleteFileA(pid_file.c_str());
        Ticks ticks;
        ticks.cancel_at = c.cancel_at;
        plat::CaptureBound bound;
        bound.timeout_ms = c.timeout_ms;
        bound.keep_waiting = keep_waiting;
        bound.context = &ticks;
        plat::CaptureEnd end = plat::CaptureEnd::delivered;
        char buffer[64];
        const DWORD started = GetTickCount();
        KW_EXPECT_EQ(plat::capture_output(c.command.c_str(), buffer, sizeof buffer, bound, &end), 0);
        const DWORD took = GetTickCount() - started;
        KW_EXPECT(end == c.end);
        KW_EXPECT_EQ(buffer[0], '\0');
        KW_EXPECT(ticks.calls >= 1);
        if (c.cancel_at != 0) KW_EXPECT_EQ(ticks.calls, c.cancel_at);
        // Far below the children's 30 s, whatever the machine's load.
        KW_EXPECT(took < 20000);
        std::string pid;
        if (kvwin::read_text_file(pid_file, &pid)) {
            const HANDLE helper = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10)));
            // Gone, or ending: the job ended it.
            if (helper != nullptr) {
                KW_EXPECT_EQ(WaitForSingleObject(helper, 10000), WAIT_OBJECT_0);
                CloseHandle(helper);
            }
        }
    }
}

void temporary_files() {
    char dir[1000];
    KW_ASSERT(plat::temp_directory(dir, sizeof dir));
    const std::string d = dir;
    KW_EXPECT(!d.empty() && d.back() == '\\');
    char tiny[4];
    KW_EXPECT(!plat::temp_directory(tiny, sizeof tiny));

    char first[MAX_PATH];
    char second[MAX_PATH];
    KW_ASSERT(plat::temp_file_name(dir, "jit", first, sizeof first));
    KW_ASSERT(plat::temp_file_name(dir, "jit", second, sizeof second));
    KW_EXPECT(std::string(first) != second);
    KW_EXPECT(std::string(first).rfind(d + "jit", 0) == 0);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    KW_EXPECT(GetFileAttributesExA(first, GetFileExInfoStandard, &data) != 0);
    KW_EXPECT_EQ(data.nFileSizeLow, 0);
    KW_EXPECT(plat::delete_file(first));
    KW_EXPECT(!plat::delete_file(first));
    KW_EXPECT(plat::delete_file(second));

    char short_buffer[8];
    KW_EXPECT(!plat::temp_file_name(dir, "jit", short_buffer, sizeof short_buffer));
}

void version_of_the_system() {
    plat::OsVersion v;
    KW_ASSERT(plat::os_version(&v));
    OSVERSIONINFOA expected{};
    expected.dwOSVersionInfoSize = sizeof expected;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&expected);
#pragma GCC diagnostic pop
    KW_EXPECT_EQ(v.major, expected.dwMajorVersion);
    KW_EXPECT_EQ(v.minor, expected.dwMinorVersion);
    KW_EXPECT_EQ(v.build, expected.dwBuildNumber);
    KW_EXPECT_STREQ(v.service_pack, expected.szCSDVersion);
    KW_EXPECT(v.major >= 5);
    std::printf("    system version %u.%u build %u \"%s\"\n", static_cast<unsigned>(v.major),
                static_cast<unsigned>(v.minor), static_cast<unsigned>(v.build), v.service_pack);
}

void agent_comes_from_the_system_directory() {
    // The build puts a refusing inetmib1.dll beside this program.
    KW_EXPECT(exists(exe_dir() + "inetmib1.dll"));
    const plat::Library lib = plat::load_library("inetmib1.dll");
    KW_ASSERT(lib != nullptr);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(static_cast<HMODULE>(lib), path, sizeof path);
    KW_EXPECT(_stricmp(path, (system_dir() + "\\inetmib1.dll").c_str()) == 0);
    KW_EXPECT(plat::find_symbol(lib, "SnmpExtensionInit") != nullptr);
    KW_EXPECT(plat::find_symbol(lib, "SnmpExtensionQuery") != nullptr);
    KW_EXPECT(plat::find_symbol(lib, "NoSuchEntry") == nullptr);
    plat::free_library(lib);

    KW_EXPECT(plat::load_library("..\\inetmib1.dll") == nullptr);
    KW_EXPECT(plat::load_library("nosuchlibrary.dll") == nullptr);
}

// ---- pauses ------------------------------------------------------------------

// What this system offers, found here on its own: the high-resolution
// waitable timer, and the timer-period functions of winmm.dll.
bool system_has_high_resolution_timer() {
    using CreateTimerEx = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
    const FARPROC f = GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateWaitableTimerExW");
    if (f == nullptr) return false;
    const auto create = reinterpret_cast<CreateTimerEx>(reinterpret_cast<void*>(f));
    const HANDLE h = create(nullptr, nullptr, 0x00000002 /* CREATE_WAITABLE_TIMER_HIGH_RESOLUTION */, TIMER_ALL_ACCESS);
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

bool system_has_timer_periods() {
    const HMODULE winmm = LoadLibraryA((system_dir() + "\\winmm.dll").c_str());
    if (winmm == nullptr) return false;
    const bool both = GetProcAddress(winmm, "timeBeginPeriod") != nullptr &&
                      GetProcAddress(winmm, "timeEndPeriod") != nullptr;
    FreeLibrary(winmm);
    return both;
}

const char* name_of(plat::PauseMethod m) {
    switch (m) {
        case plat::PauseMethod::high_resolution_timer: return "high-resolution timer";
        case plat::PauseMethod::raised_resolution: return "timer resolution raised to 1 ms";
        case plat::PauseMethod::sleep: return "Sleep";
    }
    return "?";
}

LONGLONG counter_us() {
    LARGE_INTEGER f{};
    LARGE_INTEGER c{};
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart / f.QuadPart * 1000000 + c.QuadPart % f.QuadPart * 1000000 / f.QuadPart;
}

// Eight pauses by pause(amount): each lasts at least at_least_us; the
// shortest and longest are printed.
template <class Pause>
void time_pauses(plat::PauseMethod method, const char* call, std::uint32_t amount, LONGLONG at_least_us, Pause pause) {
    LONGLONG shortest = -1;
    LONGLONG longest = 0;
    for (int i = 0; i < 8; ++i) {
        const LONGLONG start = counter_us();
        pause(amount);
        const LONGLONG took = counter_us() - start;
        KW_EXPECT(took >= at_least_us);
        if (shortest < 0 || took < shortest) shortest = took;
        if (took > longest) longest = took;
    }
    std::printf("    %s: %s(%u) took %lld to %lld us\n", name_of(method), call, static_cast<unsigned>(amount), shortest,
                longest);
}

// Pauses of 1, 5 and 50 ms, and the automatic pace's of 0.1, 0.3 and 1.5 ms
// (as a pause and as a wait for a deadline), each several times, inside an
// exported call's scope: every one lasts at least the time asked. The
// figures are printed; how much longer than asked a pause lasts is the
// system's (Wine sleeps to the microsecond; Windows's tick is what the ways
// differ in).
void pauses_last_as_long_as_asked(plat::PauseMethod method) {
    const plat::PrecisePauses precise;
    for (const std::uint32_t ms : {1u, 5u, 50u}) {
        time_pauses(method, "sleep_ms", ms, LONGLONG{ms} * 1000, [](std::uint32_t n) { plat::sleep_ms(n); });
    }
    for (const std::uint32_t us : {100u, 300u, 1500u}) {
        time_pauses(method, "sleep_us", us, LONGLONG{us}, [](std::uint32_t n) { plat::sleep_us(n); });
        time_pauses(method, "pause_until_us", us, LONGLONG{us},
                    [](std::uint32_t n) { plat::pause_until_us(plat::now_us() + n); });
    }
}

void pauses_take_the_best_way_the_system_offers() {
    const bool timer = system_has_high_resolution_timer();
    const bool periods = system_has_timer_periods();
    std::printf("    this system: high-resolution timer %s, timeBeginPeriod %s\n", timer ? "yes" : "no",
                periods ? "yes" : "no");
    using M = plat::PauseMethod;
    const M with_periods = periods ? M::raised_resolution : M::sleep;
    // What the library takes by itself, at its first pause.
    KW_EXPECT(plat::pause_method() == (timer ? M::high_resolution_timer : with_periods));

    struct Case {
        M best;      // the best way the system is taken to offer
        M expected;  // what it then allows
    };
    const Case cases[] = {
        {M::high_resolution_timer, timer ? M::high_resolution_timer : with_periods},
        {M::raised_resolution, with_periods},
        {M::sleep, M::sleep},
    };
    for (const Case& c : cases) {
        const M chosen = plat::choose_pause_method(c.best);
        KW_EXPECT(chosen == c.expected);
        KW_EXPECT(plat::pause_method() == chosen);
        pauses_last_as_long_as_asked(chosen);
        KW_EXPECT(!plat::timer_resolution_raised());
    }
    plat::choose_pause_method(M::high_resolution_timer);
}

// The raise lasts exactly as long as the outermost exported call, nested
// calls included (an export that calls another), and only on its own way.
void timer_resolution_is_raised_for_the_call_only() {
    using M = plat::PauseMethod;
    if (plat::choose_pause_method(M::raised_resolution) == M::raised_resolution) {
        KW_EXPECT(!plat::timer_resolution_raised());
        {
            const plat::PrecisePauses outer;
            KW_EXPECT(plat::timer_resolution_raised());
            {
                const plat::PrecisePauses inner;
                plat::sleep_ms(1);
                KW_EXPECT(plat::timer_resolution_raised());
            }
            KW_EXPECT(plat::timer_resolution_raised());
        }
        KW_EXPECT(!plat::timer_resolution_raised());
        // Call after call, the raise never piles up, and winmm.dll, looked up
        // once, stays where it is.
        const HMODULE winmm = GetModuleHandleA("winmm.dll");
        KW_EXPECT(winmm != nullptr);
        for (int i = 0; i < 50; ++i) {
            const plat::PrecisePauses call;
            KW_EXPECT(plat::timer_resolution_raised());
        }
        KW_EXPECT(!plat::timer_resolution_raised());
        KW_EXPECT(GetModuleHandleA("winmm.dll") == winmm);
    } else {
        std::printf("    (no timeBeginPeriod on this system: nothing to raise)\n");
    }
    for (const M m : {M::high_resolution_timer, M::sleep}) {
        plat::choose_pause_method(m);
        const plat::PrecisePauses call;
        KW_EXPECT(!plat::timer_resolution_raised());
    }
    plat::choose_pause_method(M::high_resolution_timer);
}

// Two threads that pause at once (a host that breaks the rule of one call
// at a time) both finish, on every way of pausing: at worst a pause is of the
// wrong length, never endless.
struct PauseLoad {
    LONGLONG took_us = 0;
};

DWORD WINAPI pause_many_times(void* arg) {
    const LONGLONG start = counter_us();
    {
        const plat::PrecisePauses call;
        for (int i = 0; i < 100; ++i) {
            plat::sleep_us(300);
            plat::sleep_ms(1);
        }
    }
    static_cast<PauseLoad*>(arg)->took_us = counter_us() - start;
    return 0;
}

void two_threads_pause_at_once() {
    using M = plat::PauseMethod;
    for (const M m : {M::high_resolution_timer, M::raised_resolution, M::sleep}) {
        const M chosen = plat::choose_pause_method(m);
        PauseLoad loads[2];
        HANDLE threads[2] = {};
        for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, pause_many_times, &loads[i], 0, nullptr);
        KW_ASSERT(threads[0] != nullptr && threads[1] != nullptr);
        // 100 ms of pauses each; a minute is beyond any slow machine.
        const DWORD w = WaitForMultipleObjects(2, threads, TRUE, 60000);
        KW_EXPECT(w == WAIT_OBJECT_0);
        if (w == WAIT_OBJECT_0) {
            std::printf("    %s: two threads, 100 x (0.3 ms + 1 ms) each, took %lld and %lld us\n", name_of(chosen),
                        loads[0].took_us, loads[1].took_us);
        }
        for (HANDLE t : threads) CloseHandle(t);
        KW_EXPECT(!plat::timer_resolution_raised());
        if (w != WAIT_OBJECT_0) break;  // the threads still hang: choosing again would pull their timer away
    }
    plat::choose_pause_method(M::high_resolution_timer);
}

// ---- host callbacks --------------------------------------------------------

__attribute__((noinline)) std::int32_t __cdecl add_cdecl(std::int32_t a, std::intptr_t b, std::int32_t c,
                                                         std::intptr_t d) {
    return a + static_cast<std::int32_t>(b) + c + static_cast<std::int32_t>(d);
}
__attribute__((noinline)) std::int32_t __stdcall add_stdcall(std::int32_t a, std::intptr_t b, std::int32_t c,
                                                             std::intptr_t d) {
    return a + static_cast<std::int32_t>(b) + c + static_cast<std::int32_t>(d);
}
__attribute__((noinline)) std::int32_t __stdcall raise_stdcall(std::int32_t a, std::intptr_t, std::int32_t,
                                                               std::intptr_t) {
    RaiseException(0xE0001230u + static_cast<DWORD>(a), 0, 0, nullptr);
    return 99;
}
__attribute__((noinline)) std::int32_t __cdecl fault_cdecl(std::int32_t, std::intptr_t address, std::int32_t,
                                                           std::intptr_t) {
    *reinterpret_cast<volatile std::int32_t*>(address) = 1;
    return 99;
}

// A host callback with a clean-up of its own (a finally block: an SEH
// registration in its frame) that raises 0xE0005678. The registration's
// handler counts the unwinds it is called for. In assembly: GCC for this
// target has no SEH of its own.
extern "C" {
volatile int kvw_host_unwinds = 0;
std::int32_t __stdcall kvw_raise_with_finally(std::int32_t, std::intptr_t, std::int32_t, std::intptr_t);
}
asm(".text\n"
    "_kvw_raise_with_finally@16:\n\t"
    "pushl $_kvw_finally_handler\n\t"
    "pushl %fs:0\n\t"
    "movl %esp, %fs:0\n\t"
    "pushl $0\n\t"
    "pushl $0\n\t"
    "pushl $0\n\t"
    "pushl $0xE0005678\n\t"
    "call *__imp__RaiseException@16\n\t"
    "ud2\n"
    "_kvw_finally_handler:\n\t"
    "movl 4(%esp), %eax\n\t"
    "testl $6, 4(%eax)\n\t"
    "jz 1f\n\t"
    "incl _kvw_host_unwinds\n"
    "1:\n\t"
    "movl $1, %eax\n\t"
    "ret\n");

void* fn_address(const void* f) { return const_cast<void*>(f); }

// The head of this thread's SEH registrations (FS:[0]).
const void* seh_chain() {
    const void* head = nullptr;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// The host's function of either convention, answering or raising: the
// answer comes back, an exception is stopped at the call with its code, and
// afterwards the thread's SEH chain and this frame are as they were.
void host_calls_answer_or_stop_exceptions() {
    const void* chain = seh_chain();
    volatile std::uint32_t guard = 0x5AA5C33Cu;
    struct Case {
        void* fn;
        std::int32_t first;
        std::intptr_t second;
        bool raised;
        std::uint32_t code_or_answer;
    };
    const Case cases[] = {
        {fn_address(reinterpret_cast<const void*>(add_cdecl)), 1, 2, false, 10},
        {fn_address(reinterpret_cast<const void*>(add_stdcall)), 1, 2, false, 10},
        {fn_address(reinterpret_cast<const void*>(raise_stdcall)), 5, 0, true, 0xE0001235u},
        {fn_address(reinterpret_cast<const void*>(fault_cdecl)), 0, 16, true, 0xC0000005u},
        {fn_address(reinterpret_cast<const void*>(add_stdcall)), 100, 2, false, 109},
    };
    // The callback's own clean-up runs once, as the exception leaves it.
    kvw_host_unwinds = 0;
    const plat::HostCall finally =
        plat::call_host(fn_address(reinterpret_cast<const void*>(kvw_raise_with_finally)), 0, 0, 0, 0);
    KW_EXPECT(finally.raised);
    KW_EXPECT_EQ(finally.exception_code, 0xE0005678u);
    KW_EXPECT_EQ(kvw_host_unwinds, 1);
    KW_EXPECT(seh_chain() == chain);
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const plat::HostCall r = plat::call_host(c.fn, c.first, c.second, 3, 4);
            KW_EXPECT_EQ(r.raised, c.raised);
            if (c.raised) {
                KW_EXPECT_EQ(r.exception_code, c.code_or_answer);
                KW_EXPECT_EQ(r.answer, 0);
            } else {
                KW_EXPECT_EQ(r.answer, static_cast<std::int32_t>(c.code_or_answer));
            }
            KW_EXPECT(seh_chain() == chain);
        }
    }
    KW_EXPECT_EQ(guard, 0x5AA5C33Cu);
}

}  // namespace

int main() {
    const std::vector<kvwin::Scenario> table = {
        {"datagrams: send, receive, oversize, empty, time-out", {}, udp_datagrams},
        {"two sockets share a port with address reuse", {}, two_sockets_share_the_port},
        {"a program and its argument keep their blanks", {}, program_and_argument_keep_their_blanks},
        {"exit codes and time-outs", {}, exit_codes_and_time_outs},
        {"system commands come from the system directory", {}, system_commands_come_from_the_system_directory},
        {"output is captured through a pipe", {}, output_is_captured_through_a_pipe},
        {"a generator inherits only its pipe", {}, generator_inherits_only_its_pipe},
        {"a generator that keeps its output open is ended at its bound or a cancel", {},
         generator_is_ended_at_its_bound},
        {"temporary files", {}, temporary_files},
        {"version of the system", {}, version_of_the_system},
        {"the SNMP agent comes from the system directory", {}, agent_comes_from_the_system_directory},
        {"pauses take the best way the system offers, each at least as long as asked", {},
         pauses_take_the_best_way_the_system_offers},
        {"the timer resolution is raised for the exported call only", {}, timer_resolution_is_raised_for_the_call_only},
        {"two threads that pause at once both finish", {}, two_threads_pause_at_once},
        {"a host's function answers in either convention, or its exception stops at the call", {},
         host_calls_answer_or_stop_exceptions},
    };
    return kvwin::run_scenarios(table, [](const char*) -> const char* { return nullptr; });
}
