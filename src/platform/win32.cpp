// The Win32 and Winsock 2 form of the platform seam.
//
// Two rules run through this file. Every handle is owned by a small RAII
// holder, so that every path out of a function closes what it opened. And
// nothing is ever looked up in the application's folder or the current
// folder: the SNMP agent and the neighbour-table tool are taken from the
// system directory by their full path, because the host runs with
// administrator rights and a file planted beside it must not run inside it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32_pause.h"

namespace kv::plat {
namespace {

// The socket error of the last failing socket call, kept here because
// WSAGetLastError is overwritten by any later socket call.
int g_last_error = 0;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    HANDLE get() const { return h_; }
    HANDLE* out() {
        close();
        return &h_;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    // Closes now; false when CloseHandle reports a failure.
    bool close() {
        if (!valid()) return true;
        const BOOL ok = CloseHandle(h_);
        h_ = nullptr;
        return ok != 0;
    }

private:
    HANDLE h_ = nullptr;
};

// The process and thread handles of a started child.
struct Child {
    Handle process;
    Handle thread;

    void adopt(const PROCESS_INFORMATION& pi) {
        *process.out() = pi.hProcess;
        *thread.out() = pi.hThread;
    }
};

// "<system directory>\<file>", false when it does not fit.
bool system_path(const char* file, char* out, std::size_t capacity) {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return false;
    const int w = std::snprintf(out, capacity, "%s\\%s", dir, file);
    return w > 0 && static_cast<std::size_t>(w) < capacity;
}

bool has_path_part(const char* name) {
    return std::strpbrk(name, "\\/:") != nullptr;
}

RunResult wait_for(const Child& child, std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    const DWORD w = WaitForSingleObject(child.process.get(), timeout_ms);
    if (w == WAIT_TIMEOUT) return RunResult::timed_out;
    if (w != WAIT_OBJECT_0) return RunResult::wait_failed;
    DWORD code = 0;
    if (GetExitCodeProcess(child.process.get(), &code) == 0) return RunResult::exit_code_failed;
    *exit_code = static_cast<std::uint32_t>(code);
    return RunResult::ended;
}

// Starts a hidden child that inherits nothing and waits for it. The command
// line is copied because CreateProcessA may write into it.
RunResult start_hidden_and_wait(const char* application, const char* command_line,
                                std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    char line[2048];
    const int w = std::snprintf(line, sizeof line, "%s", command_line);
    if (w <= 0 || static_cast<std::size_t>(w) >= sizeof line) return RunResult::start_failed;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(application, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &si, &pi) == 0) {
        return RunResult::start_failed;
    }
    Child child;
    child.adopt(pi);
    child.thread.close();
    return wait_for(child, timeout_ms, exit_code);
}

// Appends text to out in double quotes, doubling the backslashes in front of
// the closing quote so that the C runtime of the child reads the text back
// unchanged. A double quote inside cannot be passed this way (Windows file
// names cannot hold one): false.
bool append_quoted(char* out, std::size_t capacity, std::size_t* length, const char* text) {
    if (std::strchr(text, '"') != nullptr) return false;
    auto put = [&](char c) {
        if (*length + 1 >= capacity) return false;
        out[(*length)++] = c;
        out[*length] = '\0';
        return true;
    };
    if (!put('"')) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!put(*p)) return false;
    }
    for (const char* p = text + std::strlen(text); p > text && p[-1] == '\\'; --p) {
        if (!put('\\')) return false;
    }
    return put('"');
}

}  // namespace

// ---- UDP ---------------------------------------------------------------

bool socket_layer_start() {
    WSADATA data{};
    const int rc = WSAStartup(MAKEWORD(2, 0), &data);
    if (rc != 0) {
        g_last_error = rc;
        return false;
    }
    return true;
}

void socket_layer_stop() { WSACleanup(); }

Socket udp_open() {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        g_last_error = WSAGetLastError();
        return no_socket;
    }
    // A hex generator inherits the handles of the host; it must not hold on
    // to the bootloader's port.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<Socket>(s);
}

bool udp_bind_any(Socket s, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return false;
    }
    return true;
}

