// The read path's recovery held to what the write path's tests hold it to:
// where a read gives up, that a chunk split after a loss grows back to its
// whole size, and that a read given up leaves the target at its prompt.
#include <algorithm>
#include <string>
#include <vector>

#include "core/settings.h"
#include "program_support.h"
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/transfer.h"

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 13 * i);
    return v;
}

class ReadPathTest : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        ProgramTest::SetUp();
        enable_log();
    }
    void TearDown() override {
        kv::fake::set_observer(nullptr);
        kv::fake::set_link(nullptr);
        kv::settings() = saved_;
        ProgramTest::TearDown();
    }
    // The sizes of the "R" requests sent since the last clear_sent().
    static std::vector<unsigned long> read_sizes() {
        std::vector<unsigned long> sizes;
        for (const std::string& l : kv::fake::sent_lines()) {
            unsigned long a = 0, n = 0;
            if (std::sscanf(l.c_str(), "R %lu %lu", &a, &n) == 2) sizes.push_back(n);
        }
        return sizes;
    }
    kv::Settings saved_;
};

TEST_F(ReadPathTest, AChunkGivesUpAtItsThirdMismatchWithRecoveryOnAndOff) {
    const auto data = pattern(64, 5);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x5000);
    for (const int retries : {0, 3}) {
        SCOPED_TRACE(retries);
        kv::settings().link_retries = retries;
        // Every reading corrupted until the read gives the chunk up.
        target_->faults().corrupt = 1.0;
        kv::fake::set_observer([this](const std::string& sent) {
            if (sent == "\x1b") target_->faults().corrupt = 0.0;
        });
        kv::fake::clear_sent();
        std::vector<std::uint8_t> out(64);
        const int status = kv::read_memory(0x5000, 0x5000 + 63, out.data());
        const auto lines = kv::fake::sent_lines();
        // Two "RESEND"s, then the third mismatch is the last: never a fourth
        // reading of the same request.
        const auto give_up = std::find(lines.begin(), lines.end(), std::string("OK"));
        ASSERT_NE(give_up, lines.end());
        EXPECT_EQ(std::count(lines.begin(), give_up, std::string("RESEND")), 2);
        if (retries == 0) {
            EXPECT_EQ(status, -18);
        } else {
            // With recovery the chunk is asked for again, and read right.
            EXPECT_EQ(status, 1);
            EXPECT_EQ(out, data);
        }
        target_->faults().corrupt = 0.0;
    }
}

TEST_F(ReadPathTest, AChunkSplitAfterALossGrowsBackToItsWholeSize) {
    kv::settings().link_retries = 3;
    const auto data = pattern(16 * 1024, 9);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x8000);
    // The first chunk's third line is lost once: that chunk runs again in
    // half its size, and each part that passes lets the next be twice as
    // large.
    kv::fake::set_link([once = true](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) mutable {
        if (once && sent.rfind("R ", 0) == 0 && answers.size() > 4) {
            answers.erase(answers.begin() + 3);
            once = false;
        }
    });
    kv::fake::clear_sent();
    std::vector<std::uint8_t> out(data.size());
    ASSERT_EQ(kv::read_memory(0x8000, 0x8000 + static_cast<std::uint32_t>(data.size()) - 1, out.data()), 1);
    EXPECT_EQ(out, data);
    const auto sizes = read_sizes();
    ASSERT_GE(sizes.size(), 8u);
    // A part of half the chunk after the loss...
    const auto first_half = std::find_if(sizes.begin(), sizes.end(), [](unsigned long n) { return n < 500; });
    ASSERT_NE(first_half, sizes.end());
    // ...and, later, whole chunks again (a request may be up to 28 bytes
    // shorter, and a confirming one a word longer), at least four of them.
    EXPECT_GE(std::count_if(first_half, sizes.end(), [](unsigned long n) { return n >= 850; }), 4);
    // Not many more requests than a clean read of the same bytes needs.
    kv::fake::set_link(nullptr);
    kv::fake::clear_sent();
    ASSERT_EQ(kv::read_memory(0x8000, 0x8000 + static_cast<std::uint32_t>(data.size()) - 1, out.data()), 1);
    EXPECT_LE(sizes.size(), read_sizes().size() + 8);
}

TEST_F(ReadPathTest, AReadGivenUpLeavesTheTargetAtItsPrompt) {
    kv::settings().link_retries = 0;
    const auto data = pattern(512, 3);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x6000);
    // The chunk's answer stops after its second line: the read fails.
    kv::fake::set_link([once = true](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) mutable {
        if (once && sent.rfind("R ", 0) == 0 && answers.size() > 4) {
            answers.resize(3);
            once = false;
        }
    });
    std::vector<std::uint8_t> out(512);
    EXPECT_LT(kv::read_memory(0x6000, 0x6000 + 511, out.data()), 0);
    // The abort byte went out after the failure, so the target, which was
    // waiting for the rest of its transfer, is back at its prompt: the next
    // exchanges are answered as at any other time.
    const auto lines = kv::fake::sent_lines();
    EXPECT_EQ(lines.back(), "\x1b");
    char id[kv::kPartIdBytes];
    EXPECT_EQ(kv::read_part_id(id), 1);
    EXPECT_EQ(kv::read_memory(0x6000, 0x6000 + 511, out.data()), 1);
    EXPECT_EQ(out, data);
}

}  // namespace
