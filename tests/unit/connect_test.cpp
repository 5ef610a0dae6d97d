// Connect, disconnect, the guard sequence and unloading.
#include "core/settings.h"
#include "core/state.h"
#include "devices/devices.h"
#include "interface/connect.h"
#include "interface/library.h"
#include "protocol/flash_commands.h"
#include "test_support.h"

namespace {

using kvtest::connect;
using kvtest::kTargetIp;

class ConnectTest : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        kv::fake::add_target(kTargetIp);
    }
};

TEST_F(ConnectTest, ConnectsAndSelectsTheDevice) {
    std::memset(kv::result()->values, 0x77, 16);
    kv_result* r = connect(7011, kTargetIp, 0);
    EXPECT_EQ(r->status, 1) << r->text;
    EXPECT_STREQ(kv::selected_device().name, "LPC2478");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r->values[i], 0) << i;
    EXPECT_EQ(r->values[8], 0x77);
    EXPECT_TRUE(kv::connected());
    EXPECT_EQ(_kv_disconnect()->status, 1);
    // Disconnect closes nothing.
    EXPECT_TRUE(kv::connected());
    EXPECT_EQ(kv::fake::counters().sockets_closed, 0);
}

TEST_F(ConnectTest, WrongSizeChangesNothing) {
    const auto o = kvtest::connect_options(7003, kTargetIp, 123);
    for (int size : {25, 27, 0, -1}) {
        kv_result* r = _kv_connect(o.data(), size);
        EXPECT_EQ(r->status, -5);
        EXPECT_STREQ(r->text, "Invalid value or command sent. Please try the operation again. (not ethernet options)");
    }
    EXPECT_EQ(kv::state().send_delay_ms, 50u);
    EXPECT_TRUE(kv::fake::commands().empty());
    EXPECT_EQ(_kv_connect(nullptr, 26)->status, -5);
}

TEST_F(ConnectTest, ReadsTheOptionsByteByByte) {
    // The options need not be aligned: give them at an odd address.
    const auto o = kvtest::connect_options(7003, kTargetIp, 7);
    std::uint8_t buffer[27];
    std::memcpy(buffer + 1, o.data(), o.size());
    ASSERT_EQ(_kv_connect(buffer + 1, 26)->status, 1);
    EXPECT_EQ(kv::state().send_delay_ms, 7u);
    EXPECT_EQ(kv::state().registration.interface_index, 11u);
    EXPECT_EQ(kv::state().registration.address, kTargetIp);
    EXPECT_EQ(kv::state().registration.mac[5], 0x03);
}

TEST_F(ConnectTest, FailureTable) {
    struct Case {
        const char* name;
        void (*arrange)();
        const char* text;
        int status = -2;
    };
    const std::vector<Case> cases = {
        {"agent", [] { kv::fake::switches().library_missing = true; },
         "Unable to communicate. (failed to load inetmib1.dll)"},
        {"register", [] { kv::fake::switches().command_duration_ms = 6000; },
         "Unable to communicate. (failed to register IP address; if using Vista run application as Administrator)"},
        {"socket layer", [] { kv::fake::switches().socket_layer_fails = true; },
         "Unable to communicate. (failed to initalize UDP layer)"},
        {"socket", [] { kv::fake::switches().socket_create_fails = true; },
         "Unable to communicate. (failed to initalize UDP layer)"},
        {"silent target", [] { kv::fake::target_at(kTargetIp)->faults().silent_after = 0; },
         "Unable to communicate. (handshake failed)"},
        {"send fails", [] { kv::fake::switches().sends_before_failure = 0; },
         "Unable to communicate. (handshake failed)"},
    };
    kvtest::expect_failures(
        cases,
        [](const Case&) {
            kv::reset_state();
            kv::fake::reset();
            kv::fake::add_target(kTargetIp);
        },
        [](const Case&) { return connect(7003, kTargetIp, 25); },
        // The send delay is taken whatever fails after it.
        [](const Case&) { EXPECT_EQ(kv::state().send_delay_ms, 25u); });
}

TEST_F(ConnectTest, FailedHandshakeStillCountsAsConnected) {
    kv::fake::target_at(kTargetIp)->faults().silent_after = 0;
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(connect()->status, -2);
    // The time-out, the receive flush that ends the failed handshake, the neighbour commands.
    EXPECT_LE(kv::fake::clock_ms() - start, 4000u + 50u + 10u + 10u);
    EXPECT_EQ(_kv_disconnect()->status, 1);
}

TEST_F(ConnectTest, UnknownDeviceConnectsWithThePreviousSelection) {
    enable_log();
    ASSERT_EQ(_kv_select_device(7001, 0)->status, 1);
    kv_result* r = connect(1234);
    EXPECT_EQ(r->status, -5);
    EXPECT_STREQ(r->text, "Invalid value or command sent. Please try the operation again.");
    EXPECT_STREQ(kv::selected_device().name, "LPC2366");
    EXPECT_TRUE(kv::connected());
    EXPECT_NE(log_text().find("debug> Device = 1234 (<unknown device>)\n"), std::string::npos);
    EXPECT_TRUE(kv::fake::sent().empty());  // no handshake
}

