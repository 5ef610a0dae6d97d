// The channel talks through the interface that the connect names: its socket
// is bound there, a connect that names another interface gets a socket of
// its own there, and an interface that cannot carry the traffic fails the
// connect with the text of a channel that cannot be opened.
#include "core/settings.h"
#include "program_support.h"

namespace {

using kvtest::kTargetIp;

constexpr const char* kChannelFailed = "Unable to communicate. (failed to initalize UDP layer)";

kv_result* connect_on(std::uint32_t interface_index) {
    const auto o = kvtest::connect_options(7003, kTargetIp, 0, interface_index);
    return _kv_connect(o.data(), static_cast<std::int32_t>(o.size()));
}

class ChannelInterface : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        kv::fake::add_target(kTargetIp);
    }
};

TEST_F(ChannelInterface, SocketFollowsTheNamedInterface) {
    // An operation before any connect opens the channel on every address.
    EXPECT_EQ(_kv_read_signature()->status, -7);
    EXPECT_EQ(kv::fake::bound_interface(), 0u);
    const int opened = kv::fake::counters().sockets_opened;

    ASSERT_EQ(connect_on(11)->status, 1);
    EXPECT_EQ(kv::fake::bound_interface(), 11u);
    EXPECT_EQ(kv::fake::counters().sockets_opened, opened + 1);
    EXPECT_EQ(kv::fake::counters().sockets_closed, kv::fake::counters().sockets_opened - 1);

    // Same interface: the same socket. Another one: a socket of its own, the
    // first closed, still connected to the target. The loopback is one too.
    ASSERT_EQ(connect_on(11)->status, 1);
    EXPECT_EQ(kv::fake::counters().sockets_opened, opened + 1);
    for (const std::uint32_t index : {12u, 1u}) {
        ASSERT_EQ(connect_on(index)->status, 1) << index;
        EXPECT_EQ(kv::fake::bound_interface(), index);
        EXPECT_EQ(kv::fake::connected_peer(), kTargetIp);
        EXPECT_EQ(kv::fake::counters().sockets_closed, kv::fake::counters().sockets_opened - 1);
    }
    EXPECT_EQ(_kv_read_signature()->status, 1);
}

// Each way an interface cannot carry the traffic: the connect fails before
// anything is sent, the log says which interface and why, the driver is not
// connected (an operation fails the same way, also after a good connect
// before), and a connect once the interface is fit succeeds.
TEST_F(ChannelInterface, UnfitInterfaceFailsTheConnect) {
    struct Case {
        const char* what;
        std::uint32_t index;
        void (*make_unfit)(kv::fake::Switches&, std::uint32_t);
        const char* logged;
    };
    const Case cases[] = {
        {"no such index", 42, [](kv::fake::Switches& s, std::uint32_t i) { s.unknown_interfaces = {i}; },
         "Interface 42: this host has no network interface with this index"},
        {"no IPv4 address", 43, [](kv::fake::Switches& s, std::uint32_t i) { s.interfaces_without_ipv4 = {i}; },
         "Interface 43 (eth43) has no IPv4 address: no target can be reached through it"},
        {"bind refused", 44, [](kv::fake::Switches& s, std::uint32_t) { s.interface_bind_fails = true; },
         "The socket cannot be bound to interface 44 (eth44, 10.0.44.1): error 19"},
    };
    enable_log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(connect_on(11)->status, 1);
        kv::fake::switches() = kv::fake::Switches{};
        c.make_unfit(kv::fake::switches(), c.index);
        kv::fake::clear_sent();
        const kv_result* r = connect_on(c.index);
        EXPECT_EQ(r->status, -2);
        EXPECT_STREQ(r->text, kChannelFailed);
        EXPECT_TRUE(kv::fake::sent().empty());
        EXPECT_NE(log_text().find(c.logged), std::string::npos);
        EXPECT_EQ(_kv_disconnect()->status, -7);
        EXPECT_STREQ(_kv_read_signature()->text, kChannelFailed);
        EXPECT_TRUE(kv::fake::sent().empty());

        kv::fake::switches() = kv::fake::Switches{};
        EXPECT_EQ(connect_on(c.index)->status, 1);
        EXPECT_EQ(kv::fake::bound_interface(), c.index);
    }
}

// A port that another program holds without sharing is no fault of the
// interface: the socket stays tied to it, as a failing bind on every
// address is not an error.
TEST_F(ChannelInterface, PortHeldElsewhereIsNoError) {
    kv::fake::switches().bind_fails = true;
    ASSERT_EQ(connect_on(11)->status, 1);
    EXPECT_EQ(kv::fake::bound_interface(), 11u);
}

// Several boards behind one card on Windows: their drivers share the card's
// address and port, so an answer of this board may reach another board's
// driver, and this one hear that board's answer in its place. Modelled here:
// every fifth answer of the target is lost and the other board's answer to
// a command of its own arrives instead ("1", INVALID_COMMAND). None of them
// is taken for the target's answer (none reaches the log as received): with
// link recovery the lost ones are asked again and the flash is exact;
// without it the program fails, never succeeds on another board's word.
class SharedCard : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        ProgramTest::SetUp();
        kv::fake::set_link([n = 0](const std::string&, std::vector<kv::fake::ScriptedReply>& answers) mutable {
            if (answers.empty() || ++n % 5 != 0) return;
            kv::fake::inject(kOtherBoard, "1\r\n", answers.front().delay_ms);
            answers.clear();
        });
    }
    void TearDown() override {
        kv::fake::set_link(nullptr);
        kv::settings() = saved_;
        ProgramTest::TearDown();
    }
    static constexpr std::uint32_t kOtherBoard = kv::fake::ip(192, 168, 0, 101);
    kv::Settings saved_;
};

TEST_F(SharedCard, AnotherBoardsAnswersAreNeverTaken) {
    std::vector<std::uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string hex = hex_file(kvtest::HexText().data(0x3000, data));
    kv::settings().link_retries = 10;
    enable_log();
    const kv_result* r = program(hex);
    ASSERT_EQ(r->status, 1) << r->text;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->flash().begin() + 0x3000));
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("Link recovery:"), std::string::npos);
    EXPECT_EQ(log.find("rx> 1\\d\\a\n"), std::string::npos);

    kv::settings().link_retries = 0;
    EXPECT_LT(program(hex)->status, 0);
}

}  // namespace
