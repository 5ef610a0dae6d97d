// Our own layer in place of the Windows services, on POSIX systems: BSD
// sockets, posix_spawn, mkstemp, uname, dlopen, and a built-in stand-in for the
// SNMP extension agent.
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

extern char** environ;

// The test fake builds this file a second time under another namespace to
// reach the real processes and files.
#ifndef KV_PLATFORM_NS
#define KV_PLATFORM_NS plat
#endif

namespace kv::KV_PLATFORM_NS {
using namespace kv::plat;
namespace {

int g_last_error = 0;

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint64_t monotonic_ms() { return monotonic_us() / 1000u; }

// A hidden child has standard input, output and error and nothing else: they
// go to /dev/null unless output_fd names a pipe for output and error, and
// every other descriptor is closed, whoever opened it (the host's own files
// and sockets as well as ours).
bool hidden_child_actions(posix_spawn_file_actions_t* actions, int output_fd) {
    if (posix_spawn_file_actions_init(actions) != 0) return false;
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd < 0) {
        posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(actions, output_fd, 1);
        posix_spawn_file_actions_adddup2(actions, output_fd, 2);
    }
    if (posix_spawn_file_actions_addclosefrom_np(actions, 3) != 0) {
        posix_spawn_file_actions_destroy(actions);
        return false;
    }
    return true;
}

// Waits for a child without blocking in waitpid, up to timeout_ms. True once
// it has ended and been reaped, with its wait status.
bool reap_within(pid_t pid, std::uint32_t timeout_ms, int* status, bool* wait_failed) {
    const std::uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            *wait_failed = true;
            return false;
        }
        if (monotonic_ms() >= deadline) return false;
        // Our own pause: this file is also built beside the test fake, whose
        // sleep_ms only moves a virtual clock.
        timespec pause{0, 2000000L};
        nanosleep(&pause, nullptr);
    }
}

// Ends a child that is still running and reaps it, so that none is left
// behind as a zombie.
void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

RunResult wait_child(pid_t pid, std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    int status = 0;
    bool wait_failed = false;
    if (!reap_within(pid, timeout_ms, &status, &wait_failed)) {
        if (wait_failed) return RunResult::wait_failed;
        end_child(pid);
        return RunResult::timed_out;
    }
    if (WIFEXITED(status)) {
        *exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
        return RunResult::ended;
    }
    if (WIFSIGNALED(status)) {
        *exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        return RunResult::ended;
    }
    return RunResult::exit_code_failed;
}

RunResult spawn_and_wait(const char* path, char* const argv[], bool search_path,
                         std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    posix_spawn_file_actions_t actions;
    if (!hidden_child_actions(&actions, -1)) return RunResult::start_failed;
    pid_t pid = 0;
    const int rc = search_path ? posix_spawnp(&pid, path, &actions, nullptr, argv, environ)
                               : posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return RunResult::start_failed;
    return wait_child(pid, timeout_ms, exit_code);
}

// The stand-in SNMP extension agent: both entry points, init succeeds.
int KV_SYSCALL standin_snmp_init(std::uint32_t, void** trap_event, void* view) {
    if (trap_event != nullptr) *trap_event = nullptr;
    if (view != nullptr) std::memset(view, 0, sizeof(void*) * 2);
    return 1;
}
int KV_SYSCALL standin_snmp_query(int, void*, void*, void*) { return 0; }
char g_standin_agent;

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// The claim on a board (interface and address): a socket bound to a name of
// the abstract socket namespace. The kernel lets one socket at a time hold a name there and frees
// it when the socket closes, also when the process dies, so no stale claim
// is ever left behind. The namespace belongs to the network namespace, which is
// where two sockets on port 41825 could meet.
int g_claim_fd = -1;
std::uint32_t g_claim_address = 0;
std::uint32_t g_claim_interface = 0;

}  // namespace

// The poll time-out for the rest of a wait: poll takes an int, and a negative
// one would wait for ever.
int poll_timeout_ms(std::uint64_t remaining_ms) {
    return remaining_ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(remaining_ms);
}

bool socket_layer_start() { return true; }
void socket_layer_stop() {}

Socket udp_open() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        g_last_error = errno;
        return no_socket;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

