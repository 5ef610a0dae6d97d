// Confirmed outcomes with link recovery: no success rests on one datagram
// that an earlier exchange could have sent. Each case spoils the link the way
// a late copy, a lost command, two swapped lines or a stray answer does, on
// the in-process target.
#include <string>
#include <vector>

#include "core/settings.h"
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/transfer.h"
#include "test_support.h"

namespace {

using kv::fake::ScriptedReply;

constexpr int kRetries = 3;
constexpr std::uint32_t kSector3 = 0x3000;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 7 * i + i / 45);
    return v;
}

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class ConfirmTest : public kvtest::TargetTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        kv::settings().link_retries = kRetries;
        TargetTest::SetUp();
        enable_log();
    }
    void TearDown() override {
        kv::fake::set_observer(nullptr);
        kv::fake::set_link(nullptr);
        kv::settings() = saved_;
        TargetTest::TearDown();
    }
    // The first datagram sent that starts with prefix is lost on its way.
    void lose_first(const char* prefix) {
        kv::fake::set_observer([this, prefix, left = 1](const std::string& sent) mutable {
            const bool hit = left > 0 && starts(sent, prefix);
            if (hit) --left;
            target_->faults().drop = hit ? 1.0 : 0.0;
        });
    }
    // The answers to the first datagram that starts with prefix come once
    // more, each copy delay_ms after its original.
    static void copy_answers_of(const char* prefix, std::uint32_t delay_ms) {
        kv::fake::set_link([prefix, delay_ms, once = true](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
            if (!once || !starts(sent, prefix)) return;
            once = false;
            const std::size_t n = a.size();
            for (std::size_t i = 0; i < n; ++i) a.push_back(ScriptedReply{a[i].bytes, a[i].delay_ms + delay_ms});
        });
    }
    void fill(std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), target_->flash().begin() + at);
    }
    bool blank(std::uint32_t from, std::uint32_t count) const {
        return std::all_of(target_->flash().begin() + from, target_->flash().begin() + from + count,
                           [](std::uint8_t b) { return b == 0xFF; });
    }
    kv::Settings saved_;
};

// An erase's "0" is confirmed by a blank check of its whole run. A lost "E"
// and a late copy of the prepare's "0" in its place: the blank check finds
// data in the run, and it is erased again. An erase that the target takes
// but never does: refused in the end. In a run of two sectors the data may
// lie in either.
TEST_F(ConfirmTest, AnEraseIsConfirmedByABlankCheckOfItsRun) {
    struct Case {
        const char* name;
        int first, last;
        std::uint32_t data_at;  // a sector's worth of data here
        bool never_done;        // else lost and the prepare's "0" copied in its place
        int status;
    };
    const Case cases[] = {
        {"E lost, one sector", 3, 3, kSector3, false, 1},
        {"E lost, data in the first sector of two", 3, 4, kSector3, false, 1},
        {"E lost, data in the second sector of two", 3, 4, kSector3 + 0x1000, false, 1},
        {"never done, data in the first sector of two", 3, 4, kSector3, true, -18},
        {"never done, data in the second sector of two", 3, 4, kSector3 + 0x1000, true, -18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prepare = "P " + std::to_string(c.first) + " " + std::to_string(c.last);
        const std::string erase = "E " + std::to_string(c.first) + " " + std::to_string(c.last);
        fill(kSector3, std::vector<std::uint8_t>(0x2000, 0xFF));
        fill(c.data_at, pattern(0x1000, 3));
        const std::size_t logged = log_text().size();
        if (c.never_done) {
            kv::fake::set_link([](const std::string& sent, std::vector<ScriptedReply>& a) {
                if (starts(sent, "E ")) a = {ScriptedReply{"0\r\n", 0}};
            });
            kv::fake::set_observer([this](const std::string& sent) { target_->faults().drop = starts(sent, "E ") ? 1.0 : 0.0; });
        } else {
            copy_answers_of(prepare.c_str(), 5);
            lose_first(erase.c_str());
        }
        EXPECT_EQ(kv::erase_sector_range(c.first, c.last), c.status);
        EXPECT_EQ(blank(c.data_at, 0x1000), c.status == 1);
        if (c.status == 1) {
            const std::string note = "Erase not confirmed: sectors " + std::to_string(c.first) + " to " +
                                     std::to_string(c.last) + " are not blank";
            EXPECT_NE(log_text().find(note, logged), std::string::npos) << note;
        }
        kv::fake::set_link(nullptr);
        kv::fake::set_observer(nullptr);
        target_->faults().drop = 0.0;
    }
}

// "I 3 3" lost and a late copy of the previous check's "0" in its place;
// the "8" of a sector whose data starts at its first word lost twice, its
// offset "0" reading as "blank", with the contents line a moment behind.
TEST_F(ConfirmTest, BlankRestsOnTwoReadingsThatAgree) {
    fill(kSector3, pattern(0x1000, 3));
    std::uint8_t out[4];
    copy_answers_of("I 2 2", 60);
    EXPECT_EQ(kv::blank_check_sector(2, out), 2);
    lose_first("I 3 3");
    EXPECT_EQ(kv::blank_check_sector(3, out), 3);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);  // the data starts at the sector's first word

    // A clean link: two readings, no more.
    kv::fake::set_link(nullptr);
    kv::fake::set_observer(nullptr);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::blank_check_sector(4, out), 2);
    EXPECT_EQ(commands(), (std::vector<std::string>{"I 4 4", "I 4 4"}));

    kv::fake::set_link([left = 2](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
        if (left == 0 || !starts(sent, "I 3 3") || a.size() != 3) return;
        --left;
        a.erase(a.begin());   // "8"
        a[1].delay_ms += 1;   // the contents line, 1 ms behind the offset
    });
    EXPECT_EQ(kv::blank_check_sector(3, out), 3);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

