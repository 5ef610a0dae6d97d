// The UDP channel, the neighbour registration and the time-outs, on the fake
// platform: every wait costs virtual time only.
#include "link/channel.h"
#include "link/neighbour.h"
#include "test_support.h"

namespace {

using kv::fake::ip;
using kvtest::kTargetIp;
using kvtest::kTargetMac;

class LinkTest : public kvtest::DriverTest {
protected:
    // A channel open towards the registered target, as after a connect.
    void open_towards_target() {
        ASSERT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
        ASSERT_EQ(kv::open_channel(), 1);
    }
    int receive(char* buffer, int capacity) { return kv::receive_datagram(buffer, capacity, false); }
};

// The long time-out is set (with its floor) and logged, as hosts expect to
// see it, but no read waits with it: every read waits the short one.
TEST_F(LinkTest, TimeoutsHaveLowerLimitsAndReadsWaitTheShortOne) {
    struct Case {
        unsigned short_s, long_s, short_ms, long_ms;
    };
    open_towards_target();
    for (const Case c : {Case{2, 10, 4000, 15000}, Case{5, 20, 5000, 20000}, Case{0, 0, 4000, 15000}}) {
        SCOPED_TRACE(c.short_s);
        std::remove(path("driver.log").c_str());
        enable_log();
        _kv_set_timeouts(c.short_s, c.long_s);
        EXPECT_EQ(kv::state().channel.short_timeout_ms, c.short_ms);
        EXPECT_EQ(kv::state().channel.read_timeout_ms, c.short_ms);
        EXPECT_EQ(kv::state().channel.long_timeout_ms, c.long_ms);
        EXPECT_EQ(log_text(), "debug> Short timeouts set to " + std::to_string(c.short_ms) +
                                  " milliseconds\ndebug> timeouts set to short\ndebug> Long timeouts set to " +
                                  std::to_string(c.long_ms) + " milliseconds\n");
        char buffer[100];
        const auto start = kv::fake::clock_ms();
        EXPECT_EQ(receive(buffer, sizeof buffer), 0);
        EXPECT_EQ(kv::fake::clock_ms() - start, c.short_ms);
    }
}

TEST_F(LinkTest, DefaultTimeoutsAreLogged) {
    enable_log();
    _kv_set_timeouts(9, 99);
    _kv_set_default_timeouts();
    EXPECT_EQ(kv::state().channel.read_timeout_ms, 4000u);
    EXPECT_EQ(kv::state().channel.long_timeout_ms, 60000u);
    EXPECT_NE(log_text().find("debug> Short timeouts set to 4000 milliseconds\n"
                              "debug> timeouts set to short\n"
                              "debug> Long timeouts set to 60000 milliseconds\n"),
              std::string::npos)
        << log_text();
}

TEST_F(LinkTest, NothingIsSentOrReadBeforeATargetIsRegistered) {
    enable_log();
    ASSERT_EQ(kv::open_channel(), 1);
    const std::string before = log_text();
    char buffer[100];
    EXPECT_EQ(kv::send_datagram("?\r\n", 3), 0);
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    EXPECT_TRUE(kv::fake::sent().empty());
    EXPECT_EQ(log_text(), before);
}

TEST_F(LinkTest, ReadWaitsTheShortTimeoutAndLogsIt) {
    open_towards_target();
    enable_log();
    char buffer[100];
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(kv::fake::clock_ms() - start, 4000u);
    EXPECT_EQ(log_text(), "debug> Read - timeout, read 0 bytes\n");
}

TEST_F(LinkTest, DatagramsFromAnotherHostAreNotTheAnswer) {
    open_towards_target();
    kv::fake::inject(ip(192, 168, 0, 99), "0\r\n", 10);
    kv::fake::inject(kTargetIp, "1\r\n", 1000);
    char buffer[100];
    ASSERT_EQ(receive(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "1\r\n");
    // A stray alone uses up the time-out, not more.
    kv::fake::inject(ip(10, 0, 0, 1), "0\r\n", 3000);
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(kv::fake::clock_ms() - start, 4000u);
}

TEST_F(LinkTest, DatagramLongerThanCapacityFailsTheRead) {
    open_towards_target();
    enable_log();
    kv::fake::inject(kTargetIp, std::string(101, 'x'));
    char buffer[100];
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    EXPECT_NE(log_text().find("debug> Read - recvfrom error. WSAGetLastError = "), std::string::npos);
}

TEST_F(LinkTest, WaitFailuresAreLogged) {
    open_towards_target();
    enable_log();
    char buffer[100];
    kv::fake::switches().wait_error = true;
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    kv::fake::switches().wait_error = false;
    kv::fake::switches().wait_not_readable = true;
    EXPECT_EQ(receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(log_text(),
              "debug> Read - socket error\n"
              "debug> Read - not enough or too many bytes read\n"
              "debug> wanted up to 100 bytes, read 0 bytes\n");
}

TEST_F(LinkTest, SendFailuresAreLogged) {
    open_towards_target();
    enable_log();
    kv::fake::switches().send_short = true;
    EXPECT_EQ(kv::send_datagram("OK\r\n", 4), 0);
    kv::fake::switches().send_short = false;
    kv::fake::switches().sends_before_failure = 0;
    EXPECT_EQ(kv::send_datagram("OK\r\n", 4), 0);
    EXPECT_EQ(log_text(),
              "debug> Write - not enough or too many bytes written\n"
              "debug> wanted to write 4 bytes, written 3 bytes\n"
              "tx> OK\\d\n"
              "debug> Write - socket error\n");
}

TEST_F(LinkTest, FlushDropsStaleDatagrams) {
    open_towards_target();
    enable_log();
    for (const char* d : {"a\r\n", "b\r\n", "c\r\n"}) kv::fake::inject(kTargetIp, d);
    const auto start = kv::fake::clock_ms();
    kv::flush_receive();
    EXPECT_EQ(kv::fake::clock_ms() - start, 50u);
    EXPECT_EQ(kv::state().channel.read_timeout_ms, 4000u);
    EXPECT_EQ(log_text(),
              "debug> Starting receive flush...\n"
              "rx> a\\d\\a\n"
              "rx> b\\d\\a\n"
              "rx> c\\d\\a\n"
              "debug> Read - timeout, read 0 bytes\n"
              "debug> End of receive flush\n");
}

TEST_F(LinkTest, OpenChannelFailuresAreRetriedFromTheStart) {
    kv::fake::switches().socket_layer_fails = true;
    EXPECT_EQ(kv::open_channel(), 0);
    EXPECT_FALSE(kv::state().channel.socket_layer_started);
    kv::fake::switches().socket_layer_fails = false;
    kv::fake::switches().socket_create_fails = true;
    EXPECT_EQ(kv::open_channel(), 0);
    EXPECT_TRUE(kv::state().channel.socket_layer_started);
    kv::fake::switches().socket_create_fails = false;
    kv::fake::switches().bind_fails = true;  // not an error
    EXPECT_EQ(kv::open_channel(), 1);
    EXPECT_EQ(kv::open_channel(), 1);
    EXPECT_EQ(kv::fake::counters().socket_layer_starts, 3);
    EXPECT_EQ(kv::fake::counters().sockets_opened, 1);
}

TEST_F(LinkTest, RegistrationIsKeptWhenEqualAndReplacedWhenNot) {
    enable_log();
    ASSERT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
    ASSERT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
    const std::uint8_t other_mac[6] = {0x00, 0x1A, 0xF1, 0x01, 0x02, 0x04};
    ASSERT_EQ(kv::register_target(11, kTargetIp, other_mac), 1);
    const std::vector<std::string> expected = {
        "ip -4 neigh replace 192.168.0.100 lladdr 00:1a:f1:01:02:03 dev eth11 nud permanent",
        "ip -4 neigh replace 192.168.0.100 lladdr 00:1a:f1:01:02:03 dev eth11 nud permanent",
        "ip -4 neigh del 192.168.0.100 dev eth11",
        "ip -4 neigh replace 192.168.0.100 lladdr 00:1a:f1:01:02:04 dev eth11 nud permanent",
    };
    EXPECT_EQ(kv::fake::commands(), expected);
    const std::string log = log_text();
    EXPECT_NE(log.find("debug> Bootloader was already in ARP table. Removing...\n"
                       "debug> Running command 'ip -4 neigh del 192.168.0.100 dev eth11'...\n"
                       "debug> Command result = 0\n"),
              std::string::npos)
        << log;
}

TEST_F(LinkTest, LoopbackTargetsNeedNoNeighbourEntry) {
    enable_log();
    ASSERT_EQ(kv::register_target(1, kTargetIp, kTargetMac), 1);
    EXPECT_EQ(kv::state().registration.address, kTargetIp);
    kv::unregister_target();
    EXPECT_TRUE(kv::fake::commands().empty());
    EXPECT_EQ(log_text(),
              "debug> Not running command 'ip -4 neigh replace 192.168.0.100 lladdr 00:1a:f1:01:02:03 dev eth1 nud "
              "permanent': the interface is a loopback\n"
              "debug> Not running command 'ip -4 neigh del 192.168.0.100 dev eth1': the interface is a loopback\n");
}

TEST_F(LinkTest, NonZeroExitIsOnlyLogged) {
    enable_log();
    kv::fake::switches().command_exit_code = 1;
    EXPECT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
    EXPECT_EQ(kv::state().registration.address, kTargetIp);
    EXPECT_NE(log_text().find("debug> Command result = 1\n"), std::string::npos);
}

TEST_F(LinkTest, CommandFailuresFailTheRegistration) {
    struct Case {
        kv::plat::RunResult result;
        std::uint32_t duration;
        const char* line;
    };
    const Case cases[] = {
        {kv::plat::RunResult::ended, 6000, "debug> Timed out waiting for command to complete\n"},
        {kv::plat::RunResult::start_failed, 0, "debug> Failed to start command\n"},
        {kv::plat::RunResult::wait_failed, 0, "debug> Failed to wait for command to complete\n"},
        {kv::plat::RunResult::exit_code_failed, 0, "debug> Failed to get exit code from command\n"},
    };
    for (const Case& c : cases) {
        kv::reset_state();
        kv::fake::reset();
        std::remove(path("driver.log").c_str());
        enable_log();
        kv::fake::switches().command_result = c.result;
        kv::fake::switches().command_duration_ms = c.duration;
        const auto start = kv::fake::clock_ms();
        EXPECT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 0) << c.line;
        EXPECT_EQ(kv::state().registration.address, 0u);
        EXPECT_LE(kv::fake::clock_ms() - start, 5000u);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
}

TEST_F(LinkTest, ServiceNeedsBothEntryPointsAndASuccessfulInit) {
    struct Case {
        bool missing, init_missing, query_missing, init_zero;
    };
    for (const Case c : {Case{true, false, false, false}, Case{false, true, false, false},
                         Case{false, false, true, false}, Case{false, false, false, true}}) {
        kv::reset_state();
        kv::fake::reset();
        kv::fake::switches().library_missing = c.missing;
        kv::fake::switches().init_missing = c.init_missing;
        kv::fake::switches().query_missing = c.query_missing;
        kv::fake::switches().init_returns_zero = c.init_zero;
        ASSERT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
        EXPECT_EQ(kv::load_neighbour_service(), 0);
        EXPECT_FALSE(kv::state().neighbour.loaded);
        EXPECT_EQ(kv::state().neighbour.library, nullptr);
        EXPECT_EQ(kv::fake::counters().library_frees, kv::fake::counters().library_loads);
        if (c.missing) {
            // Nothing was loaded, so nothing is undone.
            EXPECT_EQ(kv::state().registration.address, kTargetIp);
        } else {
            // An agent that loads but does not start forgets the registration and deletes its entry.
            EXPECT_EQ(kv::state().registration.address, 0u);
            EXPECT_EQ(kv::fake::commands().back(), "ip -4 neigh del 192.168.0.100 dev eth11");
        }
    }
    kv::fake::reset();
    EXPECT_EQ(kv::load_neighbour_service(), 1);
    EXPECT_EQ(kv::load_neighbour_service(), 1);
    EXPECT_EQ(kv::fake::counters().init_calls, 1);
}

}  // namespace
