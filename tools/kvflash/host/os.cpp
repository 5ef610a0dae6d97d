#include "host/os.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "common/ipv4.h"

namespace kvflash {

namespace {
// The signal that asked kvflash to cancel (SIGINT, SIGTERM or SIGHUP), 0
// while none has come.
volatile std::sig_atomic_t g_signal = 0;

// Files to remove when a second signal ends kvflash at once: fixed buffers,
// so that the handler reads nothing that may be changing.
constexpr int kRemoveSlots = 4;
char g_remove[kRemoveSlots][300];

void say(const char* text, std::size_t size) {
#if defined(_WIN32)
    _write(2, text, static_cast<unsigned>(size));
#else
    if (write(2, text, size) < 0) {
        // Nothing more can be said (a closed terminal after SIGHUP).
    }
#endif
}

extern "C" void on_interrupt(int signal_number) {
#if defined(_WIN32)
    // The C runtime puts the default handler back before it calls this one.
    std::signal(signal_number, on_interrupt);
#endif
    if (g_signal == 0) {
        g_signal = signal_number;
        // Said at once: a wait on a silent target may last the read time-out
        // and its retries before the next step can cancel.
        static const char kCtrlC[] = "\nkvflash: cancelling at the next step; Ctrl-C again to end at once.\n";
#if !defined(_WIN32)
        static const char kTerm[] = "\nkvflash: SIGTERM: cancelling at the next step; a second signal ends at once.\n";
        static const char kHup[] = "\nkvflash: SIGHUP: cancelling at the next step; a second signal ends at once.\n";
        if (signal_number == SIGTERM) {
            say(kTerm, sizeof kTerm - 1);
            return;
        }
        if (signal_number == SIGHUP) {
            say(kHup, sizeof kHup - 1);
            return;
        }
#endif
        say(kCtrlC, sizeof kCtrlC - 1);
        return;
    }
    static const char kMessage[] =
        "\nkvflash: interrupted again: ending at once. The target may be in the middle of a command; "
        "if it does not answer, reset it into its bootloader.\n";
    say(kMessage, sizeof kMessage - 1);
    for (auto& path : g_remove) {
#if defined(_WIN32)
        if (path[0] != '\0') _unlink(path);
#else
        if (path[0] != '\0') unlink(path);
#endif
    }
    _exit(128 + signal_number);
}

#if !defined(_WIN32)
// A write to a pipe whose reader has gone then fails with EPIPE, which
// kvflash reports, instead of ending it silently. A caught signal is the
// default again in every program kvflash starts.
extern "C" void on_broken_pipe(int) {}
#endif
}  // namespace

void remove_on_interrupt(const std::string& path) {
    if (path.size() >= sizeof g_remove[0]) return;
    for (auto& slot : g_remove) {
        if (slot[0] == '\0') {
            std::memcpy(slot, path.c_str(), path.size() + 1);
            return;
        }
    }
}

void forget_on_interrupt(const std::string& path) {
    for (auto& slot : g_remove) {
        if (path == slot) slot[0] = '\0';
    }
}

namespace {
#if !defined(_WIN32)
std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}
#endif
}  // namespace

std::string temporary_file(const char* prefix) {
#if defined(_WIN32)
    char folder[MAX_PATH + 1] = {};
    char name[MAX_PATH + 1] = {};
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, prefix, 0, name) == 0) return {};
    return name;
#else
    // The process id in the name tells clean_leftovers whose file it is.
    std::string pattern = temporary_folder() + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) return {};
    close(fd);
    return buffer.data();
#endif
}