bool udp_connect(Socket s, std::uint32_t address, std::uint16_t port) {
    // An address of all zeros dissolves the connection of a datagram socket.
    sockaddr_in none{};
    none.sin_family = AF_INET;
    if (address == 0) {
        return connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&none), sizeof none) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    g_last_error = WSAGetLastError();
    connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&none), sizeof none);
    return false;
}

int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    int n = sendto(static_cast<SOCKET>(s), static_cast<const char*>(data), count, 0,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // A socket connected to its peer (udp_connect, always the address sent
    // to) may refuse an address of its own: send to the peer as connected.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEISCONN) {
        n = send(static_cast<SOCKET>(s), static_cast<const char*>(data), count, 0);
    }
    // A connected socket may report the "port unreachable" of an earlier
    // datagram through this send: that one is lost already, this one is not.
    if (n == SOCKET_ERROR && (WSAGetLastError() == WSAECONNREFUSED || WSAGetLastError() == WSAECONNRESET)) {
        n = sendto(static_cast<SOCKET>(s), static_cast<const char*>(data), count, 0,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (n == SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return -1;
    }
    return n;
}

WaitResult udp_wait_readable(Socket s, std::uint32_t timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout_ms / 1000u);
    tv.tv_usec = static_cast<long>((timeout_ms % 1000u) * 1000u);
    // The first argument is ignored by Winsock.
    const int r = select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return WaitResult::error;
    }
    if (r == 0) return WaitResult::timed_out;
    return FD_ISSET(static_cast<SOCKET>(s), &readable) ? WaitResult::readable : WaitResult::not_readable;
}

int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    sockaddr_in a{};
    int len = sizeof a;
    // A datagram longer than capacity fails with WSAEMSGSIZE; Winsock has then
    // taken it off the queue, the rest of it lost.
    const int n = recvfrom(static_cast<SOCKET>(s), static_cast<char*>(buffer), capacity, 0,
                           reinterpret_cast<sockaddr*>(&a), &len);
    if (n == SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return -1;
    }
    if (from_address != nullptr) *from_address = ntohl(a.sin_addr.s_addr);
    return n;
}

void udp_close(Socket s) { closesocket(static_cast<SOCKET>(s)); }

int last_socket_error() { return g_last_error; }

// ---- time --------------------------------------------------------------

// Pauses. The driver pauses after every datagram it sends: 50 ms by default,
// a few milliseconds once the automatic pace has found the board's. Sleep
// alone ends only at a tick of the system timer, every 15.6 ms at the
// system's default resolution: Sleep(50) takes up to 62.5 ms and Sleep(2) up
// to 15.6 ms. A full chip at the default delay then costs 10 to 25 % more
// than the sum of its send delays (the goal is under 2 %), and a pace of a
// few milliseconds becomes 15.6 ms. So a pause takes the best of three ways
// that the system offers, chosen once at the first need:
//
// 1. A high-resolution waitable timer (CreateWaitableTimerExW with
//    CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10 1803 and later): ends
//    within about a millisecond of the time asked, 50 ms within 2 %, and
//    changes nothing for the rest of the system.
// 2. Else the system timer resolution raised to 1 ms (timeBeginPeriod in
//    winmm.dll) for the length of each exported call that pauses, and put
//    back before the call returns (PrecisePauses): Sleep then ends within
//    about a millisecond too. Before Windows 10 2004 the raise holds for the
//    whole system and costs power, which is why it never outlives the call.
// 3. Else Sleep alone, up to one tick (15.6 ms) late.
//
// Everything newer than the oldest supported Windows is found at run time:
// the DLL must still load before Vista (which added CreateWaitableTimerExW;
// the high-resolution flag is refused before 1803), and it imports nothing
// but KERNEL32, msvcrt and WS2_32. Whatever the way, a pause lasts at least
// the time asked: it measures itself with the performance counter and waits
// out what is left.
namespace {

using CreateTimerExFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
using SetTimerFn = BOOL(WINAPI*)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
using TimePeriodFn = UINT(WINAPI*)(UINT);

constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr UINT kFinePeriodMs = 1;
constexpr UINT kTimerNoError = 0;  // TIMERR_NOERROR

template <class Fn>
Fn proc(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    const FARPROC f = GetProcAddress(module, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof f);
    std::memcpy(&fn, &f, sizeof fn);
    return fn;
}

// winmm.dll from the system directory with its two timer-period functions,
// held while the resolution is raised.
class TimerPeriod {
public:
    TimerPeriod() = default;
    TimerPeriod(const TimerPeriod&) = delete;
    TimerPeriod& operator=(const TimerPeriod&) = delete;
    ~TimerPeriod() { release(); }

