// Signature, bootloader version, protection level, reset and go.
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

class QueryTest : public kvtest::TargetTest {
protected:
    lpcsim::Config target_config() const override {
        lpcsim::Config config;
        config.part_id = "385941301";
        config.boot_major = 12;
        config.boot_minor = 2;
        return config;
    }
};

TEST_F(QueryTest, SignatureIsThePartIdentification) {
    kv_result* r = _kv_read_signature();
    EXPECT_EQ(r->status, 1);
    EXPECT_STREQ(r->text, "385941301");
}

TEST_F(QueryTest, SignatureTriesSixTimes) {
    target_->faults().refuse.push_back({"J", 1, 5});
    EXPECT_EQ(_kv_read_signature()->status, 1);
    EXPECT_STREQ(kv::result()->text, "385941301");

    target_->faults().refuse.push_back({"J", 1, 6});
    kv_result* r = _kv_read_signature();
    EXPECT_EQ(r->status, -18);
    EXPECT_STREQ(r->text, "Operation Failed. (reading signature)");
}

TEST_F(QueryTest, SignatureFromASilentTargetOrABrokenLink) {
    target_->faults().silent_after = 0;
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(_kv_read_signature()->status, -18);
    EXPECT_GE(kv::fake::clock_ms() - start, 6u * 4000u);
    kv::fake::switches().sends_before_failure = 0;
    kv_result* r = _kv_read_signature();
    EXPECT_EQ(r->status, -2);
    EXPECT_STREQ(r->text, "Unable to communicate. (transmit/receive)");
}

TEST_F(QueryTest, BootloaderVersionSecondNumberFirst) {
    kv_result* r = _kv_bootloader_version();
    EXPECT_EQ(r->status, 1);
    EXPECT_STREQ(r->text, "12.2");
    target_->faults().refuse.push_back({"K", 1, 1});
    r = _kv_bootloader_version();
    EXPECT_EQ(r->status, -18);
    EXPECT_STREQ(r->text, "Operation Failed. (bootloader version)");
}

TEST_F(QueryTest, SecurityBitsKeepTheTextAndSurviveACutLink) {
    kv::set_result(-2, "(handshake failed)");
    kv_result* r = _kv_read_security_bits();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->values[0], 0);
    EXPECT_STREQ(r->text, "Unable to communicate. (handshake failed)");
    // A cut link reads as protection level 2, not as an error.
    target_->faults().silent_after = 0;
    r = _kv_read_security_bits();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->values[0], 2);
    // A fixed answer after it clears the level.
    EXPECT_EQ(_kv_read_crc()->values[0], 0);
}

TEST_F(QueryTest, ResetModesAndPause) {
    struct Case {
        std::uint32_t word;
        const char* go;
        std::uint64_t pause;
    };
    for (const Case c : {Case{0, "G 0 A", 0}, Case{1, "G 0 T", 0}, Case{500u << 16, "G 0 T", 500},
                         Case{(500u << 16) | 1u, "G 0 T", 500}}) {
        target_ = &kv::fake::add_target(kTargetIp);
        kv::fake::clear_sent();
        kv::state().channel.answer_taken = false;  // nothing read before this case
        const auto start = kv::fake::clock_ms();
        EXPECT_EQ(_kv_reset2(0, 0, c.word, 0)->status, 1);
        const auto lines = kv::fake::sent_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "O 40523");
        EXPECT_EQ(lines[1], c.go);
        // The go command's 100 ms, the flush's 50 ms, the pause, and the
        // 0.1 ms that the go, sent after the unlock's answer, gives a copy of
        // that answer to land (the test clock counts whole milliseconds).
        const auto took = kv::fake::clock_ms() - start;
        EXPECT_GE(took, 100u + 50u + c.pause) << c.word;
        EXPECT_LE(took, 100u + 50u + c.pause + 1u) << c.word;
        EXPECT_TRUE(target_->running_firmware());
    }
}

TEST_F(QueryTest, ResetIsResetTwoWithoutItsFourthArgument) {
    EXPECT_EQ(_kv_reset(7, 0x2000, 1)->status, 1);
    EXPECT_EQ(kv::fake::sent_lines().back(), "G 8192 T");
}

TEST_F(QueryTest, ResetFailures) {
    target_->faults().silent_after = 0;
    kv_result* r = _kv_reset2(0, 0, 0, 0);
    EXPECT_EQ(r->status, -18);
    EXPECT_STREQ(r->text, "Operation Failed.");
    kv::fake::switches().failing_prefix = "G ";
    target_ = &kv::fake::add_target(kTargetIp);
    r = _kv_reset2(0, 0, 0, 0);
    EXPECT_EQ(r->status, -2);
    EXPECT_STREQ(r->text, "Unable to communicate. (transmit/receive)");
}

}  // namespace