TEST_F(ConnectTest, BannerIsWrittenAtEachConnect) {
    enable_log();
    ASSERT_EQ(connect()->status, 1);
    ASSERT_EQ(connect()->status, 1);
    const std::string log = log_text();
    const std::string banner =
        "debug> KestrovanARMEthernet Driver, Version 2.25.5754\n"
        "debug> Windows version = Windows XP (5.1) build 2600, Service Pack 3\n"
        "debug> General configuration:\n"
        "debug> Device = LPC2378\n";
    const auto first = log.find(banner);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(banner, first + banner.size()), std::string::npos);
}

TEST_F(ConnectTest, ReconnectToAnotherTargetRedirectsTheChannel) {
    const std::uint32_t second = kv::fake::ip(192, 168, 0, 101);
    kv::fake::add_target(second);
    ASSERT_EQ(connect(7003, kTargetIp)->status, 1);
    ASSERT_EQ(connect(7003, second)->status, 1);
    EXPECT_EQ(kv::fake::sent().back().to, second);
    EXPECT_EQ(kv::fake::counters().sockets_opened, 1);
    EXPECT_EQ(kv::fake::commands()[1], "ip -4 neigh del 192.168.0.100 dev eth11");
}

// With KV_SEND_DELAY=auto each connection finds its pace anew: the pace the
// last board needed is no pace for the next one (here it would space every
// datagram to the next board by 5 ms).
TEST_F(ConnectTest, ANewConnectionStartsWithNoPause) {
    struct Restore {
        kv::Settings saved = kv::settings();
        ~Restore() { kv::settings() = saved; }
    } restore;
    kv::settings().link_retries = 5;
    kv::settings().send_delay_auto = true;
    const std::uint32_t second = kv::fake::ip(192, 168, 0, 101);
    kv::fake::add_target(second);
    ASSERT_EQ(connect(7003, kTargetIp, 6)->status, 1);
    kv::PacingState& pacing = kv::state().channel.pacing;
    pacing.level = 14;
    pacing.pace_us = 5000;
    ASSERT_EQ(connect(7003, second, 6)->status, 1);
    kv::fake::clear_sent();
    char id[kv::kPartIdBytes];
    ASSERT_EQ(kv::read_part_id(id), 1);
    ASSERT_EQ(kv::read_part_id(id), 1);
    const auto& sent = kv::fake::sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_LT(sent[sent.size() - 1].at_us - sent[sent.size() - 2].at_us, 250u);
}

TEST_F(ConnectTest, DisconnectWithoutConnection) {
    kv_result* r = _kv_disconnect();
    EXPECT_EQ(r->status, -7);
    EXPECT_STREQ(r->text, "There is no connection to the device.");
}

TEST_F(ConnectTest, GuardStartsAgentAndSocketThenRefuses) {
    kv_result* r = kv::guard_sequence();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, -7);
    EXPECT_EQ(kv::fake::counters().library_loads, 1);
    EXPECT_EQ(kv::fake::counters().socket_layer_starts, 1);
    EXPECT_TRUE(kv::fake::sent().empty());
    ASSERT_EQ(connect()->status, 1);
    EXPECT_EQ(kv::guard_sequence(), nullptr);
}

// The delete is started, not waited for: a neighbour command that would take
// its whole 5 s costs the unload nothing.
TEST_F(ConnectTest, UnloadClosesThenStartsTheDeleteThenReleases) {
    ASSERT_EQ(connect()->status, 1);
    enable_log();
    kv::fake::switches().command_duration_ms = 5000;
    const std::uint64_t before = kv::fake::clock_ms();
    kv::library_detach();
    EXPECT_EQ(kv::fake::clock_ms(), before);
    const std::vector<std::string> tail(kv::fake::events().end() - 4, kv::fake::events().end());
    EXPECT_EQ(tail, (std::vector<std::string>{"close", "stop", "start:ip -4 neigh del 192.168.0.100 dev eth11",
                                              "free"}));
    EXPECT_NE(log_text().find("debug> Running command 'ip -4 neigh del 192.168.0.100 dev eth11'...\n"), std::string::npos);
    EXPECT_EQ(log_text().find("Command result"), std::string::npos);
    EXPECT_FALSE(kv::state().channel.open);
    EXPECT_FALSE(kv::state().neighbour.loaded);
    EXPECT_EQ(kv::state().registration.address, 0u);
}

TEST_F(ConnectTest, UnloadWithoutConnectRunsNothing) {
    kv::library_detach();
    EXPECT_TRUE(kv::fake::events().empty());
}

}  // namespace