    // Loads winmm.dll and finds both functions; false when the system lacks one.
    bool load() {
        release();
        char path[MAX_PATH];
        if (!system_path("winmm.dll", path, sizeof path)) return false;
        module_ = LoadLibraryA(path);
        begin_ = proc<TimePeriodFn>(module_, "timeBeginPeriod");
        end_ = proc<TimePeriodFn>(module_, "timeEndPeriod");
        if (begin_ != nullptr && end_ != nullptr) return true;
        release();
        return false;
    }
    bool raise() {
        raised_ = load() && begin_(kFinePeriodMs) == kTimerNoError;
        if (!raised_) release();
        return raised_;
    }
    bool raised() const { return raised_; }
    // Restores the resolution if it was raised and lets the library go.
    void release() {
        if (raised_) end_(kFinePeriodMs);
        raised_ = false;
        begin_ = end_ = nullptr;
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_ = nullptr;
    TimePeriodFn begin_ = nullptr;
    TimePeriodFn end_ = nullptr;
    bool raised_ = false;
};

struct Pauses {
    bool chosen = false;
    PauseMethod method = PauseMethod::sleep;
    Handle timer;  // the high-resolution timer, kept for the life of the library
    SetTimerFn set_timer = nullptr;
    int precise_depth = 0;
    TimerPeriod period;  // raised while precise_depth > 0 (method 2 only)
};

Pauses& pauses() {
    static Pauses p;
    return p;
}

PauseMethod choose(PauseMethod best) {
    Pauses& p = pauses();
    p.period.release();
    p.timer.close();
    p.set_timer = nullptr;
    p.chosen = true;
    p.method = PauseMethod::sleep;
    if (best == PauseMethod::high_resolution_timer) {
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        const auto create = proc<CreateTimerExFn>(kernel, "CreateWaitableTimerExW");
        const auto set = proc<SetTimerFn>(kernel, "SetWaitableTimer");
        if (create != nullptr && set != nullptr) {
            *p.timer.out() = create(nullptr, nullptr, kHighResolutionTimer, TIMER_MODIFY_STATE | SYNCHRONIZE);
            if (p.timer.valid()) {
                p.set_timer = set;
                return p.method = PauseMethod::high_resolution_timer;
            }
        }
    }
    if (best != PauseMethod::sleep) {
        TimerPeriod probe;
        if (probe.load()) return p.method = PauseMethod::raised_resolution;
    }
    return p.method;
}

Pauses& chosen_pauses() {
    Pauses& p = pauses();
    if (!p.chosen) choose(PauseMethod::high_resolution_timer);
    return p;
}

// The performance counter, split so that counter * scale cannot overflow.
std::uint64_t counter_in(std::uint64_t scale) {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER count{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    const auto c = static_cast<std::uint64_t>(count.QuadPart);
    return c / f * scale + c % f * scale / f;
}

std::uint64_t now_us() { return counter_in(1000000u); }

// One wait of about us microseconds on the high-resolution timer; false when
// the timer could not be used.
bool wait_on_timer(const Pauses& p, std::uint64_t us) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(us * 10u);  // relative, in 100 ns units
    if (p.set_timer(p.timer.get(), &due, 0, nullptr, nullptr, FALSE) == 0) return false;
    return WaitForSingleObject(p.timer.get(), INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

PauseMethod pause_method() { return chosen_pauses().method; }

PauseMethod choose_pause_method(PauseMethod best) { return choose(best); }

bool timer_resolution_raised() { return pauses().period.raised(); }

void precise_pauses_begin() {
    Pauses& p = chosen_pauses();
    if (p.precise_depth++ == 0 && p.method == PauseMethod::raised_resolution) p.period.raise();
}

void precise_pauses_end() {
    Pauses& p = pauses();
    if (p.precise_depth > 0 && --p.precise_depth == 0) p.period.release();
}

namespace {

// Pauses until the performance counter passes deadline_us: whole
// milliseconds asleep, and what is left below a millisecond, which neither
// Sleep nor a waitable timer keeps to (Wine's timer, for one, wakes a
// millisecond late), spent yielding.
void pause_until(std::uint64_t deadline_us) {
    const Pauses& p = chosen_pauses();
    for (std::uint64_t now = now_us(); now < deadline_us; now = now_us()) {
        const std::uint64_t left = deadline_us - now;
        if (left < 1000u) {
            SwitchToThread();
            continue;
        }
        if (p.method == PauseMethod::high_resolution_timer && wait_on_timer(p, left - left % 1000u)) continue;
        Sleep(static_cast<DWORD>(left / 1000u));
    }
}

}  // namespace

void sleep_ms(std::uint32_t ms) {
    if (ms == 0) {
        Sleep(0);
        return;
    }
    pause_until(now_us() + std::uint64_t{ms} * 1000u);
}

void sleep_us(std::uint32_t us) {
    if (us == 0) return;
    pause_until(now_us() + us);
}

// The performance counter rather than GetTickCount64, which older Windows
// versions than Vista lack.
std::uint64_t now_ms() { return counter_in(1000u); }

// ---- processes ---------------------------------------------------------

RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms,
                             std::uint32_t* exit_code) {
    // The first word names the tool; it is started from the system directory
    // by its full path, and the line goes to it unchanged.
    char tool[64];
    std::size_t n = std::strcspn(command_line, " \t");
    if (n == 0 || n + 5 > sizeof tool) return RunResult::start_failed;
    std::memcpy(tool, command_line, n);
    tool[n] = '\0';
    if (has_path_part(tool)) return RunResult::start_failed;
    if (std::strchr(tool, '.') == nullptr) std::memcpy(tool + n, ".exe", 5);
    char application[MAX_PATH];
    if (!system_path(tool, application, sizeof application)) return RunResult::start_failed;
    return start_hidden_and_wait(application, command_line, timeout_ms, exit_code);
}

RunResult run_program(const char* program, const char* argument, std::uint32_t timeout_ms,
                      std::uint32_t* exit_code) {
    // Both parts quoted: a blank in either cannot make Windows start another
    // program ("C:\Program" for "C:\Program Files\...") or split the argument.
    char line[2048] = {};
    std::size_t length = 0;
    if (!append_quoted(line, sizeof line, &length, program)) return RunResult::start_failed;
    if (length + 1 >= sizeof line) return RunResult::start_failed;
    line[length++] = ' ';
    line[length] = '\0';
    if (!append_quoted(line, sizeof line, &length, argument)) return RunResult::start_failed;
    return start_hidden_and_wait(nullptr, line, timeout_ms, exit_code);
}

std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity) {
    if (capacity == 0) return 0;
    buffer[0] = '\0';

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    Handle read_end;
    Handle write_end;
    if (CreatePipe(read_end.out(), write_end.out(), &inheritable, 0) == 0) return 0;
    if (SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0) == 0) return 0;

