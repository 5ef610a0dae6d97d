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

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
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

std::string temporary_file(const char* prefix) {
#if defined(_WIN32)
    char folder[MAX_PATH + 1] = {};
    char name[MAX_PATH + 1] = {};
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, prefix, 0, name) == 0) return {};
    return name;
#else
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/" + prefix + "-XXXXXX";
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

bool interface_index_exists(std::uint32_t index) {
#if defined(_WIN32)
    (void)index;
    return true;
#else
    char name[IF_NAMESIZE + 1] = {};
    return if_indextoname(index, name) != nullptr;
#endif
}

std::string interface_list() {
    std::string list;
#if !defined(_WIN32)
    struct if_nameindex* all = if_nameindex();
    if (all == nullptr) return list;
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i) {
        if (!list.empty()) list += ", ";
        list += i->if_name;
        list += '=';
        list += std::to_string(i->if_index);
    }
    if_freenameindex(all);
#endif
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

}  // namespace kvflash
