// The blank check export against the in-process target: one sector named by
// its exact range, the protected sectors answered at home, the location of
// the first non-blank word and the failures.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

class BlankCheckTest : public kvtest::TargetTest {
protected:
    static std::vector<int> location() {
        return {kv::result()->values[0], kv::result()->values[1], kv::result()->values[2]};
    }
    static void mark_values() {
        for (auto& v : kv::result()->values) v = 0xEE;
    }

};

TEST_F(BlankCheckTest, ProtectedSectorsAreNotBlankWithoutAsking) {
    struct Case {
        std::uint32_t start, end;
        std::vector<int> location;
    };
    for (const Case& c : {Case{0x1000, 0x1FFF, {0x00, 0x10, 0x00}}, Case{0x0, 0xFFF, {0, 0, 0}}}) {
        SCOPED_TRACE(c.start);
        mark_values();
        kv::set_text("before");
        EXPECT_EQ(_kv_blank_check(c.start, c.end)->status, 3);
        EXPECT_EQ(location(), c.location);
        EXPECT_EQ(kv::result()->values[3], 0xEE);
        EXPECT_EQ(text(), "before");
        EXPECT_TRUE(kv::fake::sent().empty());
    }
}

TEST_F(BlankCheckTest, SectorsAskedOfTheTarget) {
    struct Case {
        const char* name;
        std::uint32_t start, end;
        std::uint32_t written;  // a byte programmed there, 0 for none
        int status;
        std::vector<int> location;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"blank", 0x2000, 0x2FFF, 0, 2, {0xEE, 0xEE, 0xEE}, "I 2 2"},
        {"word 260 not blank", 0x2000, 0x2FFF, 0x2105, 3, {0x00, 0x01, 0x04}, "I 2 2"},
        {"last word of a 32 KB sector", 0x8000, 0xFFFF, 0xFFFF, 3, {0x00, 0x7F, 0xFC}, "I 8 8"},
        {"last sector", 0x7D000, 0x7DFFF, 0x7D000, 3, {0, 0, 0}, "I 27 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(target_->flash().begin(), target_->flash().end(), 0xFF);
        if (c.written != 0) target_->flash()[c.written] = 0x12;
        mark_values();
        kv::set_text("before");
        kv::fake::clear_sent();
        EXPECT_EQ(_kv_blank_check(c.start, c.end)->status, c.status);
        EXPECT_EQ(location(), c.location);
        EXPECT_EQ(text(), "before");
        EXPECT_EQ(kv::fake::sent_lines(), std::vector<std::string>{c.command});
    }
}

TEST_F(BlankCheckTest, SectorZeroIsCheckedInUserFlashMode) {
    // Only a device whose protected range leaves sector 0 out lets the target
    // be asked about it; the boot block's vectors must not count against it.
    kv::DeviceRecord open = kv::selected_device();
    open.protected_first = 1;
    open.protected_last = 0;
    kv::override_selected_device(&open);
    std::fill(target_->flash().begin(), target_->flash().end(), 0xFF);
    EXPECT_EQ(_kv_blank_check(0, 0xFFF)->status, 2);
    EXPECT_EQ(target_->memory_mapping(), 0);
    target_->flash()[0x40] = 0;
    EXPECT_EQ(_kv_blank_check(0, 0xFFF)->status, 3);
    EXPECT_EQ(location(), (std::vector<int>{0, 0, 0x40}));
    EXPECT_EQ(target_->memory_mapping(), 0);
    kv::override_selected_device(nullptr);
}

TEST_F(BlankCheckTest, RangesThatAreNotOneSector) {
    struct Case {
        std::uint32_t start, end;
    };
    for (const Case& c : {Case{0x2000, 0x3FFF}, Case{0x2100, 0x2FFF}, Case{0x2000, 0x2FFE}, Case{0x7E000, 0x7EFFF},
                          Case{0x3000, 0x3000}}) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(_kv_blank_check(c.start, c.end)->status, -5);
        EXPECT_EQ(text(), "Invalid value or command sent. Please try the operation again.");
        EXPECT_TRUE(kv::fake::sent().empty());
    }
}

TEST_F(BlankCheckTest, Failures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
        int asked;  // "I 3 3" sent: once, never again (none when no send gets through)
    };
    const std::vector<Case> cases = {
        {"invalid command", [&] { target_->faults().refuse.push_back({"I", 1, 1}); }, -18, "Operation Failed. (blank check)", 1},
        {"busy", [&] { target_->faults().refuse.push_back({"I", 11, 1}); }, -18, "Operation Failed. (blank check)", 1},
        {"no answer", [&] { target_->faults().silent_after = 0; }, -2, "Unable to communicate. (transmit/receive)", 1},
        {"link broken", [] { kv::fake::switches().failing_prefix = "I "; }, -2, "Unable to communicate. (transmit/receive)", 0},
    };
    kvtest::expect_failures(
        cases, [&](const Case&) { target_->faults() = {}; }, [](const Case&) { return _kv_blank_check(0x3000, 0x3FFF); },
        [](const Case& c) {
            const auto lines = kv::fake::sent_lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "I 3 3"), c.asked);
        });
}

// The guards that every device operation shares are in guards_test.cpp.
TEST_F(BlankCheckTest, ReversedRangeIsAnsweredBeforeTheGuard) {
    kv::reset_state();
    kv::fake::reset();
    EXPECT_EQ(_kv_blank_check(0x3000, 0x2FFF)->status, -5);
    EXPECT_EQ(text(), "Invalid value or command sent. Please try the operation again.");
    EXPECT_EQ(kv::fake::counters().socket_layer_starts, 0);  // answered before the guard
}

// Without link recovery a "blank" waits for a line that might land behind
// its "0" (a not-blank answer whose "8" was lost) as long as the link's round
// trips say such a line may take: a few milliseconds on a clean link, more
// on a slow one, where the contents line that lands 20 ms behind is still
// seen.
TEST_F(BlankCheckTest, TheWaitForALineBehindFollowsTheLink) {
    const kv::SectorEntry* map = kv::sector_map_of(kv::selected_device());
    struct Case {
        const char* name;
        std::uint32_t answer_delay_ms;  // every answer of the link, each way
        std::uint64_t most_ms;          // what a blank sector may cost at most
        bool lose_a_code;               // then a check whose "8" is lost, its contents 20 ms behind
    };
    const Case cases[] = {{"clean link", 0, 5, false}, {"slow link", 15, 15 + 40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target_->flash()[map[20].first] = 0x00;  // not blank from its first word
        target_->reset();
        kv::fake::set_link([&c, lose = false](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) mutable {
            for (auto& a : answers) a.delay_ms += c.answer_delay_ms;
            if (c.lose_a_code && sent.rfind("I 20 20", 0) == 0 && answers.size() == 3 && !lose) {
                lose = true;
                answers.erase(answers.begin());
                answers[1].delay_ms += 20;
            }
        });
        ASSERT_EQ(kvtest::connect()->status, 1);
        std::uint64_t most = 0;
        for (int s = 3; s < 8; ++s) {
            const std::uint64_t before = kv::fake::clock_ms();
            EXPECT_EQ(_kv_blank_check(map[s].first, map[s].last)->status, 2);
            most = std::max(most, kv::fake::clock_ms() - before);
        }
        EXPECT_LE(most, c.most_ms);
        if (c.lose_a_code) {
            EXPECT_EQ(_kv_blank_check(map[20].first, map[20].last)->status, -2);
        }
        kv::fake::set_link(nullptr);
        target_->flash()[map[20].first] = 0xFF;
    }
}

}  // namespace
