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
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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
    // Gives the handle up to the caller, who closes it.
    HANDLE release() {
        const HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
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

// Starts a hidden child that inherits nothing. The command line is copied
// because CreateProcessA may write into it.
bool start_hidden(const char* application, const char* command_line, Child* child) {
    char line[2048];
    const int w = std::snprintf(line, sizeof line, "%s", command_line);
    if (w <= 0 || static_cast<std::size_t>(w) >= sizeof line) return false;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(application, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &si, &pi) == 0) {
        return false;
    }
    child->adopt(pi);
    child->thread.close();
    return true;
}

RunResult start_hidden_and_wait(const char* application, const char* command_line,
                                std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    Child child;
    if (!start_hidden(application, command_line, &child)) return RunResult::start_failed;
    return wait_for(child, timeout_ms, exit_code);
}

// The full path of the system tool that a command line names first:
// "<system directory>\<tool>.exe". False when the first word is no plain
// file name.
bool system_tool(const char* command_line, char* application, std::size_t capacity) {
    char tool[64];
    const std::size_t n = std::strcspn(command_line, " \t");
    if (n == 0 || n + 5 > sizeof tool) return false;
    std::memcpy(tool, command_line, n);
    tool[n] = '\0';
    if (has_path_part(tool)) return false;
    if (std::strchr(tool, '.') == nullptr) std::memcpy(tool + n, ".exe", 5);
    return system_path(tool, application, capacity);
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
    // Windows reports an ICMP "port unreachable" for a datagram this socket
    // sent as a failure (WSAECONNRESET) of the next recvfrom, once for every
    // such ICMP packet, which would end an exchange at once and have the
    // flush after it drop a real answer queued behind. For the driver it is
    // silence, as on every other system: turned off here. A system that does
    // not know the setting (before Windows 2000 SP2) never reports it either.
    DWORD report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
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

namespace {

// The IP helper is found at run time, as the timer functions of winmm are,
// so that the DLL imports nothing beyond KERNEL32, msvcrt and WS2_32. Loaded
// once from the system directory and kept for the life of the process.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

GetAdaptersAddressesFn adapters_addresses() {
    static GetAdaptersAddressesFn fn = [] {
        char path[MAX_PATH];
        const HMODULE iphlpapi = system_path("iphlpapi.dll", path, sizeof path) ? LoadLibraryA(path) : nullptr;
        GetAdaptersAddressesFn found = nullptr;
        if (iphlpapi == nullptr) return found;
        const FARPROC f = GetProcAddress(iphlpapi, "GetAdaptersAddresses");
        static_assert(sizeof found == sizeof f);
        std::memcpy(&found, &f, sizeof found);
        return found;
    }();
    return fn;
}

}  // namespace

bool interface_info(std::uint32_t index, InterfaceInfo* out) {
    *out = InterfaceInfo{};
    const GetAdaptersAddressesFn get = adapters_addresses();
    if (get == nullptr || index == 0) return false;
    // The list is asked for until it fits: an adapter may come between two calls.
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto* list = static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size));
        if (list == nullptr) return false;
        const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        const ULONG rc = get(AF_INET, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            std::free(list);
            continue;
        }
        bool found = false;
        for (const IP_ADAPTER_ADDRESSES* a = rc == NO_ERROR ? list : nullptr; a != nullptr && !found; a = a->Next) {
            if (a->IfIndex != index) continue;
            found = true;
            if (a->FriendlyName == nullptr ||
                WideCharToMultiByte(CP_ACP, 0, a->FriendlyName, -1, out->name, sizeof out->name, nullptr, nullptr) == 0) {
                std::snprintf(out->name, sizeof out->name, "%s", a->AdapterName != nullptr ? a->AdapterName : "");
            }
            for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa == nullptr || sa->sa_family != AF_INET) continue;
                out->ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
                break;
            }
        }
        std::free(list);
        return found;
    }
    return false;
}

BindResult udp_bind_interface(Socket s, std::uint32_t interface_index, std::uint32_t address, std::uint16_t port) {
    const SOCKET socket = static_cast<SOCKET>(s);
    // Bound to the interface's own address, the socket's datagrams leave
    // from it and only those sent to it arrive. Sharing it (SO_REUSEADDR, set
    // by udp_open) with the drivers of the other boards behind this card
    // leaves Windows free to hand a datagram to any of them: see README.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return BindResult::interface_refused;
    }
    // And the outgoing interface, so that no route takes the datagrams to
    // another card (IPv4 wants the index in network byte order).
    const DWORD outgoing = htonl(interface_index);
    if (setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&outgoing), sizeof outgoing) ==
        SOCKET_ERROR) {
        g_last_error = WSAGetLastError();
        return BindResult::bound_address_only;
    }
    return BindResult::bound;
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

