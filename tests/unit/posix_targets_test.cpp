// The POSIX platform's part in "one driver per target", on the real kernel:
// sockets on one port, each connected to its own peer, hear that peer only,
// and a target claim keeps another process away until it is given up or its
// holder ends. (Runs inside the test's own network namespace, like every
// test here; a port apart from 41825 keeps it clear of the integration tests.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace kv::real {
using namespace kv::plat;
Socket udp_open();
bool udp_bind_any(Socket s, std::uint16_t port);
bool udp_connect(Socket s, std::uint32_t address, std::uint16_t port);
WaitResult udp_wait_readable(Socket s, std::uint32_t timeout_ms);
int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address);
int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address);
int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count);
void udp_close(Socket s);
ClaimResult claim_target(std::uint32_t interface_index, std::uint32_t address);
void release_target_claim(std::uint32_t interface_index, std::uint32_t address);
bool interface_info(std::uint32_t index, InterfaceInfo* out);
BindResult udp_bind_interface(Socket s, std::uint32_t interface_index, std::uint32_t address, std::uint16_t port);
}  // namespace kv::real

namespace {

namespace real = kv::real;
using kv::plat::ClaimResult;

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::uint16_t kPort = 41879;

// A peer on 127.0.0.1 with a port of its own.
struct Peer {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    Peer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(fd); }
    void send(const char* text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(kLoopback);
        sendto(fd, text, std::char_traits<char>::length(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

std::string drain(kv::plat::Socket s) {
    std::string got;
    char buffer[64];
    while (real::udp_wait_readable(s, 100) == kv::plat::WaitResult::readable) {
        const int n = real::udp_receive_from(s, buffer, sizeof buffer, nullptr);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(PosixTargets, ConnectedSocketsOnOnePortHearTheirOwnPeer) {
    Peer one;
    Peer two;
    const auto a = real::udp_open();
    const auto b = real::udp_open();
    ASSERT_TRUE(real::udp_bind_any(a, kPort) && real::udp_bind_any(b, kPort));
    ASSERT_TRUE(real::udp_connect(a, kLoopback, one.port));
    ASSERT_TRUE(real::udp_connect(b, kLoopback, two.port));
    one.send("1");
    two.send("2");
    one.send("1");
    EXPECT_EQ(drain(a), "11");
    EXPECT_EQ(drain(b), "2");

    // Both connected to one peer: the kernel hands each datagram to one of
    // them, by its own order, not to the one that spoke last. This is why a
    // second driver on a target must be kept away before it connects.
    ASSERT_TRUE(real::udp_connect(b, kLoopback, one.port));
    for (int i = 0; i < 4; ++i) one.send("s");
    const std::string to_a = drain(a);
    const std::string to_b = drain(b);
    EXPECT_EQ(to_a.size() + to_b.size(), 4u);
    std::printf("both connected to one peer: the first socket got %zu, the second %zu of 4\n", to_a.size(),
                to_b.size());

    // Dissolved, a socket takes every peer's datagrams again.
    ASSERT_TRUE(real::udp_connect(a, 0, 0));
    ASSERT_TRUE(real::udp_connect(b, kLoopback, two.port));
    one.send("u");
    EXPECT_EQ(drain(a), "u");
    real::udp_close(a);
    real::udp_close(b);
}

// A datagram already waiting is taken without a wait; none waiting, too
// long for the buffer (consumed), or behind the "port unreachable" of an
// earlier datagram, each as the channel needs it.
TEST(PosixTargets, AQueuedDatagramIsTakenWithoutAWait) {
    const auto s = real::udp_open();
    ASSERT_TRUE(real::udp_bind_any(s, kPort));
    char buffer[8];
    std::uint32_t from = 0;
    std::uint16_t gone_port = 0;
    {
        const Peer peer;
        ASSERT_TRUE(real::udp_connect(s, kLoopback, peer.port));
        EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), kv::plat::kNothingQueued);
        peer.send("ab");
        EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), 2);
        EXPECT_EQ(from, kLoopback);
        EXPECT_EQ(std::string(buffer, 2), "ab");
        peer.send("0123456789");
        EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), -1);
        EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), kv::plat::kNothingQueued);
        gone_port = peer.port;
    }
    // The peer has gone: what is sent to it comes back as a pending error,
    // and a new peer on its port answers behind it.
    EXPECT_EQ(real::udp_send_to(s, kLoopback, gone_port, "x", 1), 1);
    Peer again;
    close(again.fd);
    again.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(gone_port);
    ASSERT_EQ(bind(again.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    again.send("cd");
    EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), 2);
    EXPECT_EQ(real::udp_receive_queued(s, buffer, sizeof buffer, &from), kv::plat::kNothingQueued);
    real::udp_close(s);
}