void set_environment(const char* name, const std::string& value) {
#if defined(_WIN32)
    // The driver DLL reads its settings with the C runtime's getenv.
    std::string assignment = std::string(name) + "=" + value;
    _putenv(assignment.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

bool folder_writable(const std::string& path) {
    const auto slash = path.find_last_of(
#if defined(_WIN32)
        "\\/"
#else
        "/"
#endif
    );
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
#if defined(_WIN32)
    return _access(folder.c_str(), 2) == 0;
#else
    return access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

bool file_writable(const std::string& path) {
#if defined(_WIN32)
    return _access(path.c_str(), 2) == 0;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}

void read_stdin_as_bytes() {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

bool replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

GeneratorRun run_generator(const std::string& command, std::uint32_t timeout_s) {
    GeneratorRun run;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(timeout_s);
    constexpr std::size_t kOutputLimit = 64u << 20;
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string line = "cmd.exe /c " + command;
    std::vector<char> mutable_line(line.begin(), line.end());
    mutable_line.push_back('\0');
    const BOOL ok = CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);
    if (!ok) {
        CloseHandle(read_end);
        return run;
    }
    run.started = true;
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: the end
        if (available > 0) {
            DWORD n = 0;
            if (!ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            if (run.output.size() < kOutputLimit) run.output.append(buffer, n);
            continue;
        }
        if (interrupted() || std::chrono::steady_clock::now() >= deadline) {
            run.cancelled = interrupted();
            run.timed_out = !run.cancelled;
            TerminateProcess(pi.hProcess, 1);
            break;
        }
        Sleep(10);
    }
    CloseHandle(read_end);
    WaitForSingleObject(pi.hProcess, 5000);
    DWORD code = 0;
    if (!run.timed_out && !run.cancelled && GetExitCodeProcess(pi.hProcess, &code)) run.exit_code = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
#else
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return run;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return run;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(pipe_ends[1], 1);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, 0);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    close(pipe_ends[1]);
    run.started = true;
    char buffer[4096];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (interrupted() || now >= deadline) {
            run.cancelled = interrupted();
            run.timed_out = !run.cancelled;
            kill(-pid, SIGKILL);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{pipe_ends[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready <= 0) continue;  // a signal or the wait: look at the clock again
        const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        if (run.output.size() < kOutputLimit) run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!run.timed_out && !run.cancelled) {
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (run.exit_code == 127) run.started = false;  // the shell found no such program
    }
#endif
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

std::string udp_port_conflict(std::uint32_t target_ip) {
#if defined(_WIN32)
    (void)target_ip;
    return {};
#else
    constexpr unsigned kPort = 41825;
    struct Holder {
        std::string local;
        std::string remote;
        std::string inode;
    };
    std::vector<Holder> holders;
    // The address the target's answers come to: this host's source address
    // toward it.
    std::uint32_t answers_to = 0;
    {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(target_ip);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&from), &size) == 0) {
            answers_to = ntohl(from.sin_addr.s_addr);
        }
        if (probe >= 0) close(probe);
    }
    // /proc/net/udp writes an IPv4 address as the hexadecimal of its 32-bit
    // value in this host's byte order.
    const auto v4_text = [](const std::string& hex) -> std::uint32_t {
        const std::uint32_t raw = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        std::uint8_t b[4];
        std::memcpy(b, &raw, 4);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        const bool v6 = std::strstr(table, "udp6") != nullptr;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.find(':');
            const auto rcolon = remote.find(':');
            if (colon == std::string::npos || rcolon == std::string::npos) continue;
            if (std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16) != kPort) continue;
            std::string local_host = local.substr(0, colon);
            std::string remote_host = remote.substr(0, rcolon);
            const unsigned long remote_port = std::strtoul(remote.substr(rcolon + 1).c_str(), nullptr, 16);
            // IPv6: the wildcard, or an IPv4-mapped address in its last word.
            bool local_any;
            bool remote_none;
            std::uint32_t local_v4 = 0;
            std::uint32_t remote_v4 = 0;
            if (v6) {
                const bool lmapped = local_host.size() == 32 && local_host.compare(0, 24, "0000000000000000FFFF0000") == 0;
                const bool rmapped = remote_host.size() == 32 && remote_host.compare(0, 24, "0000000000000000FFFF0000") == 0;
                local_any = local_host == std::string(32, '0');
                remote_none = remote_host == std::string(32, '0') && remote_port == 0;
                if (lmapped) local_v4 = v4_text(local_host.substr(24));
                if (rmapped) remote_v4 = v4_text(remote_host.substr(24));
                if (!local_any && !lmapped) continue;  // an IPv6 address of its own: never the target's answers
            } else {
                local_v4 = v4_text(local_host);
                remote_v4 = v4_text(remote_host);
                local_any = local_v4 == 0;
                remote_none = remote_v4 == 0 && remote_port == 0;
            }
            // Unconnected, it gets what arrives for its address: the answers
            // when it is bound to every address or to the one the target
            // answers to, not when it is another simulated target's own.
            const bool unconnected_elsewhere =
                remote_none && local_v4 != target_ip && (local_any || local_v4 == answers_to);
            const bool same_target = !remote_none && remote_v4 == target_ip;
            if (!unconnected_elsewhere && !same_target) continue;
            holders.push_back({local_any ? std::string("*") : kvtools::format_ipv4(local_v4),
                               remote_none ? std::string() : kvtools::format_ipv4(remote_v4), inode});
        }
    }
    if (holders.empty()) return {};
    const Holder& h = holders.front();
    // Its process, where this user may look at the process's files.
    std::string owner;
    if (DIR* procs = opendir("/proc")) {
        const std::string wanted = "socket:[" + h.inode + "]";
        while (dirent* e = readdir(procs)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || !owner.empty()) continue;
            const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
            DIR* fds = opendir(fd_dir.c_str());
            if (fds == nullptr) continue;
            while (dirent* f = readdir(fds)) {
                char link[128] = {};
                const std::string fd_path = fd_dir + "/" + f->d_name;
                const ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
                if (n > 0 && wanted == link) {
                    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                    std::string name;
                    std::getline(comm, name);
                    owner = "process " + std::string(e->d_name) + " (" + name + ")";
                    break;
                }
            }
            closedir(fds);
        }
        closedir(procs);
    }
    std::string text = (owner.empty() ? std::string("another process (not one of yours, or not visible)") : owner) +
                       " holds UDP port 41825 (" + (h.local == "*" ? std::string("on every address") : "on " + h.local) +
                       (h.remote.empty() ? std::string(", not connected") : ", connected to " + h.remote) + ")";
    text += h.remote.empty() ? ", so it would receive answers meant for kvflash"
                             : ", the same target, so the two would take each other's answers";
    return text;