bool udp_bind_any(Socket s, std::uint16_t port) {
    const sockaddr_in a = ipv4(INADDR_ANY, port);
    if (bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        g_last_error = errno;
        return false;
    }
    return true;
}

bool interface_info(std::uint32_t index, InterfaceInfo* out) {
    *out = InterfaceInfo{};
    char name[IF_NAMESIZE] = {};
    if (index == 0 || if_indextoname(index, name) == nullptr) return false;
    std::snprintf(out->name, sizeof out->name, "%s", name);
    // The interface's first IPv4 address, from the kernel directly: one call,
    // where the list of every address (getifaddrs) is a netlink dump that
    // many drivers starting at once may see interrupted.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq request{};
        std::memcpy(request.ifr_name, name, sizeof request.ifr_name < sizeof name ? sizeof request.ifr_name : sizeof name);
        const bool got = ioctl(fd, SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET;
        const int error = errno;
        close(fd);
        if (got) {
            out->ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
            return true;
        }
        if (error == EADDRNOTAVAIL) return true;  // no IPv4 address
    }
    ifaddrs* all = nullptr;
    for (int attempt = 0; attempt < 3 && getifaddrs(&all) != 0; ++attempt) all = nullptr;
    for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || std::strcmp(i->ifa_name, name) != 0) continue;
        out->ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    if (all != nullptr) freeifaddrs(all);
    return true;
}

BindResult udp_bind_interface(Socket s, std::uint32_t interface_index, std::uint32_t, std::uint16_t port) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(interface_index, name) == nullptr) {
        g_last_error = errno;
        return BindResult::interface_refused;
    }
    // Tied to the device, the socket sends by it whatever the routing table
    // says and hears only what arrives there: a second board at the same
    // address behind another card is another socket's.
    if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
        g_last_error = errno;
        return BindResult::interface_refused;
    }
    return udp_bind_any(s, port) ? BindResult::bound : BindResult::port_refused;
}

bool udp_connect(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (address == 0) return connect(static_cast<int>(s), &none, sizeof none) == 0;
    const sockaddr_in a = ipv4(address, port);
    if (connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    g_last_error = errno;
    // Not left connected to an earlier peer.
    connect(static_cast<int>(s), &none, sizeof none);
    return false;
}

int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count) {
    const sockaddr_in a = ipv4(address, port);
    ssize_t n = sendto(static_cast<int>(s), data, static_cast<std::size_t>(count), 0,
                       reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n < 0 && errno == ECONNREFUSED) {
        // The pending error of an earlier datagram (see udp_wait_readable),
        // reported by this send instead of the send itself: send again.
        n = sendto(static_cast<int>(s), data, static_cast<std::size_t>(count), 0,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (n < 0) {
        g_last_error = errno;
        return -1;
    }
    return static_cast<int>(n);
}

namespace {

// Waking from a blocking poll costs a sleeping thread some tens of
// microseconds, about as long as a peer on a fast link (the simulated target
// on loopback) takes to answer, and an exchange waits for its answer at
// least once. So a wait first polls without sleeping, for at most
// kBriefPollNs, while such polling keeps ending waits: after
// kBriefPollMisses waits in a row that it did not end it stops, and every
// kBriefPollRetry-th wait tries it again. A slow peer (a board whose answers
// take a millisecond) then costs one brief poll in kBriefPollRetry waits,
// and a wait that silence ends (a copy's flash time, a flush) does not stop
// it for the answers that follow. The wait's own bound is unchanged: the
// brief poll counts towards its time-out.
constexpr std::int64_t kBriefPollNs = 100000;
constexpr int kBriefPollMisses = 8;
constexpr int kBriefPollRetry = 64;
int g_brief_poll_misses = 0;  // waits in a row that a brief poll did not end
int g_waits_without_brief_poll = 0;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Polls without sleeping for at most limit_ns: whether the socket showed an
// event (readable, or an error for the wait to clear).
bool brief_poll(int fd, std::int64_t limit_ns) {
    const std::int64_t start = monotonic_ns();
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) return true;
    } while (monotonic_ns() - start < limit_ns);
    return false;
}

}  // namespace