    char line[1100];
    const int w = std::snprintf(line, sizeof line, "%s", command_line);
    if (w <= 0 || static_cast<std::size_t>(w) >= sizeof line) return 0;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end.get();
    si.hStdError = write_end.get();
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) == 0) return 0;
    {
        // Neither waited for nor asked for its exit code.
        Child child;
        child.adopt(pi);
    }
    // Our copy of the write end must go, or the reads below never see the end.
    if (!write_end.close()) return 0;

    std::size_t length = 0;
    while (length < capacity - 1) {
        std::size_t want = capacity - 1 - length;
        if (want > 100) want = 100;
        DWORD got = 0;
        if (ReadFile(read_end.get(), buffer + length, static_cast<DWORD>(want), &got, nullptr) == 0) break;
        if (got == 0) break;
        length += got;
    }
    buffer[length] = '\0';
    return length;
}

// ---- files -------------------------------------------------------------

bool temp_directory(char* buffer, std::size_t capacity) {
    if (capacity == 0) return false;
    const DWORD n = GetTempPathA(static_cast<DWORD>(capacity), buffer);
    return n != 0 && n < capacity;
}

bool temp_file_name(const char* directory, const char* prefix, char* buffer, std::size_t capacity) {
    // GetTempFileNameA writes up to MAX_PATH characters.
    char name[MAX_PATH];
    if (GetTempFileNameA(directory, prefix, 0, name) == 0) return false;
    const int w = std::snprintf(buffer, capacity, "%s", name);
    if (w <= 0 || static_cast<std::size_t>(w) >= capacity) {
        DeleteFileA(name);
        return false;
    }
    return true;
}