#endif
}

std::string program_directory() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::string p(path, n);
    const auto slash = p.find_last_of("\\/");
#else
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    const auto slash = p.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

bool stdout_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    winsize ws{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    return 80;
}

std::uint32_t interface_index_of(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return 0;
#else
    return if_nametoindex(name.c_str());
#endif
}

namespace {

// An IPv4 socket address's address, dotted (its bytes are in network order).
std::string dotted(const sockaddr* sa) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::vector<HostInterface> host_interfaces() {
    std::vector<HostInterface> all;
#if defined(_WIN32)
    // The IP helper, found at run time.
    using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
    static const HMODULE iphlpapi = LoadLibraryA("iphlpapi.dll");
    GetAdaptersAddressesFn get = nullptr;
    if (iphlpapi != nullptr) {
        const FARPROC f = GetProcAddress(iphlpapi, "GetAdaptersAddresses");
        static_assert(sizeof get == sizeof f);
        std::memcpy(&get, &f, sizeof get);
    }
    if (get == nullptr) return all;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = get(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return all;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        HostInterface i;
        i.index = a->IfIndex;
        char name[256] = {};
        if (a->FriendlyName != nullptr) {
            WideCharToMultiByte(CP_ACP, 0, a->FriendlyName, -1, name, sizeof name - 1, nullptr, nullptr);
        }
        i.name = name;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            i.ipv4.push_back(dotted(sa));
        }
        all.push_back(std::move(i));
    }
#else
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return all;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) all.push_back({n->if_index, n->if_name, {}});
    if_freenameindex(names);
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) == 0) {
        for (const ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            for (HostInterface& i : all) {
                if (i.name != a->ifa_name) continue;
                i.ipv4.push_back(dotted(a->ifa_addr));
            }
        }
        freeifaddrs(addresses);
    }