// Reads whose chunk is an answer of another: a whole answer duplicated
// late (taken for the next chunk's), and an "R" answered twice.
TEST_F(ConfirmTest, AChunkOfAnotherAnswerIsNotTaken) {
    const auto data = pattern(1800, 9);
    fill(0x4000, data);
    // Answers take 5 ms, so that the spoilt copies land before the next
    // chunk's own answer.
    target_->faults().delay_ms = 5;
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"a whole answer duplicated 3 ms late", [] { copy_answers_of("R ", 3); }},
        {"an R answered twice",
         [this] {
             kv::fake::set_link([this, once = true](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
                 if (!once || !starts(sent, "R ")) return;
                 once = false;
                 // The target takes the command a second time, 2 ms later.
                 std::vector<lpcsim::Reply> again;
                 target_->receive(sent.data(), sent.size(), kv::fake::clock_ms(), again);
                 for (const auto& r : again) a.push_back(ScriptedReply{r.bytes, r.delay_ms + 2});
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        std::vector<std::uint8_t> read(data.size());
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 1799, read.data()), 1);
        EXPECT_EQ(read, data);
        kv::fake::set_link(nullptr);
    }
}

// A datagram too many around a reading of a chunk puts that reading in
// doubt: it is not counted, and the chunk is read again, so the read asks
// for more than on a clean link. The target handles one datagram twice: an
// "R", whose second answer lands right behind the first and is dropped
// before the "OK"; or an "OK" (with link recovery the confirming reading's),
// whose "1" (no command at the prompt) is queued when that reading is
// weighed. Without link recovery a reading is taken alone unless such a
// datagram comes with it.
TEST_F(ConfirmTest, AReadingWithADatagramTooManyIsNotCounted) {
    const auto data = pattern(92, 6);
    fill(0x4000, data);
    struct Case {
        const char* name;
        int retries;
        const char* twice;  // the datagram handled twice: its nth sending
        int nth;
    };
    const Case cases[] = {
        {"an R handled twice", kRetries, "R ", 1},
        {"the confirming reading's OK handled twice", kRetries, "OK\r\n", 2},
        {"an R handled twice, without link recovery", 0, "R ", 1},
        {"an OK handled twice, without link recovery", 0, "OK\r\n", 1},
    };
    auto read = [&] {
        kv::fake::clear_sent();
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, out.data()), 1);
        EXPECT_EQ(out, data);
        std::vector<std::string> reads;
        for (const std::string& l : commands()) {
            if (starts(l, "R ")) reads.push_back(l);
        }
        return reads;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::settings().link_retries = c.retries;
        kv::fake::set_observer(nullptr);
        const auto clean = read();
        ASSERT_EQ(clean.size(), c.retries == 0 ? 1u : 2u);
        kv::fake::set_observer([this, &c, seen = 0](const std::string& sent) mutable {
            const bool hit = starts(sent, c.twice) && ++seen == c.nth;
            target_->faults().duplicate_in = hit ? 1.0 : 0.0;
        });
        const auto reads = read();
        EXPECT_GT(reads.size(), clean.size()) << ::testing::PrintToString(reads);
        // Nothing of it is left for the next exchange.
        kv::fake::set_observer(nullptr);
        char id[kv::kPartIdBytes];
        EXPECT_EQ(kv::read_part_id(id), 1);
        EXPECT_EQ(std::string(id), target_->part_id());
    }
}