int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    if (udp_wait_readable(s, 0) != WaitResult::readable) return kNothingQueued;
    return udp_receive_from(s, buffer, capacity, from_address);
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
//
// A host that breaks the rule of one call at a time, and pauses on two
// threads at once, gets pauses of the wrong length at worst: the one timer
// wakes one waiter per expiry, so no wait on it is longer than the pause
// plus a little, after which the clock decides; the choice and the raise
// are taken under a lock.
namespace {

using CreateTimerExFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
using SetTimerFn = BOOL(WINAPI*)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
using TimePeriodFn = UINT(WINAPI*)(UINT);

constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr UINT kFinePeriodMs = 1;
constexpr UINT kTimerNoError = 0;  // TIMERR_NOERROR
// How much longer than the pause a wait on the timer may last before the
// clock is read again: the timer may wake a millisecond late (Wine's does),
// and another thread may have taken its wake.
constexpr DWORD kTimerWaitSlackMs = 2;

template <class Fn>
Fn proc(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    const FARPROC f = GetProcAddress(module, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof f);
    std::memcpy(&fn, &f, sizeof fn);
    return fn;
}

class Lock {
public:
    Lock() { InitializeCriticalSection(&cs_); }
    ~Lock() { DeleteCriticalSection(&cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void enter() { EnterCriticalSection(&cs_); }
    void leave() { LeaveCriticalSection(&cs_); }

private:
    CRITICAL_SECTION cs_;
};

class Locked {
public:
    explicit Locked(Lock& lock) : lock_(lock) { lock_.enter(); }
    ~Locked() { lock_.leave(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Lock& lock_;
};

struct Pauses {
    Lock lock;
    volatile LONG chosen = 0;  // set, under the lock, once method is final
    PauseMethod method = PauseMethod::sleep;
    Handle timer;  // the high-resolution timer, kept for the life of the library
    SetTimerFn set_timer = nullptr;
    // winmm.dll's timer-period functions, looked up once at the first need
    // and kept: the library stays loaded for the life of the process, as it
    // may not be freed while the loader unloads this one.
    bool winmm_looked_up = false;
    TimePeriodFn begin_period = nullptr;
    TimePeriodFn end_period = nullptr;
    int precise_depth = 0;
    bool raised = false;  // by begin_period, while precise_depth > 0
};

Pauses& pauses() {
    static Pauses p;
    return p;
}

// Under the lock.
bool look_up_timer_periods(Pauses& p) {
    if (!p.winmm_looked_up) {
        p.winmm_looked_up = true;
        char path[MAX_PATH];
        const HMODULE winmm = system_path("winmm.dll", path, sizeof path) ? LoadLibraryA(path) : nullptr;
        const auto begin = proc<TimePeriodFn>(winmm, "timeBeginPeriod");
        const auto end = proc<TimePeriodFn>(winmm, "timeEndPeriod");
        if (begin != nullptr && end != nullptr) {
            p.begin_period = begin;
            p.end_period = end;
        } else if (winmm != nullptr) {
            FreeLibrary(winmm);
        }
    }
    return p.begin_period != nullptr;
}

// Under the lock, outside every PrecisePauses.
PauseMethod choose(Pauses& p, PauseMethod best) {
    p.timer.close();
    p.set_timer = nullptr;
    p.method = PauseMethod::sleep;
    if (best == PauseMethod::high_resolution_timer) {
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        const auto create = proc<CreateTimerExFn>(kernel, "CreateWaitableTimerExW");
        const auto set = proc<SetTimerFn>(kernel, "SetWaitableTimer");
        if (create != nullptr && set != nullptr) {
            *p.timer.out() = create(nullptr, nullptr, kHighResolutionTimer, TIMER_MODIFY_STATE | SYNCHRONIZE);
            if (p.timer.valid()) {
                p.set_timer = set;
                p.method = PauseMethod::high_resolution_timer;
            }
        }
    }
    if (p.method == PauseMethod::sleep && best != PauseMethod::sleep && look_up_timer_periods(p)) {
        p.method = PauseMethod::raised_resolution;
    }
    InterlockedExchange(&p.chosen, 1);
    return p.method;
}

Pauses& chosen_pauses() {
    Pauses& p = pauses();
    if (InterlockedCompareExchange(&p.chosen, 0, 0) == 0) {
        const Locked locked(p.lock);
        if (p.chosen == 0) choose(p, PauseMethod::high_resolution_timer);
    }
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

// One wait of about us microseconds on the high-resolution timer, bounded
// by a little more than that; false when the timer could not be used.
bool wait_on_timer(const Pauses& p, std::uint64_t us) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(us * 10u);  // relative, in 100 ns units
    if (p.set_timer(p.timer.get(), &due, 0, nullptr, nullptr, FALSE) == 0) return false;
    const DWORD bound = static_cast<DWORD>(us / 1000u) + kTimerWaitSlackMs;
    const DWORD w = WaitForSingleObject(p.timer.get(), bound);
    return w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT;
}

}  // namespace

PauseMethod pause_method() { return chosen_pauses().method; }

PauseMethod choose_pause_method(PauseMethod best) {
    Pauses& p = pauses();
    const Locked locked(p.lock);
    return choose(p, best);
}

bool timer_resolution_raised() {
    Pauses& p = pauses();
    const Locked locked(p.lock);
    return p.raised;
}

void precise_pauses_begin() {
    Pauses& p = chosen_pauses();
    const Locked locked(p.lock);
    if (p.precise_depth++ == 0 && p.method == PauseMethod::raised_resolution) {
        p.raised = p.begin_period(kFinePeriodMs) == kTimerNoError;
    }
}

void precise_pauses_end() {
    Pauses& p = pauses();
    const Locked locked(p.lock);
    if (p.precise_depth > 0 && --p.precise_depth == 0 && p.raised) {
        p.end_period(kFinePeriodMs);
        p.raised = false;
    }
}

void keep_precise_pauses(int kept) {
    Pauses& p = pauses();
    const Locked locked(p.lock);
    if (p.precise_depth <= kept) return;
    p.precise_depth = kept;
    if (p.precise_depth == 0 && p.raised) {
        p.end_period(kFinePeriodMs);
        p.raised = false;
    }
}

std::uint64_t now_us() { return counter_in(1000000u); }

// Pauses until the performance counter passes deadline_us: on the
// high-resolution timer to the end, the part below a millisecond included;
// otherwise whole milliseconds asleep and what is left below a millisecond,
// which Sleep cannot keep to, spent yielding.
void pause_until_us(std::uint64_t deadline_us) {
    const Pauses& p = chosen_pauses();
    for (std::uint64_t now = now_us(); now < deadline_us; now = now_us()) {
        const std::uint64_t left = deadline_us - now;
        if (p.method == PauseMethod::high_resolution_timer && wait_on_timer(p, left)) continue;
        if (left < 1000u) {
            SwitchToThread();
            continue;
        }
        Sleep(static_cast<DWORD>(left / 1000u));
    }
}

void sleep_ms(std::uint32_t ms) {
    if (ms == 0) {
        Sleep(0);
        return;
    }
    pause_until_us(now_us() + std::uint64_t{ms} * 1000u);
}

void sleep_us(std::uint32_t us) {
    if (us == 0) return;
    pause_until_us(now_us() + us);
}

// The performance counter rather than GetTickCount64, which older Windows
// versions than Vista lack.
std::uint64_t now_ms() { return counter_in(1000u); }

// ---- host callbacks ----------------------------------------------------

// The host's progress callback is __cdecl or __stdcall, and may raise an
// exception. The routine below, in assembly, handles both.
//
// The convention: ESP is kept in ESI, which either convention preserves, so
// it does not matter whether the callee leaves its 16 bytes of arguments on
// the stack (__cdecl) or pops them itself (__stdcall). A call from C++ would
// leave ESP 16 bytes off after a __stdcall callee, and the compiler, which
// addresses locals and saved registers from ESP, would then read the wrong
// words. The arguments are pushed on a 16-byte boundary, as callees built
// with SSE code expect.
//
// The exception: this DLL is built with DWARF unwinding, which Windows does
// not know. A structured exception that the host raises in its callback
// (Delphi's raise, a .NET exception, a Visual C++ throw, an access violation)
// and handles in its own code outside the export would unwind past every
// frame of the driver without running one destructor: files left open,
// images never freed, the timer resolution never put back. So the routine
// puts an SEH registration of its own on the thread's chain (FS:[0]) around
// the call. Its handler takes every exception that the host's frames inside
// the callback leave unhandled, as an __except (EXCEPTION_EXECUTE_HANDLER)
// would: it unwinds the callback's frames with RtlUnwind (which runs the
// host's own finally blocks and destructors there) and resumes the routine,
// which returns "raised". The driver then ends its operation as on any
// failure and returns.
//
// Layout of the routine's frame, from EBP: +8 fn, +12 a, +16 b, +20 c,
// +24 d; -4 EBX, -8 ESI, -12 EDI; -20 the registration (next, handler),
// whose address is kept in ESI. The handler is called as
// handler(record, registration, context, dispatcher) with __cdecl; the
// exception flags are at offset 4 of the record (2 unwinding, 4 exit
// unwind), the code at 0. The result comes back in EAX (the answer) and EDX
// (1 when raised).
//
// A host may also leave its callback without returning: a longjmp (msvcrt's
// unwinds the frames it leaves: the handler is then called with the
// unwinding flag, and RtlUnwind takes the registration off the chain), or a
// jump that unwinds nothing (__builtin_longjmp, an SJLJ exception of an
// older MinGW), which leaves the registration on the chain in a stack frame
// that is gone. The routine keeps the registration's address and the link
// it replaced (kv_host_registration, kv_host_saved_next) while the callback
// runs; the handler's unwind marks the call abandoned
// (kv_host_abandoned). A registration still kept below the stack in use is
// taken off the chain before the thread's next exception is dispatched (a
// vectored handler) or at the next entry into the library
// (take_abandoned_call), whichever comes first, and the abandoned call's
// files, log and timer resolution are released then (see progress.cpp).
//
// Defined at file scope, not as a naked function, so that no compiler can
// copy or inline it, and named without .globl, so that it is no export. The
// handler is a function symbol, listed in the object's safe exception
// handler table (.safeseh) where the assembler has one, so that a
// SafeSEH-aware linker keeps it in the DLL's table (the Windows stage checks
// the DLL's flags and table).
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))

#define KV_ASM_STR2(x) #x
#define KV_ASM_STR(x) KV_ASM_STR2(x)
#define KV_ASM_SYM(name) KV_ASM_STR(__USER_LABEL_PREFIX__) #name

extern "C" {
// The code of the exception last stopped, written by the handler.
volatile std::uint32_t kv_host_exception_code = 0;
// While a callback runs: the routine's registration and the link it replaced.
void* volatile kv_host_registration = nullptr;
void* volatile kv_host_saved_next = nullptr;
// An unwind passed the routine's frame: the call that made it never returns.
volatile std::uint32_t kv_host_abandoned = 0;
std::uint64_t kv_call_host_guarded(void* fn, std::int32_t a, std::intptr_t b, std::int32_t c, std::intptr_t d);
}

// clang's assembler lists the handler in the object's .sxdata (.safeseh);
// the GNU assembler has no such directive, and the GNU linker builds no
// handler table, which leaves every handler allowed.
#if defined(__clang__)
#define KV_ASM_SAFESEH ".safeseh " KV_ASM_SYM(kv_host_frame_handler) "\n"
#else
#define KV_ASM_SAFESEH ""
#endif

asm(".text\n"
    ".def " KV_ASM_SYM(kv_host_frame_handler) "; .scl 3; .type 32; .endef\n"
    KV_ASM_SAFESEH
    ".p2align 4\n" KV_ASM_SYM(kv_call_host_guarded) ":\n\t"
    "pushl %ebp\n\t"
    "movl %esp, %ebp\n\t"
    "pushl %ebx\n\t"
    "pushl %esi\n\t"
    "pushl %edi\n\t"
    "pushl $" KV_ASM_SYM(kv_host_frame_handler) "\n\t"
    "pushl %fs:0\n\t"
    "movl %esp, %fs:0\n\t"
    "movl %esp, %esi\n\t"
    "movl (%esp), %eax\n\t"
    "movl %eax, " KV_ASM_SYM(kv_host_saved_next) "\n\t"
    "movl %esp, " KV_ASM_SYM(kv_host_registration) "\n\t"
    "andl $-16, %esp\n\t"
    "pushl 24(%ebp)\n\t"
    "pushl 20(%ebp)\n\t"
    "pushl 16(%ebp)\n\t"
    "pushl 12(%ebp)\n\t"
    "call *8(%ebp)\n\t"
    "xorl %edx, %edx\n"
    KV_ASM_SYM(kv_call_host_back) ":\n\t"
    "movl %esi, %esp\n\t"
    "popl %ecx\n\t"
    "movl %ecx, %fs:0\n\t"
    "movl $0, " KV_ASM_SYM(kv_host_registration) "\n\t"
    "addl $4, %esp\n\t"
    "popl %edi\n\t"
    "popl %esi\n\t"
    "popl %ebx\n\t"
    "popl %ebp\n\t"
    "ret\n"
    ".p2align 4\n" KV_ASM_SYM(kv_host_frame_handler) ":\n\t"
    "movl 4(%esp), %eax\n\t"
    "testl $6, 4(%eax)\n\t"
    "jz 1f\n\t"
    // An unwind passes by: the host leaves the callback for a frame outside
    // the export (a longjmp). RtlUnwind takes the registration off the
    // chain; the call is abandoned.
    "movl $1, " KV_ASM_SYM(kv_host_abandoned) "\n\t"
    "movl $0, " KV_ASM_SYM(kv_host_registration) "\n\t"
    "movl $1, %eax\n\t"  // ExceptionContinueSearch
    "ret\n"
    "1:\n\t"
    "cld\n\t"
    "movl (%eax), %ecx\n\t"
    "movl %ecx, " KV_ASM_SYM(kv_host_exception_code) "\n\t"
    "movl 8(%esp), %esi\n\t"
    "pushl $0\n\t"
    "pushl %eax\n\t"
    "pushl $2f\n\t"
    "pushl %esi\n\t"
    "call *__imp__RtlUnwind@16\n"
    "2:\n\t"
    "xorl %eax, %eax\n\t"
    "movl $1, %edx\n\t"
    "jmp " KV_ASM_SYM(kv_call_host_back) "\n");

namespace {

constexpr DWORD kStackOverflow = 0xC00000FDu;  // STATUS_STACK_OVERFLOW

// The thread's information block (FS:[0x18] holds its own address).
NT_TIB* current_tib() {
    NT_TIB* tib = nullptr;
    asm volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

bool on_this_stack(std::uintptr_t a) {
    const NT_TIB* tib = current_tib();
    return a != 0xFFFFFFFFu && (a & 3u) == 0 && a >= reinterpret_cast<std::uintptr_t>(tib->StackLimit) &&
           a + 8 <= reinterpret_cast<std::uintptr_t>(tib->StackBase);
}

// Takes the abandoned registration (and any registration of the host's
// callback left below it) off the thread's chain: the link that points to
// it, or to a registration deeper in the stack than it and below the stack
// in use (stack_pointer), is set to the link the routine replaced. Walks
// only registrations that are in use (at or above the stack pointer).
void mend_chain(std::uintptr_t stack_pointer) {
    const auto registration = reinterpret_cast<std::uintptr_t>(kv_host_registration);
    void* const next = kv_host_saved_next;
    if (registration == 0) return;
    NT_TIB* tib = current_tib();
    EXCEPTION_REGISTRATION_RECORD** link = &tib->ExceptionList;
    for (int step = 0; step < 256; ++step) {
        const auto r = reinterpret_cast<std::uintptr_t>(*link);
        if (r == registration || (on_this_stack(r) && r < stack_pointer && r <= registration)) {
            *link = static_cast<EXCEPTION_REGISTRATION_RECORD*>(next);
            break;
        }
        if (!on_this_stack(r) || r < stack_pointer) break;
        link = &(*link)->Next;
    }
    kv_host_registration = nullptr;
    kv_host_abandoned = 1;
}

// Called before every exception of the process is dispatched to the frames:
// on the thread whose callback was left by a jump that unwound nothing, the
// stale registration (below the stack in use) goes before the dispatcher
// reaches it.
DWORD g_guarded_thread = 0;

LONG CALLBACK mend_before_dispatch(EXCEPTION_POINTERS* info) {
    const auto registration = reinterpret_cast<std::uintptr_t>(kv_host_registration);
    if (registration != 0 && GetCurrentThreadId() == g_guarded_thread && info != nullptr &&
        info->ContextRecord != nullptr && registration < info->ContextRecord->Esp) {
        mend_chain(info->ContextRecord->Esp);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

using AddVectoredFn = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
using RemoveVectoredFn = ULONG(WINAPI*)(PVOID);
void* g_mender = nullptr;

void install_mender() {
    if (g_mender != nullptr) return;
    const auto add = proc<AddVectoredFn>(GetModuleHandleA("kernel32.dll"), "AddVectoredExceptionHandler");
    if (add != nullptr) g_mender = add(1, mend_before_dispatch);
}

// After a stack overflow in the callback the thread has no guard page left,
// and a second overflow would end the process without a word: the C
// runtime's _resetstkoflw puts it back (found at run time; msvcrt.dll of
// older systems lacks it).
void restore_guard_page() {
    using ResetFn = int(__cdecl*)();
    const auto reset = proc<ResetFn>(GetModuleHandleA("msvcrt.dll"), "_resetstkoflw");
    if (reset != nullptr) reset();
}

}  // namespace

HostCall call_host(void* fn, std::int32_t a, std::intptr_t b, std::int32_t c, std::intptr_t d) {
    install_mender();
    g_guarded_thread = GetCurrentThreadId();
    const std::uint64_t r = kv_call_host_guarded(fn, a, b, c, d);
    HostCall out;
    out.answer = static_cast<std::int32_t>(static_cast<std::uint32_t>(r));
    out.raised = (r >> 32) != 0;
    out.exception_code = out.raised ? kv_host_exception_code : 0;
    if (out.raised && out.exception_code == kStackOverflow) restore_guard_page();
    return out;
}

bool take_abandoned_call() {
    // A registration kept while no callback runs beneath this frame: the
    // callback was left by a jump that unwound nothing.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto registration = reinterpret_cast<std::uintptr_t>(kv_host_registration);
    if (registration != 0 && GetCurrentThreadId() == g_guarded_thread && registration < here) mend_chain(here);
    if (kv_host_abandoned == 0) return false;
    kv_host_abandoned = 0;
    return true;
}

void release_host_guard() {
    if (g_mender == nullptr) return;
    const auto remove = proc<RemoveVectoredFn>(GetModuleHandleA("kernel32.dll"), "RemoveVectoredExceptionHandler");
    if (remove != nullptr) remove(g_mender);
    g_mender = nullptr;
}

#elif defined(_M_IX86) || defined(__i386__)
#error "The host callback routine (call_host) is written for GCC and clang; this compiler needs a form of its own: a plain call breaks on __stdcall callbacks, and without an SEH frame an exception from one leaks."
#else
// One calling convention, and unwinding that the system knows.
HostCall call_host(void* fn, std::int32_t a, std::intptr_t b, std::int32_t c, std::intptr_t d) {
    using Fn = std::int32_t (*)(std::int32_t, std::intptr_t, std::int32_t, std::intptr_t);
    HostCall out;
    out.answer = reinterpret_cast<Fn>(fn)(a, b, c, d);
    return out;
}
bool take_abandoned_call() { return false; }
void release_host_guard() {}
#endif

// ---- processes ---------------------------------------------------------

RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms,
                             std::uint32_t* exit_code) {
    // The first word names the tool; it is started from the system directory
    // by its full path, and the line goes to it unchanged.
    char application[MAX_PATH];
    if (!system_tool(command_line, application, sizeof application)) return RunResult::start_failed;
    return start_hidden_and_wait(application, command_line, timeout_ms, exit_code);
}

bool start_system_command(const char* command_line) {
    char application[MAX_PATH];
    if (!system_tool(command_line, application, sizeof application)) return false;
    // Both handles are closed at once: the child runs on by itself.
    Child child;
    return start_hidden(application, command_line, &child);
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

namespace {

// The attribute list that hands a child exactly one inheritable handle
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): whatever else the host left
// inheritable stays with the host. Found at run time (Vista and later);
// without it (list() null) the child inherits as CreateProcess lets it.
class InheritOnly {
    using InitFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
    using UpdateFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);
    using DeleteFn = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);

public:
    explicit InheritOnly(HANDLE handle) : handle_(handle) {
        const HMODULE kernel = GetModuleHandleA("kernel32.dll");
        const auto init = proc<InitFn>(kernel, "InitializeProcThreadAttributeList");
        const auto update = proc<UpdateFn>(kernel, "UpdateProcThreadAttribute");
        delete_ = proc<DeleteFn>(kernel, "DeleteProcThreadAttributeList");
        if (init == nullptr || update == nullptr || delete_ == nullptr) return;
        SIZE_T size = 0;
        init(nullptr, 1, 0, &size);
        storage_.reset(new (std::nothrow) char[size]);
        if (!storage_) return;
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (init(list, 1, 0, &size) == 0) return;
        initialised_ = list;
        if (update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_, sizeof handle_, nullptr, nullptr) == 0) return;
        list_ = list;
    }
    ~InheritOnly() {
        if (initialised_ != nullptr) delete_(initialised_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    HANDLE handle_;
    DeleteFn delete_ = nullptr;
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST initialised_ = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity, const CaptureBound& bound,
                           CaptureEnd* end) {
    CaptureEnd ended = CaptureEnd::delivered;
    if (end == nullptr) end = &ended;
    *end = CaptureEnd::delivered;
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
    const InheritOnly inherit(write_end.get());
    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = write_end.get();
    si.StartupInfo.hStdError = write_end.get();
    si.lpAttributeList = inherit.list();
    // A job of its own, so that what the generator starts (a helper that
    // keeps the output open) ends with it at the bound. It is started
    // suspended to be in the job before it can start anything. Without the
    // job (an older system that nests none) the generator alone is ended.
    Handle job;
    *job.out() = CreateJobObjectA(nullptr, nullptr);
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_SUSPENDED | (inherit.list() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (inherit.list() == nullptr) si.StartupInfo.cb = sizeof si.StartupInfo;
    if (CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi) == 0) {
        return 0;
    }
    Child child;
    child.adopt(pi);
    const bool in_job = job.get() != nullptr && AssignProcessToJobObject(job.get(), child.process.get()) != 0;
    ResumeThread(child.thread.get());
    // Our copy of the write end must go, or the reads below never see the end.
    if (!write_end.close()) {
        if (in_job) {
            TerminateJobObject(job.get(), 1);
        } else {
            TerminateProcess(child.process.get(), 1);
        }
        return 0;
    }

    // An anonymous pipe cannot be waited on: what it holds is looked at, and
    // read only when there is something, so that the bound and the callback
    // keep their times while the generator is silent.
    const std::uint64_t started = now_ms();
    std::uint64_t next_tick = started + kCaptureTickMs;
    std::size_t length = 0;
    while (length < capacity - 1) {
        const std::uint64_t now = now_ms();
        const std::uint64_t waited = now - started;
        if (bound.timeout_ms != 0xFFFFFFFFu && waited >= bound.timeout_ms) {
            *end = CaptureEnd::timed_out;
            break;
        }
        if (now >= next_tick) {
            next_tick = now + kCaptureTickMs;
            if (bound.keep_waiting != nullptr &&
                !bound.keep_waiting(bound.context, static_cast<std::uint32_t>(waited > 0xFFFFFFFEu ? 0xFFFFFFFEu : waited))) {
                *end = CaptureEnd::cancelled;
                break;
            }
        }
        DWORD queued = 0;
        // Fails once every holder of the write end has closed it.
        if (PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &queued, nullptr) == 0) break;
        if (queued == 0) {
            Sleep(2);
            continue;
        }
        std::size_t want = capacity - 1 - length;
        if (want > 100) want = 100;
        if (want > queued) want = queued;
        DWORD got = 0;
        if (ReadFile(read_end.get(), buffer + length, static_cast<DWORD>(want), &got, nullptr) == 0) break;
        if (got == 0) break;
        length += got;
    }
    if (*end != CaptureEnd::delivered) {
        // Given up: the generator and its job end, and what it printed is not used.
        if (in_job) {
            TerminateJobObject(job.get(), 1);
        } else {
            TerminateProcess(child.process.get(), 1);
        }
        buffer[0] = '\0';
        return 0;
    }
    // Neither waited for nor asked for its exit code; the job is left to
    // what is still running in it.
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

namespace {

// A descriptor and a stream over a handle of CreateFile; on failure the
// handle is closed. From then on the descriptor owns the handle, and the
// stream the descriptor.
std::FILE* stream_over(HANDLE h, int flags, const char* stream_mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, stream_mode);
    if (file == nullptr) _close(fd);
    return file;
}

}  // namespace

// Every file is opened through CreateFile with a handle that no child
// inherits (the C runtime's fopen makes inheritable ones), and shared for
// reading and writing as fopen shares it.
std::FILE* open_file(const char* path, const char* mode) {
    const bool binary = std::strchr(mode, 'b') != nullptr;
    const bool update = std::strchr(mode, '+') != nullptr;
    const int text = binary ? 0 : _O_TEXT;
    if (mode[0] == 'w' || mode[0] == 'a') {
        const bool append = mode[0] == 'a';
        const HANDLE h = CreateFileA(path, GENERIC_WRITE | (update ? GENERIC_READ : 0),
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        char stream_mode[4] = {mode[0], update ? '+' : '\0', '\0', '\0'};
        std::strcat(stream_mode, binary ? "b" : "t");
        return stream_over(h, text | (append ? _O_APPEND : 0), stream_mode);
    }
    if (mode[0] != 'r') return nullptr;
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
    return stream_over(h, _O_RDONLY | text, binary ? "rb" : "rt");
}

void file_error_text(char* buffer, std::size_t capacity) {
    const DWORD error = GetLastError();
    const char* text = nullptr;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: text = "the folder does not exist"; break;
        case ERROR_ACCESS_DENIED: text = "access is denied"; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: text = "the file is in use by another program"; break;
        case ERROR_FILENAME_EXCED_RANGE: text = "the path is too long"; break;
        case ERROR_INVALID_NAME: text = "the path is not a valid file name"; break;
        default: break;
    }
    if (text != nullptr) {
        std::snprintf(buffer, capacity, "%s", text);
    } else {
        std::snprintf(buffer, capacity, "system error %lu", static_cast<unsigned long>(error));
    }
}

// ---- targets -----------------------------------------------------------

namespace {

// The claim is a named mutex: the name exists while a handle to it is open,
// and Windows closes the handle when the process ends. The handles are not
// inheritable, so a child never holds a claim.
//
// One board is wired to one machine, so the claim is made in the machine's
// namespace (Global\), where every session sees it: two users of a terminal
// server, a user and a service in session 0, or the users of a fast user
// switch. The same name in the session's namespace (Local\) is claimed too,
// as earlier versions of the driver claimed there. Where the machine's
// namespace is refused (a sandbox), the session's is the claim.
//
// The name holds the interface index and the address: two boards at one
// factory address behind two cards are two boards. Earlier versions named
// the address alone; such a claim, in either namespace, still keeps this
// driver away from the address on every card (an earlier version started
// after this one does not see the name with the interface).
//
// A name that exists but that this process may not open (ERROR_ACCESS_DENIED:
// made by another user, or by an elevated process) is held elsewhere, just
// as one that it may open. The machine's mutex made here lets every user of
// the machine wait on it and read its state, and nothing more: another
// user's driver gets ERROR_ACCESS_DENIED, and cannot take the name's rights
// from this one. The session's mutex keeps the default security, as the
// earlier versions made theirs.
Handle g_claim;        // the machine's name, or none
Handle g_claim_local;  // the session's name, or none
std::uint32_t g_claim_address = 0;
std::uint32_t g_claim_interface = 0;

// A discretionary ACL of one entry: Everyone (S-1-1-0) may synchronise with
// the mutex and query its state. Built in place, so that no security library
// beyond KERNEL32 is needed.
struct EveryoneMayWait {
    ACL acl;
    ACE_HEADER ace;
    ACCESS_MASK mask;
    BYTE sid[12];
};
static_assert(sizeof(EveryoneMayWait) == 28);

void init_everyone_may_wait(EveryoneMayWait* d) {
    *d = EveryoneMayWait{};
    d->acl.AclRevision = ACL_REVISION;
    d->acl.AclSize = sizeof *d;
    d->acl.AceCount = 1;
    d->ace.AceType = ACCESS_ALLOWED_ACE_TYPE;
    d->ace.AceSize = sizeof *d - sizeof d->acl;
    d->mask = SYNCHRONIZE | MUTANT_QUERY_STATE;
    // Revision 1, one sub-authority, the world authority 1, the world RID 0.
    const BYTE everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::memcpy(d->sid, everyone, sizeof everyone);
}

enum class Named { created, exists, refused };

// Creates the mutex prefix + name (sa null: the default security).
Named create_claim(const char* prefix, const char* name, SECURITY_ATTRIBUTES* sa, Handle* out) {
    char full[96];
    std::snprintf(full, sizeof full, "%s%s", prefix, name);
    const HANDLE mutex = CreateMutexA(sa, FALSE, full);
    const DWORD error = GetLastError();
    if (mutex == nullptr) return error == ERROR_ACCESS_DENIED ? Named::exists : Named::refused;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return Named::exists;
    }
    *out->out() = mutex;
    return Named::created;
}

}  // namespace

namespace {

void dotted(std::uint32_t address, char* out, std::size_t capacity) {
    std::snprintf(out, capacity, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                  static_cast<unsigned>((address >> 16) & 0xFFu), static_cast<unsigned>((address >> 8) & 0xFFu),
                  static_cast<unsigned>(address & 0xFFu));
}

// Whether a mutex of this full name exists, whoever made it.
bool mutex_exists(const char* full) {
    const HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, full);
    if (h != nullptr) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace

ClaimResult claim_target(std::uint32_t interface_index, std::uint32_t address) {
    if ((g_claim.valid() || g_claim_local.valid()) && g_claim_address == address &&
        g_claim_interface == interface_index) {
        return ClaimResult::claimed;
    }
    release_target_claim(g_claim_interface, g_claim_address);
    char ip[16];
    dotted(address, ip, sizeof ip);
    // A driver that claims by address alone (an earlier version) holds the
    // board whichever card it was reached through.
    char by_address[64];
    std::snprintf(by_address, sizeof by_address, "KestrovanARMEthernet.41825.%s", ip);
    static const char* const kNamespaces[] = {"Global\\", "Local\\"};
    for (const char* prefix : kNamespaces) {
        char full[96];
        std::snprintf(full, sizeof full, "%s%s", prefix, by_address);
        if (mutex_exists(full)) return ClaimResult::held_elsewhere;
    }
    char name[64];
    std::snprintf(name, sizeof name, "KestrovanARMEthernet.41825.if%u.%s", static_cast<unsigned>(interface_index), ip);
    EveryoneMayWait dacl;
    init_everyone_may_wait(&dacl);
    SECURITY_DESCRIPTOR sd{};
    sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    sd.Control = SE_DACL_PRESENT;
    sd.Dacl = &dacl.acl;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;

    Handle global;
    Handle local;
    const Named g = create_claim("Global\\", name, &sa, &global);
    if (g == Named::exists) return ClaimResult::held_elsewhere;
    const Named l = create_claim("Local\\", name, nullptr, &local);
    if (l == Named::exists) return ClaimResult::held_elsewhere;
    if (g == Named::refused && l == Named::refused) return ClaimResult::failed;
    *g_claim.out() = global.release();
    *g_claim_local.out() = local.release();
    g_claim_address = address;
    g_claim_interface = interface_index;
    return ClaimResult::claimed;
}

void release_target_claim(std::uint32_t interface_index, std::uint32_t address) {
    if ((!g_claim.valid() && !g_claim_local.valid()) || g_claim_address != address ||
        g_claim_interface != interface_index) {
        return;
    }
    g_claim.close();
    g_claim_local.close();
    g_claim_address = 0;
    g_claim_interface = 0;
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
