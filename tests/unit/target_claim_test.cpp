// One driver per target: the channel's socket is connected to the registered
// target and follows it when a connect changes the target, and a target that
// another program on this computer holds is never registered, never sent to.
#include "test_support.h"

namespace {

using kv::fake::ip;
using kvtest::kTargetIp;

constexpr std::uint32_t kOtherIp = ip(192, 168, 0, 101);
constexpr const char* kInUse =
    "Unable to communicate. (handshake failed: the target is in use by another program on this computer)";

class TargetClaim : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        kv::fake::add_target(kTargetIp);
        kv::fake::add_target(kOtherIp);
    }
};

TEST_F(TargetClaim, SocketFollowsTheRegisteredTarget) {
    ASSERT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(kv::fake::connected_peer(), kTargetIp);
    EXPECT_EQ(kv::fake::claimed_target(), kTargetIp);

    ASSERT_EQ(kvtest::connect(7003, kOtherIp)->status, 1);
    EXPECT_EQ(kv::fake::connected_peer(), kOtherIp);
    EXPECT_EQ(kv::fake::claimed_target(), kOtherIp);
    for (const auto& d : kv::fake::sent()) EXPECT_TRUE(d.to == kTargetIp || d.to == kOtherIp);

    // A connect to the same target again connects the socket no second time.
    const auto connects = [] {
        int n = 0;
        for (const std::string& e : kv::fake::events()) n += e == "connect" ? 1 : 0;
        return n;
    };
    const int before = connects();
    ASSERT_EQ(kvtest::connect(7003, kOtherIp)->status, 1);
    EXPECT_EQ(connects(), before);
}

// Without a connected socket the driver still works: the source check alone
// tells the target's answers from others.
TEST_F(TargetClaim, RefusedSocketConnectStillTalks) {
    kv::fake::switches().connect_fails = true;
    ASSERT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(kv::fake::connected_peer(), 0u);
    kv::fake::inject(ip(10, 0, 0, 9), "0\r\n");
    EXPECT_EQ(_kv_read_signature()->status, 1);
}

// A target in use elsewhere: the handshake fails with a clear text before
// anything is entered for it or sent to it, and the driver does not count as
// connected, so nothing later is sent anywhere.
TEST_F(TargetClaim, TargetInUseElsewhereIsNeverTouched) {
    kv::fake::switches().claimed_elsewhere = {{0, kTargetIp}};
    enable_log();
    const kv_result* r = kvtest::connect();
    EXPECT_EQ(r->status, -2);
    EXPECT_STREQ(r->text, kInUse);
    EXPECT_TRUE(kv::fake::sent().empty());
    EXPECT_TRUE(kv::fake::commands().empty());
    EXPECT_EQ(kv::fake::connected_peer(), 0u);
    EXPECT_EQ(_kv_disconnect()->status, -7);
    EXPECT_EQ(_kv_erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr)->status, -7);
    EXPECT_TRUE(kv::fake::sent().empty());
    EXPECT_NE(log_text().find("Target 192.168.0.100 on interface 11 is in use by another program on this computer"),
              std::string::npos);
}

// Connected to one target, then asked for one in use elsewhere: the first is
// given up (its entry deleted, its claim released, the socket connected to no
// one), as a connect to another target gives it up.
TEST_F(TargetClaim, EarlierTargetIsGivenUp) {
    ASSERT_EQ(kvtest::connect(7003, kOtherIp)->status, 1);
    kv::fake::switches().claimed_elsewhere = {{0, kTargetIp}};
    kv::fake::clear_sent();
    EXPECT_STREQ(kvtest::connect()->text, kInUse);
    EXPECT_TRUE(kv::fake::sent().empty());
    ASSERT_FALSE(kv::fake::commands().empty());
    EXPECT_EQ(kv::fake::commands().back(), "ip -4 neigh del 192.168.0.101 dev eth11");
    EXPECT_EQ(kv::fake::claimed_target(), 0u);
    EXPECT_EQ(kv::fake::connected_peer(), 0u);
    EXPECT_EQ(_kv_read_signature()->status, -7);
    EXPECT_TRUE(kv::fake::sent().empty());

    // Free again: the next connect takes it.
    kv::fake::switches().claimed_elsewhere.clear();
    ASSERT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(kv::fake::connected_peer(), kTargetIp);
}

// A board is its interface and its address: the same address behind another
// card is another board, free while the first is held elsewhere, and a
// connect that moves to another card takes the claim there.
TEST_F(TargetClaim, ClaimIsPerInterfaceAndAddress) {
    kv::fake::switches().claimed_elsewhere = {{11, kTargetIp}};
    EXPECT_STREQ(kvtest::connect()->text, kInUse);
    const auto on12 = kvtest::connect_options(7003, kTargetIp, 0, 12);
    ASSERT_EQ(_kv_connect(on12.data(), static_cast<std::int32_t>(on12.size()))->status, 1);
    EXPECT_EQ(kv::fake::claimed_target(), kTargetIp);
    EXPECT_EQ(kv::fake::claimed_interface(), 12u);

    kv::fake::switches().claimed_elsewhere.clear();
    ASSERT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(kv::fake::claimed_interface(), 11u);
}

// The claim follows the registration: kept when only the MAC changes, given
// up when the entry for a new target cannot be made.
TEST_F(TargetClaim, ClaimFollowsTheRegistration) {
    ASSERT_EQ(kvtest::connect()->status, 1);
    const std::uint8_t other_mac[6] = {0x00, 0x1A, 0xF1, 0x09, 0x09, 0x09};
    const auto o = kvtest::connect_options(7003, kTargetIp, 0, 11, other_mac);
    ASSERT_EQ(_kv_connect(o.data(), static_cast<std::int32_t>(o.size()))->status, 1);
    EXPECT_EQ(kv::fake::claimed_target(), kTargetIp);
    EXPECT_EQ(kv::fake::connected_peer(), kTargetIp);

    kv::fake::switches().command_duration_ms = 6000;  // the add times out
    EXPECT_EQ(kvtest::connect(7003, kOtherIp)->status, -2);
    EXPECT_EQ(kv::fake::claimed_target(), 0u);
}

}  // namespace