#endif
    return all;
}

bool interface_index_exists(std::uint32_t index) {
    const std::vector<HostInterface> all = host_interfaces();
#if defined(_WIN32)
    if (all.empty()) return true;  // the system cannot tell
#endif
    return std::any_of(all.begin(), all.end(), [&](const HostInterface& i) { return i.index == index; });
}

std::string interface_list() {
    std::string list;
    for (const HostInterface& i : host_interfaces()) {
        if (!list.empty()) list += ", ";
#if defined(_WIN32)
        // Windows names an interface by its index only.
        list += std::to_string(i.index);
        if (!i.name.empty()) list += " \"" + i.name + "\"";
#else
        list += i.name + "=" + std::to_string(i.index);
#endif
        std::string addresses;
        for (const std::string& a : i.ipv4) addresses += (addresses.empty() ? "" : " ") + a;
        list += " (" + (addresses.empty() ? std::string("no IPv4 address") : addresses) + ")";
    }
    return list;
}

void sleep_ms(std::uint32_t ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
#endif
}

void install_interrupt_handler() {
    std::signal(SIGINT, on_interrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, on_interrupt);
    // A closed terminal or ssh session: cancelled as SIGTERM is.
    std::signal(SIGHUP, on_interrupt);
    std::signal(SIGPIPE, on_broken_pipe);
#endif
}

bool interrupted() { return g_signal != 0; }

int interrupt_signal() { return g_signal != 0 ? static_cast<int>(g_signal) : SIGINT; }

int cancelled_exit_code() { return 128 + interrupt_signal(); }

bool is_cancelled_exit_code(int code) {
#if defined(_WIN32)
    return code == 128 + SIGINT;
#else
    return code == 128 + SIGINT || code == 128 + SIGTERM || code == 128 + SIGHUP;
#endif
}

std::string interrupt_cause() {
#if !defined(_WIN32)
    if (interrupt_signal() == SIGTERM) return "SIGTERM";
    if (interrupt_signal() == SIGHUP) return "SIGHUP";
#endif
    return "Ctrl-C";
}


// ---- The watchdog of driver calls ----

namespace {
#if defined(_WIN32)
CRITICAL_SECTION g_call_lock;
INIT_ONCE g_call_lock_once = INIT_ONCE_STATIC_INIT;
BOOL CALLBACK init_call_lock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_call_lock);
    return TRUE;
}
void lock_calls() {
    InitOnceExecuteOnce(&g_call_lock_once, init_call_lock, nullptr, nullptr);
    EnterCriticalSection(&g_call_lock);
}
void unlock_calls() { LeaveCriticalSection(&g_call_lock); }
#else
pthread_mutex_t g_call_lock = PTHREAD_MUTEX_INITIALIZER;
void lock_calls() { pthread_mutex_lock(&g_call_lock); }
void unlock_calls() { pthread_mutex_unlock(&g_call_lock); }
#endif
// Guarded by the lock: how deep in driver calls the main thread is, and the
// action. The action is a pointer that is never freed, so that the
// watchdog never sees one destroyed at the end of the process.
int g_call_depth = 0;
std::function<int()>* g_abandon = nullptr;
bool g_watchdog_started = false;

void remove_noted_files() {
    for (auto& path : g_remove) {
#if defined(_WIN32)
        if (path[0] != '\0') _unlink(path);
#else
        if (path[0] != '\0') unlink(path);
#endif
    }
}