WaitResult udp_wait_readable(Socket s, std::uint32_t timeout_ms) {
    const std::uint64_t deadline = monotonic_ms() + timeout_ms;
    if (timeout_ms > 0 &&
        (g_brief_poll_misses < kBriefPollMisses || ++g_waits_without_brief_poll >= kBriefPollRetry)) {
        g_waits_without_brief_poll = 0;
        const std::int64_t limit = std::min<std::int64_t>(kBriefPollNs, std::int64_t{timeout_ms} * 1000000);
        if (brief_poll(static_cast<int>(s), limit)) {
            g_brief_poll_misses = 0;
        } else if (g_brief_poll_misses < kBriefPollMisses) {
            ++g_brief_poll_misses;
        }
    }
    for (;;) {
        pollfd p{static_cast<int>(s), POLLIN, 0};
        const std::uint64_t now = monotonic_ms();
        const int r = poll(&p, 1, poll_timeout_ms(now >= deadline ? 0 : deadline - now));
        if (r < 0) {
            if (errno == EINTR) continue;
            g_last_error = errno;
            return WaitResult::error;
        }
        if (r == 0) {
            if (monotonic_ms() < deadline) continue;  // a wait longer than one poll
            return WaitResult::timed_out;
        }
        if ((p.revents & POLLERR) != 0) {
            // A connected socket holds the ICMP "port unreachable" of an
            // earlier datagram as a pending error. It is not an answer: clear
            // it and wait on, so that a target that is not listening reads as
            // silence for the whole time-out, as it does on a socket that is
            // not connected.
            int pending = 0;
            socklen_t len = sizeof pending;
            getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &pending, &len);
            if ((p.revents & POLLIN) == 0) continue;
        }
        return (p.revents & POLLIN) != 0 ? WaitResult::readable : WaitResult::not_readable;
    }
}

namespace {
// One recvfrom with the given flags: the datagram's length, or -1 with errno
// set (EMSGSIZE for a datagram longer than capacity, which is consumed).
ssize_t receive_with(Socket s, void* buffer, int capacity, std::uint32_t* from_address, int flags) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = recvfrom(static_cast<int>(s), buffer, static_cast<std::size_t>(capacity), MSG_TRUNC | flags,
                               reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return -1;
    if (n > capacity) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from_address != nullptr) *from_address = ntohl(a.sin_addr.s_addr);
    return n;
}
}  // namespace

int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    const ssize_t n = receive_with(s, buffer, capacity, from_address, 0);
    if (n < 0) {
        g_last_error = errno;
        return -1;
    }
    return static_cast<int>(n);
}

int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    for (;;) {
        const ssize_t n = receive_with(s, buffer, capacity, from_address, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingQueued;
        // The pending error of an earlier datagram, cleared by this
        // receive (see udp_wait_readable): a datagram may wait behind it.
        if (errno == ECONNREFUSED || errno == EINTR) continue;
        g_last_error = errno;
        return -1;
    }
}

void udp_close(Socket s) { close(static_cast<int>(s)); }
int last_socket_error() { return g_last_error; }