// A chunk's confirming reading asks for the same bytes one word earlier, so
// that it is four bytes longer than the reading it confirms and covers all
// of it: a 512-byte block takes two requests, and a late copy of the first
// answer, landing where the second is awaited, is told by its lines. Blank
// flash reads alike at any start, so only the lines can tell. A block
// staged for a copy is read back in as few requests as its sizes allow.
TEST_F(ConfirmTest, AChunkIsConfirmedWholeByAReadingOneWordLonger) {
    std::vector<std::uint8_t> read(512);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::read_memory(0x5000, 0x5000 + 511, read.data()), 1);
    EXPECT_EQ(read, std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_EQ(commands(), (std::vector<std::string>{"R 20480 512", "R 20476 516"}));

    target_->faults().delay_ms = 5;
    // The link's pace learnt first: its answers 5 ms late are no loss.
    EXPECT_EQ(kv::read_memory(0x5000, 0x5000 + 511, read.data()), 1);
    copy_answers_of("R 20480 ", 3);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::read_memory(0x5000, 0x5000 + 511, read.data()), 1);
    EXPECT_EQ(read, std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_NE(log_text().find("Link recovery: R 20476 516, retry 1 of 3"), std::string::npos);
    kv::fake::set_link(nullptr);
    target_->faults().delay_ms = 0;

    const auto data = pattern(1024, 4);
    EXPECT_EQ(kv::unlock_bootloader(), 1);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::write_memory(0x5000, data.data(), 1024, 1), 1);
    std::vector<std::string> reads;
    for (const std::string& c : commands()) {
        if (starts(c, "R ")) reads.push_back(c);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"R 1073745920 4", "R 1073745924 900", "R 1073746824 120"}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->flash().begin() + 0x5000));
}