// The brief poll before a wait sleeps keeps the wait's bound: silence still
// times out when the time-out is over, not before, over many waits (with the
// brief poll on and, once it has missed, off), and a datagram that comes
// while it polls ends the wait.
TEST(PosixTargets, AWaitKeepsItsBoundWithTheBriefPoll) {
    const auto s = real::udp_open();
    ASSERT_TRUE(real::udp_bind_any(s, kPort));
    const Peer peer;
    ASSERT_TRUE(real::udp_connect(s, kLoopback, peer.port));
    for (int i = 0; i < 20; ++i) {
        timespec t0{};
        timespec t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(real::udp_wait_readable(s, 2), kv::plat::WaitResult::timed_out);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
        EXPECT_GE(ms, 1.0);
        EXPECT_LT(ms, 500.0);
    }
    peer.send("ab");
    EXPECT_EQ(real::udp_wait_readable(s, 2000), kv::plat::WaitResult::readable);
    char buffer[8];
    EXPECT_EQ(real::udp_receive_from(s, buffer, sizeof buffer, nullptr), 2);
    real::udp_close(s);
}

constexpr std::uint32_t kFirst = 0x7F000063u;
constexpr std::uint32_t kSecond = 0x7F000064u;

// Two cards, by index: the test's namespace need not have a second one,
// since the claim names the index only.
constexpr std::uint32_t kCardA = 1;
constexpr std::uint32_t kCardB = 2;

// What another process gets for the claim on a board: 1 claimed, 2 held
// elsewhere, 3 failed. The child first drops its copy of this process's
// claim, which leaves the claim itself with this process.
int claim_elsewhere(std::uint32_t card, std::uint32_t address) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::uint32_t c : {kCardA, kCardB}) {
            real::release_target_claim(c, kFirst);
            real::release_target_claim(c, kSecond);
        }
        _exit(static_cast<int>(real::claim_target(card, address)) + 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixTargets, ClaimKeepsAnotherProcessAway) {
    static_assert(static_cast<int>(ClaimResult::claimed) == 0 && static_cast<int>(ClaimResult::held_elsewhere) == 1);
    EXPECT_EQ(claim_elsewhere(kCardA, kFirst), 1) << "free; freed again when that process ended";
    ASSERT_EQ(real::claim_target(kCardA, kFirst), ClaimResult::claimed);
    EXPECT_EQ(real::claim_target(kCardA, kFirst), ClaimResult::claimed);
    EXPECT_EQ(claim_elsewhere(kCardA, kFirst), 2);
    // The same address behind another card is another board.
    EXPECT_EQ(claim_elsewhere(kCardB, kFirst), 1);
    real::release_target_claim(kCardA, kSecond);  // not the one held
    real::release_target_claim(kCardB, kFirst);   // nor this
    EXPECT_EQ(claim_elsewhere(kCardA, kFirst), 2);
    real::release_target_claim(kCardA, kFirst);
    EXPECT_EQ(claim_elsewhere(kCardA, kFirst), 1);

    // A claim on another board gives up the first.
    ASSERT_EQ(real::claim_target(kCardA, kFirst), ClaimResult::claimed);
    ASSERT_EQ(real::claim_target(kCardB, kFirst), ClaimResult::claimed);
    EXPECT_EQ(claim_elsewhere(kCardA, kFirst), 1);
    EXPECT_EQ(claim_elsewhere(kCardB, kFirst), 2);
    real::release_target_claim(kCardB, kFirst);
}

// The loopback, as the system names it, and an index that names nothing; a
// socket tied to the loopback hears a peer there.
TEST(PosixTargets, SocketBoundToTheLoopbackInterface) {
    kv::plat::InterfaceInfo lo;
    ASSERT_TRUE(real::interface_info(1, &lo));
    EXPECT_STREQ(lo.name, "lo");
    EXPECT_EQ(lo.ipv4, kLoopback);
    kv::plat::InterfaceInfo none;
    EXPECT_FALSE(real::interface_info(0, &none));
    EXPECT_FALSE(real::interface_info(0x7FFFFFF0u, &none));

    Peer peer;
    const auto s = real::udp_open();
    ASSERT_EQ(real::udp_bind_interface(s, 1, lo.ipv4, kPort), kv::plat::BindResult::bound);
    const auto nowhere = real::udp_open();
    EXPECT_EQ(real::udp_bind_interface(nowhere, 0x7FFFFFF0u, 0, kPort), kv::plat::BindResult::interface_refused);
    real::udp_close(nowhere);
    peer.send("here");
    EXPECT_EQ(drain(s), "here");
    real::udp_close(s);
}

}  // namespace