// Looks at the signal flag every 50 ms. Once a signal has come, and the main
// thread is inside a driver call kAbandonAfterMs later, it ends the process;
// while the main thread is outside one (it then reaches its own cancel
// soon), it lets it be.
void watch() {
    std::uint32_t waited = 0;
    for (;;) {
        sleep_ms(50);
        if (g_signal == 0) continue;
        waited += 50;
        if (waited < kAbandonAfterMs) continue;
        lock_calls();
        if (g_call_depth == 0) {
            unlock_calls();
            continue;
        }
        // The lock stays taken: the main thread cannot leave the call and
        // write what this thread writes.
        const int code = g_abandon != nullptr && *g_abandon ? (*g_abandon)() : 128 + static_cast<int>(g_signal);
        std::fflush(stdout);
        std::fflush(stderr);
        remove_noted_files();
        forget_neighbour_note();
        _exit(code);
    }
}

#if defined(_WIN32)
DWORD WINAPI watch_thread(LPVOID) {
    watch();
    return 0;
}
#else
void* watch_thread(void*) {
    watch();
    return nullptr;
}
#endif

void start_watchdog() {
    if (g_watchdog_started) return;
    g_watchdog_started = true;
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
#else
    // The signals stay with the main thread: its waits see EINTR as before.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watch_thread, nullptr) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}
}  // namespace

DriverCallScope::DriverCallScope() {
    lock_calls();
    start_watchdog();
    ++g_call_depth;
    unlock_calls();
}

DriverCallScope::~DriverCallScope() {
    lock_calls();
    --g_call_depth;
    unlock_calls();
}

void set_abandon_action(std::function<int()> action) {
    lock_calls();
    if (g_abandon == nullptr) g_abandon = new std::function<int()>;
    *g_abandon = std::move(action);
    unlock_calls();
}

// ---- The driver's neighbour entry ----

namespace {
#if !defined(_WIN32)
// The note of this process: fixed, so that the watchdog reads nothing that
// may be changing.
char g_note_path[300];

std::string note_prefix() { return temporary_folder() + "/kvflash-neigh-"; }

std::string mac_text(const std::uint8_t m[6]) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

std::string ip_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// Runs argv (no shell) and returns what it wrote on standard output; empty
// when it cannot be run.
std::string run_captured(const std::vector<std::string>& argv) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return {};
    }
    if (pid == 0) {
        dup2(ends[1], 1);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 2);
        }
        close(ends[0]);
        close(ends[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 65536) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

bool is_loopback(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    const bool loopback = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    close(fd);
    return loopback;
}

// "192.168.0.100 lladdr 00:1a:f1:01:02:03 PERMANENT" for the target on that
// interface, when the table holds that entry.
bool permanent_entry(const std::string& ip, const std::string& mac, const std::string& device) {
    const std::string out = run_captured({"ip", "-4", "neigh", "show", ip, "dev", device});
    return out.find("lladdr " + mac) != std::string::npos && out.find("PERMANENT") != std::string::npos;
}

void delete_entry(const std::string& ip, const std::string& mac, const std::string& device) {
    if (permanent_entry(ip, mac, device)) run_captured({"ip", "-4", "neigh", "del", ip, "dev", device});
}
#endif
}  // namespace

void note_neighbour_entry(const NeighbourNote& note) {
#if defined(_WIN32)
    // The driver's unload starts the delete even when the process is ended.
    (void)note;
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(note.interface_index, name) == nullptr || is_loopback(name)) return;
    const std::string ip = ip_text(note.ip);
    const std::string mac = mac_text(note.mac);
    // An entry that was there before is the user's: it stays.
    const bool there = permanent_entry(ip, mac, name);
    const std::string path = note_prefix() + std::to_string(getpid());
    std::ofstream out(path, std::ios::trunc);
    out << ip << ' ' << mac << ' ' << name << ' ' << (there ? "kept" : "made") << '\n';
    out.close();
    if (!out || path.size() >= sizeof g_note_path) {
        std::remove(path.c_str());
        return;
    }
    std::memcpy(g_note_path, path.c_str(), path.size() + 1);