// Answers the command cannot have are broken exchanges, run again.
TEST_F(ConfirmTest, AnImpossibleAnswerIsABrokenExchange) {
    // The first line of "K" lost: its minor number is no return code for it.
    kv::fake::set_link([once = true](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
        if (once && sent == "K\r\n" && !a.empty()) {
            a.erase(a.begin());
            once = false;
        }
    });
    char version[18];
    EXPECT_EQ(kv::read_boot_code_version(version), 1);
    EXPECT_STREQ(version, "3.4");

    // A part id line that is no decimal number (a line of another answer in
    // its place) is never handed on as the identification.
    char id[kv::kPartIdBytes];
    ASSERT_EQ(kv::read_part_id(id), 1);
    const std::string real = id;
    kv::fake::set_link([once = true](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
        if (once && sent == "J\r\n" && a.size() == 2) {
            a[1].bytes = "12A4\r\n";
            once = false;
        }
    });
    EXPECT_EQ(kv::read_part_id(id), 1);
    EXPECT_EQ(std::string(id), real);

    // A not-blank answer whose offset lies outside the sector checked, on
    // every reading alike: no reading is taken, the check fails.
    kv::fake::set_link([](const std::string& sent, std::vector<ScriptedReply>& a) {
        if (sent == "I 3 3\r\n" && a.size() == 3) a[1].bytes = "1048576\r\n";
    });
    fill(kSector3, std::vector<std::uint8_t>(16, 0x5A));
    std::uint8_t out[4];
    EXPECT_LT(kv::blank_check_sector(3, out), 0);
    kv::fake::set_link(nullptr);
    EXPECT_EQ(kv::blank_check_sector(3, out), 3);

    // A stray "OK" answered "1" (INVALID_COMMAND) by the target, read as the
    // answer to an "R".
    kv::fake::set_link(nullptr);
    kv::fake::set_observer([once = true](const std::string& sent) mutable {
        if (once && starts(sent, "R ")) {
            kv::fake::inject(kvtest::kTargetIp, "1\r\n");
            once = false;
        }
    });
    const auto data = pattern(64, 1);
    fill(0x5000, data);
    std::vector<std::uint8_t> read(64);
    EXPECT_EQ(kv::read_memory(0x5000, 0x503F, read.data()), 1);
    EXPECT_EQ(read, data);
}

// The offset of a not-blank answer is that of a word inside the sectors
// checked; any other is a line of another answer, on every reading alike
// here, so the check fails rather than name a place outside its run. The
// offset line of each answer is replaced (no sound target sends these).
TEST_F(ConfirmTest, ANotBlankOffsetLiesInsideTheRunChecked) {
    struct Case {
        const char* name;
        int first, last;
        const char* offset;
        int status;
    };
    const Case cases[] = {
        {"the last word of a 4 KB sector", 3, 3, "4092", 3},
        {"the first byte past a 4 KB sector", 3, 3, "4096", -2},
        {"not a word", 3, 3, "4090", -2},
        {"the last word of a 32 KB sector", 8, 8, "32764", 3},
        {"the first byte past a 32 KB sector", 8, 8, "32768", -2},
        {"the second sector of a run", 3, 4, "4096", 3},
        {"the first byte past a run", 3, 4, "8192", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t start = target_->sectors()[static_cast<std::size_t>(c.first)].first;
        fill(start, std::vector<std::uint8_t>(16, 0x5A));
        const std::string check = "I " + std::to_string(c.first) + " " + std::to_string(c.last) + "\r\n";
        kv::fake::set_link([&](const std::string& sent, std::vector<ScriptedReply>& a) {
            if (sent == check && a.size() == 3) a[1].bytes = std::string(c.offset) + "\r\n";
        });
        std::uint8_t out[4] = {};
        if (c.first == c.last) {
            EXPECT_EQ(kv::blank_check_sector(c.first, out), c.status);
            if (c.status == 3) {
                const unsigned long at = std::stoul(c.offset);
                EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3),
                          (std::vector<std::uint8_t>{static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 8),
                                                     static_cast<std::uint8_t>(at)}));
            }
        } else {
            EXPECT_EQ(kv::blank_check_run(c.first, c.last), c.status);
        }
        kv::fake::set_link(nullptr);
        // Nothing of the broken answers is left behind.
        EXPECT_EQ(kv::blank_check_sector(c.first, out), 3);
        EXPECT_EQ(out[0] | out[1] | out[2], 0);
    }
}