bool delete_file(const char* path) { return DeleteFileA(path) != 0; }

std::FILE* open_file(const char* path, const char* mode) {
    if (mode[0] != 'r') return std::fopen(path, mode);
    // A disk file only: a directory fails to open without backup semantics, and
    // a pipe, a console or another device is refused by its type. Opening a
    // pipe's client end does not wait for a server.
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    const bool binary = std::strchr(mode, 'b') != nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | (binary ? _O_BINARY : _O_TEXT));
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    // From here the descriptor owns the handle, and the file the descriptor.
    std::FILE* file = _fdopen(fd, binary ? "rb" : "r");
    if (file == nullptr) _close(fd);
    return file;
}

// ---- targets -----------------------------------------------------------

namespace {

// The claim is a named mutex of the session: the name exists while a handle
// to it is open, and Windows closes the handle when the process ends. The
// handle is not inheritable, so a child never holds a claim.
Handle g_claim;
std::uint32_t g_claim_address = 0;

}  // namespace

ClaimResult claim_target(std::uint32_t address) {
    if (g_claim.valid() && g_claim_address == address) return ClaimResult::claimed;
    release_target_claim(g_claim_address);
    char name[80];
    std::snprintf(name, sizeof name, "Local\\KestrovanARMEthernet.41825.%u.%u.%u.%u",
                  static_cast<unsigned>(address >> 24), static_cast<unsigned>((address >> 16) & 0xFFu),
                  static_cast<unsigned>((address >> 8) & 0xFFu), static_cast<unsigned>(address & 0xFFu));
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return ClaimResult::failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return ClaimResult::held_elsewhere;
    }
    *g_claim.out() = mutex;
    g_claim_address = address;
    return ClaimResult::claimed;
}

void release_target_claim(std::uint32_t address) {
    if (!g_claim.valid() || g_claim_address != address) return;
    g_claim.close();
    g_claim_address = 0;
}

// ---- system ------------------------------------------------------------

bool os_version(OsVersion* out) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    const BOOL ok = GetVersionExA(&v);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (ok == 0) return false;
    out->major = v.dwMajorVersion;
    out->minor = v.dwMinorVersion;
    out->build = v.dwBuildNumber;
    std::snprintf(out->service_pack, sizeof out->service_pack, "%s", v.szCSDVersion);
    return true;
}

bool environment_variable(const char* name, char* buffer, std::size_t capacity) {
    if (capacity == 0) return false;
    const DWORD n = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(capacity));
    return n != 0 && n < capacity;
}

// The neighbour commands of Windows name the interface by its index.
bool interface_name(std::uint32_t, char*, std::size_t) { return false; }
bool interface_is_loopback(std::uint32_t) { return false; }

// ---- libraries ---------------------------------------------------------

Library load_library(const char* name) {
    if (has_path_part(name)) return nullptr;
    char path[MAX_PATH];
    if (!system_path(name, path, sizeof path)) return nullptr;
    return reinterpret_cast<Library>(LoadLibraryA(path));
}

void* find_symbol(Library library, const char* name) {
    const FARPROC f = GetProcAddress(static_cast<HMODULE>(library), name);
    void* p = nullptr;
    static_assert(sizeof p == sizeof f);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

void free_library(Library library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace kv::plat
