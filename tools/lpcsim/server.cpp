// The UDP server around the model: one socket on the listen address, replies
// to each datagram's source, a queue that holds delayed replies in order, and
// the flash image file kept up to date.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/ipv4.h"
#include "rng.h"

namespace lpcsim {
namespace {

// SIGINT and SIGTERM write a byte to this pipe, which the event loop waits
// on beside the socket: a signal between two waits is never lost.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close_fd();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { close_fd(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

std::string endpoint(std::uint32_t address, std::uint16_t port) {
    return kvtools::format_ipv4(address) + ":" + std::to_string(port);
}

// Whether a UDP socket is already bound to exactly this address and port
// (not the wildcard), as the kernel lists them. SO_REUSEADDR would let a
// second target bind it too, and the two would then share its datagrams.
bool address_taken(std::uint32_t address, std::uint16_t port) {
    std::FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return false;
    char line[512];
    bool taken = false;
    while (!taken && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local = 0, local_port = 0;
        if (std::sscanf(line, " %*d: %8X:%4X", &local, &local_port) == 2) {
            // The kernel prints the address as it lies in memory, in network order.
            taken = local == htonl(address) && local_port == port;
        }
    }
    std::fclose(f);
    return taken;
}

// A UDP socket bound to address:port. SO_REUSEADDR, because a driver on the
// same machine binds port 41825 on every address.
Fd open_udp(std::uint32_t address, std::uint16_t port, std::string& error) {
    if (address_taken(address, port)) {
        std::fprintf(stderr,
                     "lpcsim: warning: %s is already bound (another simulated target?); the two will not both "
                     "receive its datagrams\n",
                     endpoint(address, port).c_str());
    }
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = socket_address(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = "bind " + endpoint(address, port) + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
}

// The flash image on disk: read at start, rewritten after every change.
class FlashFile {
public:
    bool open(const std::string& path, std::vector<std::uint8_t>& flash, std::string& error) {
        fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_.valid()) {
            error = "open " + path + ": " + std::strerror(errno);
            return false;
        }
        std::size_t got = 0;
        while (got < flash.size()) {
            const ssize_t n = ::pread(fd_.get(), flash.data() + got, flash.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "read " + path + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        flash_ = &flash;
        return write_back(error);  // a new or short file gets the whole (blank) image
    }

    bool write_back(std::string& error) {
        if (flash_ == nullptr) return true;
        std::size_t put = 0;
        while (put < flash_->size()) {
            const ssize_t n = ::pwrite(fd_.get(), flash_->data() + put, flash_->size() - put, static_cast<off_t>(put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = std::string("write of the flash image: ") + std::strerror(errno);
                return false;
            }
            put += static_cast<std::size_t>(n);
        }
        return true;
    }

    static void changed(void* self) {
        std::string error;
        if (!static_cast<FlashFile*>(self)->write_back(error)) std::fprintf(stderr, "lpcsim: %s\n", error.c_str());
    }

private:
    Fd fd_;
    std::vector<std::uint8_t>* flash_ = nullptr;
};

std::string printable(const char* data, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '\r') {
            s += "\\r";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else {
            s.push_back(static_cast<char>(c));
        }
    }
    return s;
}

struct Outgoing {
    std::uint64_t due_us;  // microseconds, so that no reply leaves before its delay is over
    sockaddr_in to;
    bool stray;
    std::string bytes;
};

// A datagram received while the target is still busy with an earlier one.
struct Waiting {
    std::uint64_t arrived_us;
    sockaddr_in from;
    std::string bytes;
};

class Server {
public:
    explicit Server(const Options& options) : options_(options), target_(options.config) {}

    int run() {
        std::string error;
        if (!options_.flash_file.empty()) {
            if (!flash_file_.open(options_.flash_file, target_.flash(), error)) return fail(error);
            target_.on_flash_changed(&FlashFile::changed, &flash_file_);
            target_.reset();  // protection is read from the loaded image
        }
        socket_ = open_udp(options_.listen_address, options_.listen_port, error);
        if (!socket_.valid()) return fail(error);
        if (options_.rx_model) {
            // The kernel's arrival time of each datagram, so that the receive
            // queue is judged as the datagrams came, not as the server got
            // round to reading them.
            const int one = 1;
            ::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        }
        if (options_.config.faults.stray) {
            const std::uint32_t from =
                options_.stray_address != 0 ? options_.stray_address : options_.listen_address + 1;
            stray_socket_ = open_udp(from, kIspPort, error);
            if (!stray_socket_.valid()) return fail(error);
        }
        if (!install_signals(error)) return fail(error);
        std::printf("listening on %s\n", endpoint(options_.listen_address, options_.listen_port).c_str());
        std::fflush(stdout);
        loop();
        print_summary();
        return 0;
    }

private:
    static int fail(const std::string& error) {
        std::fprintf(stderr, "lpcsim: %s\n", error.c_str());
        return 1;
    }

    bool install_signals(std::string& error) {
        if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        stop_read_ = Fd(g_stop_pipe[0]);
        stop_write_ = Fd(g_stop_pipe[1]);
        struct sigaction sa{};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }

    std::uint64_t now_us() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
    }

    void loop() {
        const std::uint64_t idle_us = static_cast<std::uint64_t>(options_.exit_after_idle_s * 1e6);
        std::uint64_t last_input = now_us();
        for (;;) {
            // Under the receive model what already came is judged before the
            // queue moves on to the present.
            if (options_.rx_model && take_datagrams()) last_input = now_us();
            handle_waiting(now_us());
            handle_late_in(now_us());
            send_due();
            babble(now_us());
            const std::uint64_t now = now_us();
            if (idle_us != 0 && queue_.empty() && waiting_.empty() && now - last_input >= idle_us) break;
            // The next moment something is due: a reply, the next waiting
            // datagram, a late copy, a babble, the idle exit. Microseconds,
            // so that a line time below a millisecond is kept.
            std::uint64_t wake = ~std::uint64_t{0};
            if (!queue_.empty()) wake = queue_.front().due_us;
            if (!waiting_.empty()) wake = std::min(wake, busy_until_us_);
            if (!late_in_.empty()) wake = std::min(wake, late_in_.front().arrived_us);
            if (target_.faults().babble_ms != 0 && have_peer_) wake = std::min(wake, next_babble_us_);
            if (idle_us != 0) wake = std::min(wake, last_input + idle_us);
            timespec timeout{};
            if (wake != ~std::uint64_t{0}) {
                const std::uint64_t left = wake > now ? wake - now : 0;
                timeout.tv_sec = static_cast<time_t>(left / 1000000u);
                timeout.tv_nsec = static_cast<long>(left % 1000000u * 1000u);
            }
            pollfd p[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            const int ready = ::ppoll(p, 2, wake != ~std::uint64_t{0} ? &timeout : nullptr, nullptr);
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "lpcsim: poll: %s\n", std::strerror(errno));
                break;
            }
            if (ready > 0 && (p[1].revents & POLLIN) != 0) break;
            if (ready > 0 && (p[0].revents & POLLIN) != 0 && take_datagrams()) last_input = now_us();
        }
    }

    // Takes what is waiting on the socket, a bounded number at a time, so
    // that delayed replies still leave on time under load. Whether there was any.
    bool take_datagrams() {
        int taken = 0;
        while (taken < 64 && receive_one()) ++taken;
        return taken > 0;
    }

    bool receive_one() {
        char buffer[2048];
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec io{buffer, sizeof buffer};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket_.get(), &m, MSG_DONTWAIT);
        if (n < 0) return false;
        const auto count = static_cast<std::size_t>(n);
        std::uint64_t now = now_us();
        if (!options_.rx_model) {
            if (options_.trace) trace("rx", from, buffer, count, false);
            handle(buffer, count, from, now);
            return true;
        }
        now = arrival_us(m, now);
        handle_waiting(now);
        if (waiting_.empty() && busy_until_us_ <= now) {
            if (options_.trace) trace("rx", from, buffer, count, false);
            handle(buffer, count, from, now);
        } else if (waiting_.size() < options_.rx_queue) {
            if (options_.trace) trace("rx", from, buffer, count, false);
            waiting_.push_back(Waiting{now, from, std::string(buffer, count)});
        } else {
            if (options_.trace) trace("rx", from, buffer, count, false, " (lost: receive queue full)");
            ++queue_losses_;
        }
        return true;
    }