// A datagram from the target's address every millisecond, more often than
// any flush window: the flush after a broken exchange ends at its bound
// instead of lasting as long as they come.
TEST_F(ConfirmTest, AFlushThatNeverFallsQuietEndsAtItsBound) {
    for (kv::settings().link_retries = 0;; kv::settings().link_retries = kRetries) {
        SCOPED_TRACE(kv::settings().link_retries);
        kv::fake::reset();
        target_ = &kv::fake::add_target(kvtest::kTargetIp);
        ASSERT_EQ(kvtest::connect()->status, 1);
        lose_first("J");
        const std::uint64_t start = kv::fake::clock_ms();
        for (std::uint32_t i = 1; i <= 60000; ++i) kv::fake::inject(kvtest::kTargetIp, "X\r\n", i);  // 60 s
        char id[kv::kPartIdBytes];
        EXPECT_LT(kv::read_part_id(id), 0);
        // The read time-out, the flush's window and one read time-out more,
        // for each run of the exchange.
        const std::uint64_t bound = (kv::settings().link_retries + 1) * (4000 + 4000 + 50 + 4000 + 50);
        EXPECT_LE(kv::fake::clock_ms() - start, bound);
        if (kv::settings().link_retries != 0) break;
    }
    EXPECT_NE(log_text().find("Receive flush ended at the read time-out: datagrams kept arriving"), std::string::npos);
}

}  // namespace

namespace {

// A lost answer to a copy costs a window learnt from the link and the
// part's programming time, not the read time-out; the block is read back
// and found programmed. A reading of that read-back lost as well, once the
// target has answered the first, costs a loss window too.
TEST_F(ConfirmTest, ALostCopyAnswerCostsWhatTheLinkShows) {
    const auto data = pattern(1024, 5);
    kv::fake::set_link([copy = true, reads = 0](const std::string& sent, std::vector<ScriptedReply>& a) mutable {
        if (copy && starts(sent, "C ")) {
            a.clear();
            copy = false;
        } else if (!copy && starts(sent, "R 16") && ++reads == 2) {
            a.clear();
        }
    });
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    const std::uint64_t start = kv::fake::clock_ms();
    EXPECT_EQ(kv::write_memory(0x4000, data.data(), 1024, 1), 1);
    EXPECT_LT(kv::fake::clock_ms() - start, 1000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->flash().begin() + 0x4000));
    EXPECT_EQ(target_->stats().pages_reprogrammed, 0u);
}


// "9" to a copy right after its own prepare answered "0": the preparation
// was another's answer or was used up by a command that came late. The copy
// did nothing, so it is prepared and made again; without link recovery the
// refusal stands.
// A copy lost on its way, a late copy of its prepare's "0" taken for its
// answer, and the compare ("M") that would show the block unwritten lost
// too: a compare that did not answer says nothing, and the block is read
// back and copied again.
TEST_F(ConfirmTest, ACompareWithoutAnAnswerConfirmsNoCopy) {
    const auto data = pattern(1024, 8);
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    kv::fake::set_observer([this, copies = 0, compares = 0](const std::string& sent) mutable {
        const bool lost = (starts(sent, "C ") && ++copies == 1) || (starts(sent, "M ") && ++compares == 1);
        target_->faults().drop = lost ? 1.0 : 0.0;
        if (lost && starts(sent, "C ")) kv::fake::inject(kvtest::kTargetIp, "0\r\n");
    });
    EXPECT_EQ(kv::write_memory(0x4000, data.data(), 1024, 1), 1);
    kv::fake::set_observer(nullptr);
    target_->faults().drop = 0.0;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->flash().begin() + 0x4000));
}

TEST_F(ConfirmTest, ACopyRefusedAsNotPreparedRightAfterItsPrepareIsMadeAgain) {
    const auto data = pattern(1024, 6);
    target_->faults().refuse.push_back({"C", 9, 1});
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::write_memory(0x4000, data.data(), 1024, 1), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->flash().begin() + 0x4000));
    std::size_t copies = 0;
    for (const std::string& c : commands()) copies += starts(c, "C ");
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(target_->stats().pages_reprogrammed, 0u);
    EXPECT_NE(log_text().find("Copy not confirmed: refused as not prepared right after its prepare"), std::string::npos);

    kv::settings().link_retries = 0;
    target_->faults().refuse.push_back({"C", 9, 1});
    EXPECT_EQ(kv::write_memory(0x5000, data.data(), 1024, 1), -18);
    EXPECT_TRUE(blank(0x5000, 1024));
}

}  // namespace