void sleep_ms(std::uint32_t ms) {
    // A zero-length nanosleep still parks the thread for the timer slack
    // (about 50 us), once per datagram at a send delay of 0.
    if (ms == 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void sleep_us(std::uint32_t us) {
    if (us == 0) return;
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::uint64_t now_ms() { return monotonic_ms(); }

std::uint64_t now_us() { return monotonic_us(); }

// A sleep ends up to the thread's timer slack (50 us by default) and the
// scheduler's latency after it was due, which is as long as a whole pace
// between two datagrams: the pause sleeps until this long before the
// deadline and spends the rest watching the clock.
constexpr std::uint64_t kWatchedUs = 100;

void pause_until_us(std::uint64_t deadline_us) {
    for (std::uint64_t now = now_us(); now < deadline_us; now = now_us()) {
        const std::uint64_t left = deadline_us - now;
        if (left <= kWatchedUs) continue;
        const std::uint64_t asleep = left - kWatchedUs;
        timespec ts{static_cast<time_t>(asleep / 1000000u), static_cast<long>(asleep % 1000000u) * 1000L};
        nanosleep(&ts, nullptr);
    }
}

RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms,
                             std::uint32_t* exit_code) {
    // The line was composed by the driver: words separated by single blanks.
    char line[512];
    std::snprintf(line, sizeof line, "%s", command_line);
    char* argv[32] = {};
    int argc = 0;
    for (char* word = std::strtok(line, " "); word != nullptr && argc < 31; word = std::strtok(nullptr, " ")) {
        argv[argc++] = word;
    }
    if (argc == 0) return RunResult::start_failed;
    static const char* const kSystemDirs[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
    for (const char* dir : kSystemDirs) {
        char path[256];
        std::snprintf(path, sizeof path, "%s%s", dir, argv[0]);
        if (access(path, X_OK) == 0) return spawn_and_wait(path, argv, false, timeout_ms, exit_code);
    }
    return RunResult::start_failed;
}

bool start_system_command(const char* command_line) {
    char line[512];
    std::snprintf(line, sizeof line, "%s", command_line);
    char* argv[32] = {};
    int argc = 0;
    for (char* word = std::strtok(line, " "); word != nullptr && argc < 31; word = std::strtok(nullptr, " ")) {
        argv[argc++] = word;
    }
    if (argc == 0) return false;
    static const char* const kSystemDirs[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
    char path[256] = {};
    for (const char* dir : kSystemDirs) {
        std::snprintf(path, sizeof path, "%s%s", dir, argv[0]);
        if (access(path, X_OK) == 0) break;
        path[0] = '\0';
    }
    if (path[0] == '\0') return false;
    // Between fork and exec only calls that are safe in the child of a
    // process with threads: the middle child starts the tool and ends at
    // once, so that the tool is not the host's child and is reaped by the
    // system; the host waits only for the middle one.
    const pid_t middle = fork();
    if (middle < 0) return false;
    if (middle == 0) {
        const pid_t tool = fork();
        if (tool == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            close_range(3, ~0u, 0);
            execve(path, argv, environ);
            _exit(127);
        }
        _exit(tool < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunResult run_program(const char* program, const char* argument, std::uint32_t timeout_ms,
                      std::uint32_t* exit_code) {
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    return spawn_and_wait(program, argv, true, timeout_ms, exit_code);
}

std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity, const CaptureBound& bound,
                           CaptureEnd* end) {
    CaptureEnd ended = CaptureEnd::delivered;
    if (end == nullptr) end = &ended;
    *end = CaptureEnd::delivered;
    if (capacity == 0) return 0;
    buffer[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    if (!hidden_child_actions(&actions, fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    // A group of its own, so that what the command starts (a helper that
    // keeps its output open) ends with it at the bound.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command_line),
                    nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 0;
    }
    const std::uint64_t started = monotonic_ms();
    std::uint64_t next_tick = started + kCaptureTickMs;
    std::size_t length = 0;
    while (length < capacity - 1) {
        const std::uint64_t now = monotonic_ms();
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
        std::uint64_t wait = next_tick - now;
        if (bound.timeout_ms != 0xFFFFFFFFu && bound.timeout_ms - waited < wait) wait = bound.timeout_ms - waited;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        std::size_t want = capacity - 1 - length;
        if (want > 100) want = 100;
        const ssize_t n = read(fds[0], buffer + length, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    // Closed first: a generator still writing then ends on the broken pipe.
    close(fds[0]);
    if (*end != CaptureEnd::delivered) {
        // Given up: the command's group ends, and what it printed is not used.
        kill(-pid, SIGKILL);
        end_child(pid);
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';

    // Its output is closed, so it has ended or is about to. One that lingers
    // without output is ended: what it printed is all the driver reads.
    constexpr std::uint32_t kLingerMs = 1000;
    int status = 0;
    bool wait_failed = false;
    if (!reap_within(pid, kLingerMs, &status, &wait_failed)) {
        if (!wait_failed) end_child(pid);
        return length;
    }
    // The shell's own answers for a command it could not run.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

bool temp_directory(char* buffer, std::size_t capacity) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    const std::size_t n = std::strlen(dir);
    const bool slash = dir[n - 1] == '/';
    const int w = std::snprintf(buffer, capacity, "%s%s", dir, slash ? "" : "/");
    return w > 0 && static_cast<std::size_t>(w) < capacity;
}

bool temp_file_name(const char* directory, const char* prefix, char* buffer, std::size_t capacity) {
    const int w = std::snprintf(buffer, capacity, "%s%sXXXXXX", directory, prefix);
    if (w <= 0 || static_cast<std::size_t>(w) >= capacity) return false;
    const int fd = mkostemp(buffer, O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool delete_file(const char* path) { return unlink(path) == 0; }

std::FILE* open_file(const char* path, const char* mode) {
    if (mode[0] != 'r') {
        char with_cloexec[8];
        const int w = std::snprintf(with_cloexec, sizeof with_cloexec, "%se", mode);
        if (w <= 0 || static_cast<std::size_t>(w) >= sizeof with_cloexec) return nullptr;
        return std::fopen(path, with_cloexec);
    }
    // Opened without blocking, so that a FIFO without a writer cannot hold the
    // caller in open(); looked at before a byte is read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

void file_error_text(char* buffer, std::size_t capacity) {
    std::snprintf(buffer, capacity, "%s", std::strerror(errno));
}

void release_target_claim(std::uint32_t interface_index, std::uint32_t address) {
    if (g_claim_fd < 0 || g_claim_address != address || g_claim_interface != interface_index) return;
    close(g_claim_fd);
    g_claim_fd = -1;
    g_claim_address = 0;
    g_claim_interface = 0;
}

// Defined after release_target_claim: this file is also built under another
// namespace beside the test fake, where an earlier call would reach the fake's.
ClaimResult claim_target(std::uint32_t interface_index, std::uint32_t address) {
    if (g_claim_fd >= 0 && g_claim_address == address && g_claim_interface == interface_index) {
        return ClaimResult::claimed;
    }
    release_target_claim(g_claim_interface, g_claim_address);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ClaimResult::failed;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: a name in the abstract namespace, no file. The
    // index names the interface within this network namespace.
    const int n = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1,
                                "KestrovanARMEthernet/41825/if%u/%u.%u.%u.%u", static_cast<unsigned>(interface_index),
                                static_cast<unsigned>(address >> 24), static_cast<unsigned>((address >> 16) & 0xFFu),
                                static_cast<unsigned>((address >> 8) & 0xFFu), static_cast<unsigned>(address & 0xFFu));
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0) {
        const int e = errno;
        close(fd);
        return e == EADDRINUSE ? ClaimResult::held_elsewhere : ClaimResult::failed;
    }
    g_claim_fd = fd;
    g_claim_address = address;
    g_claim_interface = interface_index;
    return ClaimResult::claimed;
}

bool os_version(OsVersion* out) {
    utsname u{};
    if (uname(&u) != 0) return false;
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    out->major = major;
    out->minor = minor;
    out->build = build;
    // The system's name and release stand where Windows reports its service pack.
    const std::size_t room = sizeof out->service_pack;
    std::size_t n = std::strlen(u.sysname) < room - 1 ? std::strlen(u.sysname) : room - 1;
    std::memcpy(out->service_pack, u.sysname, n);
    if (n < room - 1) out->service_pack[n++] = ' ';
    for (const char* r = u.release; *r != '\0' && n < room - 1; ++r) out->service_pack[n++] = *r;
    out->service_pack[n] = '\0';
    return true;
}

bool interface_name(std::uint32_t index, char* buffer, std::size_t capacity) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) return false;
    const int w = std::snprintf(buffer, capacity, "%s", name);
    return w > 0 && static_cast<std::size_t>(w) < capacity;
}

bool interface_is_loopback(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name, sizeof name < sizeof request.ifr_name ? sizeof name : sizeof request.ifr_name);
    const bool loopback = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    close(fd);
    return loopback;
}

Library load_library(const char* name) {
    if (std::strcmp(name, "inetmib1.dll") == 0) return &g_standin_agent;
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(Library library, const char* name) {
    if (library == &g_standin_agent) {
        if (std::strcmp(name, "SnmpExtensionInit") == 0) return reinterpret_cast<void*>(&standin_snmp_init);
        if (std::strcmp(name, "SnmpExtensionQuery") == 0) return reinterpret_cast<void*>(&standin_snmp_query);
        return nullptr;
    }
    return dlsym(library, name);
}

void free_library(Library library) {
    if (library != nullptr && library != &g_standin_agent) dlclose(library);
}

}  // namespace kv::KV_PLATFORM_NS