    // When the datagram arrived, on the server's clock: the kernel's time
    // stamp (a wall-clock time) moved by how long ago it was; now when there
    // is none.
    static std::uint64_t arrival_us(msghdr& m, std::uint64_t now) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            const std::int64_t ago_ns = (static_cast<std::int64_t>(wall.tv_sec) - stamp.tv_sec) * 1000000000 +
                                        (wall.tv_nsec - stamp.tv_nsec);
            const std::uint64_t ago_us = ago_ns > 0 ? static_cast<std::uint64_t>(ago_ns) / 1000u : 0u;
            return ago_us < now ? now - ago_us : 0;
        }
        return now;
    }

    // The target takes the datagram at start_us; its replies leave when it
    // has handled it (the line time, under the receive model) plus their
    // own delay.
    void handle(const char* bytes, std::size_t count, const sockaddr_in& from, std::uint64_t start_us) {
        replies_.clear();
        target_.receive(bytes, count, start_us / 1000u, replies_);
        target_.clear_lines();  // the server has no reader for them
        if (options_.trace) {
            for (const std::string& note : target_.fault_notes()) std::printf("fault %s\n", note.c_str());
        }
        target_.clear_fault_notes();
        const std::uint64_t handled = start_us + (options_.rx_model ? options_.line_time_us : 0u);
        for (Reply& r : replies_) {
            enqueue(Outgoing{handled + std::uint64_t{r.delay_ms} * 1000u + r.extra_us, from, r.stray, std::move(r.bytes)});
        }
        // A copy of what came, handled again later (a command answered twice).
        const Faults& f = target_.faults();
        if (rng_.chance(f.late_duplicate_in)) {
            const std::uint64_t due = start_us + draw_delay_us(f.late_delays_in, rng_);
            if (options_.trace) {
                std::printf("fault late-duplicate-in: handled again %llu us later\n",
                            static_cast<unsigned long long>(due - start_us));
            }
            const Waiting copy{due, from, std::string(bytes, count)};
            late_in_.insert(std::upper_bound(late_in_.begin(), late_in_.end(), copy,
                                             [](const Waiting& a, const Waiting& b) { return a.arrived_us < b.arrived_us; }),
                            copy);
        }
        last_peer_ = from;
        have_peer_ = true;
        if (options_.rx_model) {
            const std::uint64_t work = std::uint64_t{target_.last_work_ms()} * 1000u;
            busy_until_us_ = handled + work;
            busy_us_ += options_.line_time_us + work;
            work_us_ += work;
        }
        send_due();
    }

    // Hands the waiting datagrams to the target, each when it is free again,
    // up to now.
    void handle_waiting(std::uint64_t now) {
        while (!waiting_.empty() && busy_until_us_ <= now) {
            const Waiting w = std::move(waiting_.front());
            waiting_.pop_front();
            handle(w.bytes.data(), w.bytes.size(), w.from, std::max(busy_until_us_, w.arrived_us));
        }
    }

    // The model hands out replies in order of their due times but for late
    // copies: the queue is kept in order of due times, first in first out
    // among equals.
    void enqueue(Outgoing o) {
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), o.due_us,
                                         [](std::uint64_t due, const Outgoing& q) { return due < q.due_us; });
        queue_.insert(at, std::move(o));
    }

    void send_due() {
        const std::uint64_t now = now_us();
        while (!queue_.empty() && queue_.front().due_us <= now) {
            const Outgoing& o = queue_.front();
            const int fd = o.stray ? stray_socket_.get() : socket_.get();
            ::sendto(fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
            if (options_.trace) trace("tx", o.to, o.bytes.data(), o.bytes.size(), o.stray);
            if (!o.stray) last_sent_ = o.bytes;
            queue_.pop_front();
        }
    }

    // The late copies of datagrams from the host that are due.
    void handle_late_in(std::uint64_t now) {
        while (!late_in_.empty() && late_in_.front().arrived_us <= now) {
            const Waiting w = std::move(late_in_.front());
            late_in_.erase(late_in_.begin());
            if (options_.trace) trace("rx", w.from, w.bytes.data(), w.bytes.size(), false, " (late copy)");
            handle(w.bytes.data(), w.bytes.size(), w.from, w.arrived_us);
        }
    }

    // A datagram from the target's address on its own: a copy of the last
    // one sent, to the last host heard.
    void babble(std::uint64_t now) {
        const std::uint32_t every = target_.faults().babble_ms;
        if (every == 0 || !have_peer_ || now < next_babble_us_) return;
        next_babble_us_ = now + std::uint64_t{every} * 1000u;
        if (target_.quiet_at(now / 1000u)) return;  // down after a reset, or in an outage
        const std::string bytes = last_sent_.empty() ? std::string("0\r\n") : last_sent_;
        ::sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&last_peer_),
                 sizeof last_peer_);
        if (options_.trace) trace("tx", last_peer_, bytes.data(), bytes.size(), false, " (babble)");
        ++babbled_;
    }

    static void trace(const char* way, const sockaddr_in& peer, const char* data, std::size_t count, bool stray,
                      const char* note = "") {
        const std::string who = endpoint(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
        std::printf("%s %s%s%s \"%s\"\n", way, who.c_str(), stray ? " (stray)" : "", note,
                    printable(data, count).c_str());
        std::fflush(stdout);
    }

    void print_summary() {
        const Stats& s = target_.stats();
        std::printf(
            "lpcsim summary: datagrams in %llu, out %llu; bytes written %llu, read %llu; faults injected %llu; "
            "pages reprogrammed %llu\n",
            static_cast<unsigned long long>(s.datagrams_in), static_cast<unsigned long long>(s.datagrams_out),
            static_cast<unsigned long long>(s.bytes_written), static_cast<unsigned long long>(s.bytes_read),
            static_cast<unsigned long long>(s.faults_injected), static_cast<unsigned long long>(s.pages_reprogrammed));
        if (options_.rx_model) {
            std::printf("lpcsim receive queue: lost %llu; busy %llu ms, of which copies and erases %llu ms\n",
                        static_cast<unsigned long long>(queue_losses_),
                        static_cast<unsigned long long>(busy_us_ / 1000u),
                        static_cast<unsigned long long>(work_us_ / 1000u));
        }
        std::fflush(stdout);
    }

    const Options& options_;
    Target target_;
    FlashFile flash_file_;
    Fd socket_;
    Fd stray_socket_;
    Fd stop_read_;
    Fd stop_write_;
    std::deque<Outgoing> queue_;
    std::deque<Waiting> waiting_;
    std::uint64_t busy_until_us_ = 0;  // the target handles nothing before this
    std::uint64_t queue_losses_ = 0;
    std::uint64_t busy_us_ = 0;        // line times, copies and erases, summed
    std::uint64_t work_us_ = 0;        // copies and erases alone
    std::vector<Reply> replies_;
    std::vector<Waiting> late_in_;  // late copies of datagrams from the host, by due time
    Rng rng_{options_.config.seed ^ 0x6C617465ull};  // the server's own faults
    sockaddr_in last_peer_{};
    bool have_peer_ = false;
    std::string last_sent_;
    std::uint64_t next_babble_us_ = 0;
    std::uint64_t babbled_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int run_server(const Options& options) {
    Server server(options);
    return server.run();
}

}  // namespace lpcsim
