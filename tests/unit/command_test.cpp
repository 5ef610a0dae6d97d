// The command engine: response tokens, lines, the handshake and the unlock,
// against the in-process simulated target.
#include "link/channel.h"
#include "link/neighbour.h"
#include "protocol/command.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;
using kvtest::kTargetMac;

TEST(ResponseTokens, WholeLineExactAndCaseSensitive) {
    struct Case {
        const char* line;
        int token;
    };
    const Case cases[] = {
        {"OK", 2},  {"Synchronized", 3}, {"RESEND", 24}, {"0", 4},   {"1", 5},    {"7", 11},
        {"8", 12},  {"9", 13},           {"10", 14},     {"15", 19}, {"18", 22},  {"19", 23},
        {"20", 0},  {"00", 0},           {" 0", 0},      {"0 ", 0},  {"ok", 0},   {"", 0},
        {"Synchronised", 0},             {"OK\r", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::lookup_response_token(c.line), c.token) << '"' << c.line << '"';
}

class CommandTest : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        target_ = &kv::fake::add_target(kTargetIp);
        ASSERT_EQ(kv::register_target(11, kTargetIp, kTargetMac), 1);
        ASSERT_EQ(kv::open_channel(), 1);
        kv::state().send_delay_ms = 50;
    }
    lpcsim::Target* target_ = nullptr;
};

TEST_F(CommandTest, LinesWithoutTerminatorFailTheRead) {
    enable_log();
    for (const char* d : {"\n", "\nOK", "0\n", "0\r", "0"}) {
        kv::fake::inject(kTargetIp, d);
        char line[100];
        EXPECT_FALSE(kv::read_response_line(line, 100)) << d;
    }
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("Carriage return and/or line feed missing...", at)) != std::string::npos; ++at) {
        ++count;
    }
    EXPECT_EQ(count, 5u);
}

TEST_F(CommandTest, TwoLinesInOneDatagramYieldTheFirst) {
    kv::fake::inject(kTargetIp, "0\r\n1\r\n");
    char line[100];
    ASSERT_TRUE(kv::read_response_line(line, 100));
    EXPECT_STREQ(line, "0");
    const auto start = kv::fake::clock_ms();
    EXPECT_FALSE(kv::read_response_line(line, 100));  // the second line is lost
    EXPECT_EQ(kv::fake::clock_ms() - start, 4000u);
}

TEST_F(CommandTest, EveryDatagramIsFollowedByTheSendDelay) {
    ASSERT_TRUE(kv::send_command("J"));
    kv::send_abort();
    ASSERT_TRUE(kv::send_text_line("?"));
    const auto& sent = kv::fake::sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, "J\r\n");
    EXPECT_EQ(sent[1].bytes, "\x1b");
    EXPECT_EQ(sent[2].bytes, "?\r\n");
    EXPECT_EQ(sent[0].port, 41825);
    EXPECT_GE(sent[1].at - sent[0].at, 50u);
    EXPECT_GE(sent[2].at - sent[1].at, 50u);
}

TEST_F(CommandTest, HandshakeWithAFreshTarget) {
    EXPECT_EQ(kv::synchronise(), 1);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"?", "Synchronized"}));
    EXPECT_TRUE(target_->synchronised());
}

TEST_F(CommandTest, HandshakeWithASynchronisedTargetSucceedsAtOnce) {
    ASSERT_EQ(kv::synchronise(), 1);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::synchronise(), 1);  // "?" now answers a failure code, which is fine
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"?"}));
}

TEST_F(CommandTest, HandshakeNotConfirmed) {
    // The target goes silent after its "Synchronized".
    target_->faults().silent_after = 1;
    EXPECT_EQ(kv::synchronise(), -3);
}

TEST_F(CommandTest, HandshakeConfirmedWithSomethingElse) {
    // No sound target answers "Synchronized" with "RESEND": scripted.
    kv::fake::set_responder(kTargetIp, [](const std::string& s, std::vector<kv::fake::ScriptedReply>& r) {
        r.push_back({s == "?\r\n" ? "Synchronized\r\n" : "RESEND\r\n"});
    });
    EXPECT_EQ(kv::synchronise(), -3);
}

TEST_F(CommandTest, HandshakeFailures) {
    kv::fake::switches().sends_before_failure = 0;
    EXPECT_EQ(kv::synchronise(), -2);
    EXPECT_TRUE(kv::fake::sent().empty());  // no abort byte either

    kv::fake::switches().sends_before_failure = -1;
    target_->faults().silent_after = 0;
    EXPECT_EQ(kv::synchronise(), -2);
}

TEST_F(CommandTest, Unlock) {
    EXPECT_EQ(kv::unlock_bootloader(), 1);
    EXPECT_TRUE(target_->unlocked());
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523"}));
}

TEST_F(CommandTest, UnlockRefusedByATargetWithAnotherCode) {
    lpcsim::Config config;
    config.unlock = "O 12345";
    target_ = &kv::fake::add_target(kTargetIp, config);
    EXPECT_EQ(kv::unlock_bootloader(), -18);
    EXPECT_FALSE(target_->unlocked());
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523"}));  // answered: no abort
}

TEST_F(CommandTest, UnlockSendFailureAndSilence) {
    kv::fake::switches().failing_sends = {0};
    EXPECT_EQ(kv::unlock_bootloader(), -2);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"\x1b"}));

    kv::fake::clear_sent();
    kv::fake::switches().failing_sends.clear();
    target_->faults().silent_after = 0;
    EXPECT_EQ(kv::unlock_bootloader(), -18);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523", "\x1b"}));
}

}  // namespace