#endif
}

void forget_neighbour_note() {
#if !defined(_WIN32)
    if (g_note_path[0] != '\0') unlink(g_note_path);
    g_note_path[0] = '\0';
#endif
}

void remove_neighbour_entry(const NeighbourNote& note) {
#if defined(_WIN32)
    (void)note;
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(note.interface_index, name) == nullptr || is_loopback(name)) return;
    // The note says whether the entry was there before.
    std::ifstream in(g_note_path);
    std::string ip, mac, device, whose;
    in >> ip >> mac >> device >> whose;
    if (whose == "kept") return;
    delete_entry(ip_text(note.ip), mac_text(note.mac), name);
#endif
}

std::string clean_leftovers() {
#if defined(_WIN32)
    return {};
#else
    const std::string folder = temporary_folder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return {};
    int logs = 0;
    std::vector<std::string> entries;
    const auto dead = [](const std::string& digits) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        return pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    };
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
        // kvflash-log-<pid>-XXXXXX and kvflash-<pid>-XXXXXX: a debug log or an
        // input kept for the driver.
        for (const char* prefix : {"kvflash-log-", "kvflash-"}) {
            if (!name.starts_with(prefix)) continue;
            const std::string rest = name.substr(std::strlen(prefix));
            const auto dash = rest.find('-');
            if (dash == std::string::npos || rest.size() - dash != 7 || !dead(rest.substr(0, dash))) break;
            if (unlink(path.c_str()) == 0 && std::strcmp(prefix, "kvflash-log-") == 0) ++logs;
            break;
        }
        if (name.starts_with("kvflash-neigh-") && dead(name.substr(14))) {
            std::ifstream in(path);
            std::string ip, mac, device, whose;
            in >> ip >> mac >> device >> whose;
            if (whose == "made" && permanent_entry(ip, mac, device)) {
                run_captured({"ip", "-4", "neigh", "del", ip, "dev", device});
                entries.push_back(ip + " (" + mac + ") on " + device);
            }
            unlink(path.c_str());
        }
    }
    closedir(dir);
    std::string said;
    if (logs > 0) said = std::to_string(logs) + (logs == 1 ? " temporary debug log" : " temporary debug logs");
    for (const std::string& entry : entries) {
        said += (said.empty() ? "" : ", ") + std::string("the neighbour entry of ") + entry;
    }
    return said;
#endif
}


bool interface_is_loopback(std::uint32_t interface_index) {
#if defined(_WIN32)
    (void)interface_index;
    return false;
#else
    char name[IF_NAMESIZE + 1] = {};
    return if_indextoname(interface_index, name) != nullptr && is_loopback(name);
#endif
}

bool route_exists(std::uint32_t ip) {
#if defined(_WIN32)
    (void)ip;
    return true;
#else
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41825);
    to.sin_addr.s_addr = htonl(ip);
    const bool unreachable = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ENETUNREACH;
    close(fd);
    return !unreachable;
#endif
}

std::string neighbour_mac(std::uint32_t ip, std::uint32_t interface_index, bool* permanent) {
    if (permanent != nullptr) *permanent = false;
#if defined(_WIN32)
    (void)ip;
    (void)interface_index;
    return {};
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(interface_index, name) == nullptr || is_loopback(name)) return {};
    const std::string out = run_captured({"ip", "-4", "neigh", "show", ip_text(ip), "dev", name});
    const auto at = out.find("lladdr ");
    if (at == std::string::npos) return {};
    if (permanent != nullptr) *permanent = out.find("PERMANENT") != std::string::npos;
    return out.substr(at + 7, 17);
#endif
}

}  // namespace kvflash
