// Link recovery (kv::settings().link_retries): broken exchanges run again
// after the abort byte and a settle window, the copy to flash decided by
// reading the block back, verify's second read, the handshake's abort byte,
// and nothing of it with the setting at 0.
#include <random>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "program_support.h"
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/pacing.h"
#include "protocol/transfer.h"

namespace {

using kvtest::HexText;

constexpr int kRetries = 3;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 11 * i);
    return v;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class RecoveryTest : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        kv::settings().link_retries = kRetries;
        ProgramTest::SetUp();
        enable_log();
    }
    void TearDown() override {
        kv::fake::set_observer(nullptr);
        kv::fake::set_link(nullptr);
        kv::settings() = saved_;
        ProgramTest::TearDown();
    }
    // The next datagram the driver sends that starts with prefix is lost on
    // its way to the target (the `times` first such datagrams).
    void lose(const std::string& prefix, int times = 1) {
        kv::fake::set_observer([this, prefix, times, left = times](const std::string& sent) mutable {
            const bool hit = left > 0 && sent.rfind(prefix, 0) == 0;
            if (hit) --left;
            target_->faults().drop = hit ? 1.0 : 0.0;
        });
    }
    kv::Settings saved_;
};

TEST_F(RecoveryTest, ALostCommandIsRunAgainAndLogged) {
    lose("E 14 14");
    EXPECT_EQ(kv::erase_sector(14), 1);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "debug> Link recovery: E 14 14, retry 1 of 3\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "debug> Link recovery: E 14 14 recovered\n"), 1u) << log;
    // The prepare goes with the erase again: the lost erase may have used it
    // up; the erase is confirmed by a blank check read twice.
    EXPECT_EQ(commands(), (std::vector<std::string>{"O 40523", "P 14 14", "E 14 14", "P 14 14", "E 14 14", "I 14 14",
                                                    "I 14 14"}));
    // The abort byte came first, once for the recovery.
    const auto lines = kv::fake::sent_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("\x1b")), 1);
}

TEST_F(RecoveryTest, EachRepeatableExchangeRecoversFromOneLoss) {
    // Part id, version, blank check, unlock, read chunk, write block.
    char id[kv::kPartIdBytes];
    lose("J");
    EXPECT_EQ(kv::read_part_id(id), 1);
    char version[18];
    lose("K");
    EXPECT_EQ(kv::read_boot_code_version(version), 1);
    std::uint8_t out[4];
    lose("I 9 9");
    EXPECT_EQ(kv::blank_check_sector(9, out), 2);
    lose("O 40523");
    EXPECT_EQ(kv::unlock_bootloader(), 1);
    const auto data = pattern(300, 9);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x3000);
    std::vector<std::uint8_t> read(300);
    lose("R 12288");
    EXPECT_EQ(kv::read_memory(0x3000, 0x3000 + 299, read.data()), 1);
    EXPECT_EQ(read, data);
    lose("W 1073750016");  // 0x40002000
    EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 300, 0), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, ", retry 1 of 3\n"), 6u) << log;
    EXPECT_EQ(count_of(log, " recovered\n"), 6u) << log;
}

TEST_F(RecoveryTest, ALostLineOrPrepareCostsLessThanAReadTimeOut) {
    const auto data = pattern(300, 7);
    lose("M");  // the block's first line of 45 bytes: the target then waits for a line more
    const std::uint64_t start = kv::fake::clock_ms();
    EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 300, 0), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    // The 100 ms loss window, the settle window and the block again.
    EXPECT_LT(kv::fake::clock_ms() - start, 1000u);
    EXPECT_EQ(count_of(log_text(), "debug> Link recovery: W 1073750016 300, retry 1 of 3\n"), 1u) << log_text();

    // So does a prepare, which takes the target no flash work either.
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    lose("P 0 ");
    const std::uint64_t prepared = kv::fake::clock_ms();
    EXPECT_EQ(kv::prepare_all_sectors(), 1);
    EXPECT_LT(kv::fake::clock_ms() - prepared, 1000u);
}

// The settle window after a loss grows with the longest silence the link has
// shown before an answer, and is never longer than the read time-out. The
// link's answers slow down step by step to 1.5 s, each step within what the
// window learnt from the one before waits for; then an "R" is lost, and is
// sent again within 4 s of the abort byte.
// A target slower than any answer seen yet: a read, which takes it no flash
// work, waits twice as long at each retry (100, 200, 400, 800 ms), so that a
// link of 150 or 700 ms is read through with three retries, and once it has
// answered its pace is known.
TEST_F(RecoveryTest, ATargetSlowerThanAnySeenIsWaitedForLongerAtEachRetry) {
    const auto data = pattern(92, 8);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x4000);
    for (const std::uint32_t delay : {150u, 700u}) {
        SCOPED_TRACE(delay);
        ASSERT_EQ(kv::synchronise(), 1);  // nothing learnt yet
        target_->faults().delay_ms = delay;
        std::vector<std::uint8_t> read(92);
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1);
        EXPECT_EQ(read, data);
        // The next read waits long enough from its first answer on.
        const std::size_t retries = count_of(log_text(), "Link recovery: ");
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1);
        EXPECT_EQ(count_of(log_text(), "Link recovery: "), retries);
        target_->faults().delay_ms = 0;
    }
}

TEST_F(RecoveryTest, TheSettleWindowOfASlowLinkEndsWithinTheReadTimeOut) {
    const auto data = pattern(92, 4);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x4000);
    std::vector<std::uint8_t> read(92);
    for (const std::uint32_t delay : {90u, 700u, 1500u}) {
        target_->faults().delay_ms = delay;
        ASSERT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1) << delay;
    }
    lose("R ");
    kv::fake::clear_sent();
    EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1);
    EXPECT_EQ(read, data);
    // The abort byte of the recovery, right before the "R" sent again.
    const auto& sent = kv::fake::sent();
    const auto again = std::find_if(sent.begin() + 1, sent.end(), [](const auto& d) { return d.bytes.rfind("R ", 0) == 0; });
    ASSERT_NE(again, sent.end());
    const auto abort = again - 1;
    ASSERT_EQ(abort->bytes, "\x1b");
    // Long enough for an answer as late as those seen, no longer than 4 s.
    EXPECT_GE(again->at - abort->at, 1500u);
    EXPECT_LE(again->at - abort->at, 4000u);
}

TEST_F(RecoveryTest, ABlockThatBreaksIsWrittenAgainInSmallerParts) {
    // A link that loses the eighth line in a row: no whole block of 512
    // bytes (12 lines) passes it, a part of 256 (6 lines) does.
    kv::fake::set_observer([this, lines = 0](const std::string& sent) mutable {
        lines = sent.rfind("W ", 0) == 0 ? 0 : lines + 1;
        target_->faults().drop = lines == 8 ? 1.0 : 0.0;
    });
    const auto data = pattern(1024, 3);
    EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 1024, 0), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "debug> Link recovery: W 1073750016 512, retry 1 of 3\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "debug> Link recovery: W 1073750016 256 recovered\n"), 1u) << log;
    // After the part that passed, the rest in parts below the size that
    // broke, which is not tried again until parts below it have passed for
    // a while (so that a receive side that overflows at a size is not sent
    // it again after every part that passes).
    const auto lines = kv::fake::sent_lines();
    std::vector<std::string> writes;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(writes),
                 [](const std::string& l) { return l.rfind("W ", 0) == 0; });
    EXPECT_EQ(writes, (std::vector<std::string>{"W 1073750016 512", "W 1073750016 256", "W 1073750272 256",
                                                "W 1073750528 256", "W 1073750784 256"}));
}

TEST_F(RecoveryTest, AWriteThatGaveUpOnItsResendsIsWrittenAgain) {
    target_->faults().resend = 3;
    const auto data = pattern(64, 5);
    EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 64, 0), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    // Written again in a part of 44 bytes, then the rest.
    EXPECT_NE(log_text().find("Link recovery: W 1073750016 44 recovered"), std::string::npos);
}

TEST_F(RecoveryTest, AReadThatGaveUpOnMismatchesIsAskedForAgain) {
    const auto data = pattern(90, 3);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x4000);
    target_->faults().corrupt = 1.0;
    kv::fake::set_observer([this](const std::string& sent) {
        if (sent == "\x1b") target_->faults().corrupt = 0.0;
    });
    std::vector<std::uint8_t> read(90);
    EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 89, read.data()), 1);
    EXPECT_EQ(read, data);
    const std::string log = log_text();
    EXPECT_NE(log.find("Giving up - had to request resend of chunk too many times..."), std::string::npos);
    EXPECT_NE(log.find("Link recovery: R 16384 92, retry 1 of 3"), std::string::npos) << log;
    EXPECT_NE(log.find(" recovered\n"), std::string::npos) << log;
}

// How many reads were asked for that start as given (a confirming reading
// starts a word earlier).
int reads_at(const std::string& prefix) {
    const auto lines = kv::fake::sent_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST_F(RecoveryTest, NoChunkIsTakenOnOneReading) {
    // Two lines of the same byte sum: the second is the first reversed.
    auto data = pattern(92, 7);
    std::reverse_copy(data.begin(), data.begin() + 45, data.begin() + 45);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x4000);
    // Each case spoils the first reading only; the checksum still matches.
    struct Case {
        const char* name;
        std::function<void(std::vector<kv::fake::ScriptedReply>&)> spoil;
    };
    const Case cases[] = {
        {"a line repeated and the next lost", [](auto& a) { a[2] = a[1]; }},
        {"two lines swapped", [](auto& a) { std::swap(a[1], a[2]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::fake::set_link([&, once = true](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) mutable {
            if (once && sent.rfind("R ", 0) == 0 && answers.size() == 5) {
                c.spoil(answers);
                once = false;
            }
        });
        kv::fake::clear_sent();
        std::vector<std::uint8_t> read(92);
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1);
        EXPECT_EQ(read, data);
        // The spoilt reading, one that disagrees with it, one that agrees.
        EXPECT_EQ(reads_at("R 16384 ") + reads_at("R 16380 "), 3);
    }
    // A clean link: two readings.
    kv::fake::set_link(nullptr);
    kv::fake::clear_sent();
    std::vector<std::uint8_t> read(92);
    EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), 1);
    EXPECT_EQ(reads_at("R 16384 ") + reads_at("R 16380 "), 2);

    // Readings that never agree fail the read rather than pick one.
    int readings = 0;
    kv::fake::set_observer([&](const std::string& sent) {
        if (sent.rfind("R 16384 ", 0) == 0 || sent.rfind("R 16380 ", 0) == 0) {
            target_->flash()[0x4000] = static_cast<std::uint8_t>(++readings);
        }
    });
    EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), -18);
    // Four readings of the whole chunk (the third disagreement reads it in
    // a smaller part), then those of its first 44 bytes.
    EXPECT_EQ(readings, 4 + 1 + 1 + kRetries);
}

// A link that swaps two lines of every answer of more than five lines: no
// two readings of a whole chunk agree, and the read goes on in parts small
// enough to pass.
TEST_F(RecoveryTest, ReadingsThatKeepDisagreeingAreReadInSmallerParts) {
    const auto data = pattern(900, 4);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x6000);
    kv::fake::set_link([](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) {
        if (sent.rfind("R ", 0) == 0 && answers.size() > 7) std::swap(answers[1], answers[2]);
    });
    std::vector<std::uint8_t> read(900);
    EXPECT_EQ(kv::read_memory(0x6000, 0x6000 + 899, read.data()), 1);
    EXPECT_EQ(read, data);
    EXPECT_NE(log_text().find("Confirming: the readings disagree; read again in smaller parts"), std::string::npos);
}

// The sizes of the "R" requests sent since the last clear_sent().
std::vector<unsigned long> read_sizes() {
    std::vector<unsigned long> sizes;
    for (const std::string& l : kv::fake::sent_lines()) {
        unsigned long a = 0, n = 0;
        if (std::sscanf(l.c_str(), "R %lu %lu", &a, &n) == 2) sizes.push_back(n);
    }
    return sizes;
}

// The read path held to what the write path's tests hold it to: where a
// read gives up, that a chunk split after a loss grows back to its whole
// size, and that a read given up leaves the target at its prompt.
TEST_F(RecoveryTest, ReadPathAChunkGivesUpAtItsThirdMismatchWithRecoveryOnAndOff) {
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

TEST_F(RecoveryTest, ReadPathAChunkSplitAfterALossGrowsBackToItsWholeSize) {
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

// A clean read moves on: each chunk is asked for once without link recovery
// and twice with it (its reading and the one that confirms it), whatever the
// shapes of the requests. A read that took a reading for settled without
// moving on would ask for ever; after a bound well above what a clean read
// needs the target stops answering, so that such a read ends, and fails here.
TEST_F(RecoveryTest, ReadPathACleanReadAsksForEachChunkAtMostTwice) {
    const auto data = pattern(16 * 1024, 5);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x8000);
    // Requests are at least 900 - 28 bytes (the shortest shape).
    const int chunks = (16 * 1024 + 871) / 872;
    struct Case {
        int retries;
        int most;  // "R"s a clean read may send
    };
    for (const Case c : {Case{0, chunks}, Case{kRetries, 2 * chunks + 2}}) {
        SCOPED_TRACE(c.retries);
        kv::settings().link_retries = c.retries;
        target_->faults().silent_after = -1;
        kv::fake::set_observer([this, &c, asked = 0](const std::string& sent) mutable {
            if (sent.rfind("R ", 0) == 0 && ++asked > 4 * c.most) target_->faults().silent_after = 0;
        });
        kv::fake::clear_sent();
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(kv::read_memory(0x8000, 0x8000 + static_cast<std::uint32_t>(data.size()) - 1, out.data()), 1);
        EXPECT_EQ(out, data);
        EXPECT_LE(static_cast<int>(read_sizes().size()), c.most);
    }
    target_->faults().silent_after = -1;
}

TEST_F(RecoveryTest, ReadPathAReadGivenUpLeavesTheTargetAtItsPrompt) {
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

// A copy is never sent twice blindly: after a lost answer the block is read
// back. The three outcomes, by what the flash then holds.
TEST_F(RecoveryTest, ACopyWhoseAnswerIsLostIsDecidedByTheFlash) {
    const auto image = pattern(1024, 1);
    const std::string hex = hex_file(HexText().data(0x8000, image));

    // The copy never reached the target: the block is blank, copied again.
    lose("C 32768");
    EXPECT_EQ(program(hex)->status, 1) << text();
    EXPECT_EQ(flash(0x8000, 1024), image);
    EXPECT_EQ(copied_blocks(), (std::vector<std::uint32_t>{0x8000, 0x8000}));
    EXPECT_EQ(target_->stats().pages_reprogrammed, 0u);

    // The copy was done, its answer came too late: identical, done.
    std::fill(target_->flash().begin() + 0x8000, target_->flash().begin() + 0x10000, 0xFF);
    kv::fake::clear_sent();
    kv::fake::set_observer([this](const std::string& sent) {
        target_->faults().delay_ms = sent.rfind("C 32768", 0) == 0 ? 5000 : 0;
    });
    EXPECT_EQ(program(hex)->status, 1) << text();
    EXPECT_EQ(flash(0x8000, 1024), image);
    EXPECT_EQ(copied_blocks(), (std::vector<std::uint32_t>{0x8000}));

    // The block holds other bytes: no copy over them, a failure that names it.
    std::fill(target_->flash().begin() + 0x8000, target_->flash().begin() + 0x8400, 0x00);
    kv::fake::clear_sent();
    const auto reprogrammed = target_->stats().pages_reprogrammed;
    lose("C 32768");
    kv_result* r = program(hex);
    EXPECT_EQ(r->status, -18);
    EXPECT_NE(std::string(r->text).find("0x00008000"), std::string::npos) << r->text;
    EXPECT_NE(std::string(r->text).find("erase its sector"), std::string::npos) << r->text;
    EXPECT_EQ(copied_blocks(), (std::vector<std::uint32_t>{0x8000}));
    EXPECT_EQ(target_->stats().pages_reprogrammed, reprogrammed);
}

// A late copy of an earlier command, handled by the target right before the
// next datagram that starts with prefix: its answer comes first, a return
// code that the exchange's own command cannot give.
void late_copy_before(lpcsim::Target* target, const std::string& prefix, const std::string& late) {
    kv::fake::set_observer([target, prefix, late, done = false](const std::string& sent) mutable {
        if (done || sent.rfind(prefix, 0) != 0) return;
        done = true;
        std::vector<lpcsim::Reply> replies;
        const std::string line = late + "\r\n";
        target->receive(line.data(), line.size(), kv::fake::clock_ms(), replies);
        for (const lpcsim::Reply& r : replies) kv::fake::inject(kvtest::kTargetIp, r.bytes);
    });
}

// A late copy of block 0x7000's copy command, handled after block 0x4C00's
// prepare: it programs 0x4C00's staged bytes over 0x7000 and uses the
// preparation up, so 0x4C00's own copy is refused or answered in its place;
// 0x4C00 is copied again and nothing of its own exchanges shows 0x7000. The
// call reads back what it copied and fails naming 0x7000. A copy in doubt
// that hit nothing (its answer lost, the block found programmed) costs that
// read-back and succeeds; a clean run reads nothing back.
TEST_F(RecoveryTest, ALateCopyOfAnEarlierBlocksCopyFailsTheCall) {
    const auto high = pattern(1024, 3);
    const auto low = pattern(1024, 9);
    const std::string hex = hex_file(HexText().data(0x7000, high).data(0x4C00, low));
    const std::string late = "C 28672 1073745920 1024";
    struct Row {
        const char* name;
        std::function<void()> arrange;
        int status;
        bool read_back;
    };
    const std::vector<Row> rows = {
        {"the late copy's answer taken for the copy's", [&] { late_copy_before(target_, "C 19456", late); }, -18, true},
        {"the late copy's answer lost: the copy refused as not prepared",
         [&] {
             kv::fake::set_observer([this, late, done = false](const std::string& sent) mutable {
                 if (done || sent.rfind("C 19456", 0) != 0) return;
                 done = true;
                 std::vector<lpcsim::Reply> ignored;
                 const std::string line = late + "\r\n";
                 target_->receive(line.data(), line.size(), kv::fake::clock_ms(), ignored);
             });
         },
         -18, true},
        {"a copy answer lost, nothing hit", [&] { lose("C 19456"); }, 1, true},
        {"a clean link", [] {}, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::fill(target_->flash().begin() + 0x2000, target_->flash().begin() + 0x8000, 0xFF);
        const std::size_t logged = log_text().size();
        row.arrange();
        kv::fake::clear_sent();
        kv_result* r = program(hex);
        kv::fake::set_observer(nullptr);
        target_->faults().drop = 0.0;
        EXPECT_EQ(r->status, row.status) << r->text;
        EXPECT_EQ(flash(0x4C00, 1024), low);
        EXPECT_EQ(flash(0x7000, 1024) == high, row.status == 1);
        if (row.status != 1) {
            EXPECT_EQ(std::string(r->text), "Operation Failed. (programming - the block at 0x00007000 differs from the image after a copy "
                                            "in doubt; erase its sector and program again)");
        }
        const bool read_back = log_text().find("Copies in doubt: the blocks copied are read back", logged) != std::string::npos;
        EXPECT_EQ(read_back, row.read_back);
        bool read_high = false;
        for (const std::string& c : commands()) read_high = read_high || c.rfind("R 28672 ", 0) == 0;
        EXPECT_EQ(read_high, row.read_back);
    }
}

// A return code the command cannot give is another command's answer: with
// link recovery the exchange runs again and succeeds; without, the
// operation fails as a refusal, and nothing of either answer is left for the
// next command.
TEST_F(RecoveryTest, AnAnswerTheCommandCannotHaveIsABrokenExchange) {
    const auto data = pattern(300, 5);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x3000);
    std::vector<std::uint8_t> read(300);
    struct Row {
        const char* name;
        const char* before;
        const char* late;  // its answer: "9" unprepared, "10" a difference, "8" not blank
        std::function<int()> call;
        std::function<bool()> done;
        int status;  // with link recovery
        int refused;
    };
    const std::vector<Row> rows = {
        {"erase before a write", "W 1073750016", "E 3 3", [&] { return kv::write_memory(0x40002000, data.data(), 300, 0); },
         [&] { return std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000); }, 1, -18},
        {"erase before a read", "R 12288", "E 3 3",
         [&] {
             std::fill(read.begin(), read.end(), 0);
             return kv::read_memory(0x3000, 0x3000 + 299, read.data());
         },
         [&] { return read == data; }, 1, -18},
        {"compare before a prepare", "P 0 27", "M 12288 1073745920 4", [] { return kv::prepare_all_sectors(); },
         [] { return true; }, 1, -18},
        {"copy before a blank check", "I 9 9", "C 8192 1073745920 256",
         [] {
             std::uint8_t out[4];
             return kv::blank_check_sector(9, out);
         },
         [] { return true; }, 2, -18},
        {"blank check before a part id", "J", "I 3 3",
         [] {
             char id[kv::kPartIdBytes];
             return kv::read_part_id(id);
         },
         [] { return true; }, 1, -18},
    };
    for (const bool recovery : {true, false}) {
        kv::settings().link_retries = recovery ? kRetries : 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (recovery ? ", recovery on" : ", recovery off"));
            // A fresh target each time: nothing prepared.
            target_ = &kv::fake::add_target(kvtest::kTargetIp);
            std::copy(data.begin(), data.end(), target_->flash().begin() + 0x3000);
            ASSERT_EQ(kv::unlock_bootloader(), 1);
            late_copy_before(target_, row.before, row.late);
            const int status = row.call();
            kv::fake::set_observer(nullptr);
            if (recovery) {
                EXPECT_EQ(status, row.status);
                EXPECT_TRUE(row.done());
            } else {
                EXPECT_EQ(status, row.refused);
            }
            // The next command reads its own answer.
            char id[kv::kPartIdBytes];
            EXPECT_EQ(kv::read_part_id(id), 1);
            EXPECT_STREQ(id, target_->part_id().c_str());
        }
    }
}

// A target that restarts (a power dip, a watchdog) comes back locked and
// unsynchronised, its RAM lost: the prepare before a copy, or the erase,
// is refused as locked. With link recovery the handshake and the unlock run
// again, the block is staged again, and the work goes on; without, the
// operation fails as refused.
TEST_F(RecoveryTest, ATargetThatRestartedIsSynchronisedAndUnlockedAgain) {
    const auto image = pattern(8192, 6);
    const std::string hex = hex_file(HexText().data(0x8000, image));
    auto restart_before = [this](const std::string& prefix, int nth) {
        kv::fake::set_observer([this, prefix, nth, seen = 0](const std::string& sent) mutable {
            if (sent.rfind(prefix, 0) != 0 || ++seen != nth) return;
            target_->reset();
            std::fill(target_->ram().begin(), target_->ram().end(), 0);
        });
    };
    for (const bool recovery : {true, false}) {
        SCOPED_TRACE(recovery ? "recovery on" : "recovery off");
        kv::settings().link_retries = recovery ? kRetries : 0;
        std::fill(target_->flash().begin() + 0x8000, target_->flash().begin() + 0xA000, 0xFF);
        restart_before("P 0 ", 2);  // the second block's prepare, its block staged
        kv_result* r = program(hex);
        if (recovery) {
            EXPECT_EQ(r->status, 1) << text();
            EXPECT_EQ(flash(0x8000, 8192), image);
            EXPECT_NE(log_text().find("restarted (locked); synchronising and unlocking again"), std::string::npos);
            EXPECT_TRUE(target_->synchronised() && target_->unlocked());
        } else {
            EXPECT_EQ(r->status, -2);  // the prepare before a copy refused
        }
        std::fill(target_->flash().begin() + 0x8000, target_->flash().begin() + 0xA000, 0x00);
        restart_before("E 8 8", 1);
        ASSERT_EQ(kv::unlock_bootloader(), 1);
        EXPECT_EQ(kv::erase_sector(8), recovery ? 1 : -18);
        if (recovery) {
            EXPECT_EQ(flash(0x8000, 8192), std::vector<std::uint8_t>(8192, 0xFF));
        }
        kv::fake::set_observer(nullptr);
        ASSERT_EQ(kv::unlock_bootloader(), 1);
    }
}

// A block that reached RAM otherwise than sent with its checksum intact
// (two bytes swapped on the way keep a plain sum): the read-back compares
// every byte, the last of the block too, and writes it again.
TEST_F(RecoveryTest, TheReadBackOfAWriteComparesEveryByte) {
    const auto data = pattern(300, 2);
    for (const std::uint32_t at : {4u, 150u, 299u}) {
        SCOPED_TRACE(at);
        kv::fake::set_observer([this, at, done = false](const std::string& sent) mutable {
            if (done || sent.rfind("R 1073750020 ", 0) != 0) return;  // the read-back after its lead word
            done = true;
            target_->ram()[0x2000 + at] ^= 0x5A;
        });
        EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 300, 0), 1);
        kv::fake::set_observer(nullptr);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    }
}

// A datagram too many after the first reading of each chunk: each chunk
// needs one reading more, and that is counted for its own chunk only, so a
// long read never goes on in smaller parts for it.
TEST_F(RecoveryTest, ReadingsAgainAreCountedPerChunk) {
    const auto data = pattern(6 * 900, 3);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x10000);
    kv::fake::set_link([seen = std::vector<std::string>()](const std::string& sent, std::vector<kv::fake::ScriptedReply>& a) mutable {
        if (sent.rfind("R ", 0) != 0 || a.empty()) return;
        const std::string at = sent.substr(2, sent.find(' ', 2) - 2);
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) return;
        seen.push_back(at);
        a.push_back(a.back());  // the checksum line twice
    });
    std::vector<std::uint8_t> read(data.size());
    EXPECT_EQ(kv::read_memory(0x10000, 0x10000 + static_cast<std::uint32_t>(data.size()) - 1, read.data()), 1);
    kv::fake::set_link(nullptr);
    EXPECT_EQ(read, data);
    EXPECT_EQ(log_text().find("read again in smaller parts"), std::string::npos) << log_text();
}

// The retries of a read's part start fresh once it got a sound reading:
// losses that add up to more than the retry setting, each run of them
// broken by an answer, do not fail the read; a part that gets nothing
// through fails after the setting's retries, and one that keeps half
// answering (a sound reading, then a loss, for ever) still ends.
TEST_F(RecoveryTest, ReadRetriesStartFreshAfterASoundReading) {
    const auto data = pattern(92, 5);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x4000);
    struct Row {
        const char* name;
        std::function<bool(int)> lost;  // whether the answer to the nth "R" is lost
        int status;
        int reads;  // the readings asked for, when they are known
    };
    const Row rows[] = {
        // Two losses, a sound reading, two losses, then two that agree.
        {"losses between answers", [](int n) { return n < 2 || n == 3 || n == 4; }, 1, 9},
        {"nothing gets through", [](int) { return true; }, -18, 1 + kRetries},
        {"every other answer lost", [](int n) { return n % 2 == 1; }, -18, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int reads = 0;
        kv::fake::set_link([&](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) {
            if (sent.rfind("R ", 0) == 0 && row.lost(reads++)) answers.clear();
        });
        std::vector<std::uint8_t> read(92);
        EXPECT_EQ(kv::read_memory(0x4000, 0x4000 + 91, read.data()), row.status);
        kv::fake::set_link(nullptr);
        if (row.status == 1) {
            EXPECT_EQ(read, data);
        }
        if (row.reads != 0) {
            EXPECT_EQ(reads, row.reads);
        } else {
            // At most the setting's fresh starts of the setting's retries.
            EXPECT_LE(reads, 2 * (1 + kRetries) * (1 + kRetries));
        }
    }
}

// KV_GIVE_UP_AFTER: a target silent for a while (a cable pulled and put
// back) costs no retries while it is silent for less than the setting; the
// write goes through once it answers again. Silent for longer, or without
// the setting, the write fails when its retries are spent.
TEST_F(RecoveryTest, ASilentTargetIsTriedUntilItHasBeenSilentTooLong) {
    const auto data = pattern(1024, 4);
    struct Row {
        int give_up_s;
        std::uint64_t outage_ms;
        int status;
    };
    for (const Row& row : {Row{30, 20000, 1}, Row{30, 29000, 1}, Row{30, 45000, -18}, Row{0, 20000, -18}}) {
        SCOPED_TRACE(std::to_string(row.give_up_s) + " s, silent " + std::to_string(row.outage_ms) + " ms");
        kv::settings().give_up_after_s = row.give_up_s;
        std::fill(target_->ram().begin() + 0x2000, target_->ram().begin() + 0x2400, 0);
        kv::fake::set_observer([this, &row, from = std::uint64_t{0}](const std::string& sent) mutable {
            if (from == 0 && sent.rfind("W ", 0) == 0) from = kv::fake::clock_ms();
            target_->faults().drop = from != 0 && kv::fake::clock_ms() < from + row.outage_ms ? 1.0 : 0.0;
        });
        const int status = kv::write_memory(0x40002000, data.data(), 1024, 0);
        kv::fake::set_observer(nullptr);
        target_->faults().drop = 0.0;
        EXPECT_EQ(status, row.status);
        if (row.status == 1) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
        }
    }
    kv::settings().give_up_after_s = 0;
}

// A link that swaps the second and third data line of every write part of
// three lines or more on their way to the target: the plain sum keeps its
// value, so every such part reads back otherwise than written. The block is written
// again in smaller parts until a part is too small to be swapped, and the
// next write starts whole again.
TEST_F(RecoveryTest, AWriteThatKeepsReadingBackWrongIsWrittenInSmallerParts) {
    kv::settings().link_retries = 10;
    kv::fake::set_observer([this, lines = 0, in_part = 0ul](const std::string& sent) mutable {
        if (sent.rfind("W ", 0) == 0) {
            lines = 0;
            in_part = (std::stoul(sent.substr(sent.rfind(' ') + 1)) + 44) / 45;
        } else {
            ++lines;
        }
        target_->faults().reorder_in = lines == 2 && in_part >= 3 ? 1.0 : 0.0;
    });
    const auto data = pattern(512, 7);
    EXPECT_EQ(kv::write_memory(0x40002000, data.data(), 512, 0), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target_->ram().begin() + 0x2000));
    kv::fake::set_observer(nullptr);
    target_->faults().reorder_in = 0.0;
    kv::fake::clear_sent();
    EXPECT_EQ(kv::write_memory(0x40003000, data.data(), 512, 0), 1);
    EXPECT_EQ(commands().front(), "W 1073754112 512");
}

TEST_F(RecoveryTest, RetriesAreBoundedAndRefusalsAreNotRetried) {
    // A refusal is a complete exchange: not run again.
    target_->faults().refuse.push_back({"P", 11, 1});
    EXPECT_EQ(kv::prepare_all_sectors(), -18);
    EXPECT_EQ(log_text().find("Link recovery"), std::string::npos);

    // A target that answers nothing: the exchange and its three retries,
    // each a read time-out and a settle window, then the failure.
    target_->faults().silent_after = 0;
    kv::fake::clear_sent();
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(kv::prepare_all_sectors(), -2);
    EXPECT_EQ(commands(), (std::vector<std::string>{"P 0 27", "P 0 27", "P 0 27", "P 0 27"}));
    EXPECT_LE(kv::fake::clock_ms() - start, (1 + kRetries) * (4000u + 50u + 50u));
    const std::string log = log_text();
    for (int i = 1; i <= kRetries; ++i) {
        EXPECT_NE(log.find("Link recovery: P 0 27, retry " + std::to_string(i) + " of 3\n"), std::string::npos);
    }
    EXPECT_EQ(log.find("recovered"), std::string::npos);
}

TEST_F(RecoveryTest, GoIsNeverSentTwice) {
    lose("G ");
    EXPECT_EQ(kv::go_to_address(0x2000, false), 1);
    EXPECT_EQ(commands('G').size(), 1u);
}

// The handshake starts with the abort byte, so a target left inside a
// transfer by a host that went away is back at its prompt.
TEST_F(RecoveryTest, TheHandshakeBringsATargetBackFromATransfer) {
    ASSERT_TRUE(kv::send_command("W 1073745920 512"));
    char line[100];
    ASSERT_TRUE(kv::read_response_line(line, 100));
    kv::fake::clear_sent();
    EXPECT_EQ(kvtest::connect()->status, 1);
    ASSERT_FALSE(kv::fake::sent_lines().empty());
    EXPECT_EQ(kv::fake::sent_lines().front(), "\x1b");
    char id[kv::kPartIdBytes];
    EXPECT_EQ(kv::read_part_id(id), 1);

    kv::settings().link_retries = 0;
    kv::fake::clear_sent();
    EXPECT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(kv::fake::sent_lines().front(), "?");
}

// A board that does not answer at all is found out after five retries of
// the handshake whatever the retry setting, while any other exchange gets
// them all.
TEST_F(RecoveryTest, TheHandshakeIsRunAgainAtMostFiveTimes) {
    kv::settings().link_retries = 10;
    target_->faults().drop = 1.0;
    kv::fake::clear_sent();
    EXPECT_EQ(kv::synchronise(), -2);
    const auto lines = kv::fake::sent_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("?")), 6);
    EXPECT_NE(log_text().find("Link recovery: handshake, retry 5 of 5"), std::string::npos);
    kv::fake::clear_sent();
    char id[kv::kPartIdBytes];
    EXPECT_NE(kv::read_part_id(id), 1);
    const auto queries = kv::fake::sent_lines();
    EXPECT_EQ(std::count(queries.begin(), queries.end(), std::string("J")), 11);
}

// Verify reads a block that differs once more and reports only what both
// reads show: here the first read sees a byte the flash no longer holds, in
// its first reading only (which the read's own second reading settles), or
// in both its readings, which agree on it (which verify's second read
// settles).
TEST_F(RecoveryTest, VerifyReportsOnlyADifferenceBothReadsShow) {
    const auto image = pattern(512, 7);
    std::copy(image.begin(), image.end(), target_->flash().begin() + 0x6000);
    const std::string hex = hex_file(HexText().data(0x6000, image));
    int reads = 0;
    struct Case {
        int spoilt;    // readings that see the other byte
        int readings;  // readings in all
    };
    // The first reading disagrees with the second, which the third confirms;
    // or one read of two readings, then the second read of two more.
    for (const Case c : {Case{1, 3}, Case{2, 4}}) {
        SCOPED_TRACE(c.spoilt);
        reads = 0;
        kv::fake::set_observer([&](const std::string& sent) {
            if (sent.rfind("R 24576 ", 0) != 0 && sent.rfind("R 24572 ", 0) != 0) return;
            ++reads;
            target_->flash()[0x6010] = reads <= c.spoilt ? static_cast<std::uint8_t>(image[0x10] ^ 0xFF) : image[0x10];
        });
        EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, 1) << text();
        EXPECT_EQ(reads, c.readings);
    }

    // A difference that stays is reported, after the second read.
    reads = 0;
    kv::fake::set_observer(nullptr);
    target_->flash()[0x6020] ^= 0x01;
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, -17);
    EXPECT_NE(text().find("0x00006020"), std::string::npos) << text();

    // Without recovery one read decides.
    kv::settings().link_retries = 0;
    kv::fake::clear_sent();
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, -17);
    EXPECT_EQ(commands('R').size(), 1u);
}

// With recovery verify reads up to seven neighbouring blocks in one call,
// each chunk still confirmed by two readings, and compares and reports
// block by block; a block not compared ends a span. Without recovery each
// block is one read.
TEST_F(RecoveryTest, VerifyReadsNeighbouringBlocksTogether) {
    const auto image = pattern(8 * 512, 3);
    std::copy(image.begin(), image.end(), target_->flash().begin() + 0x6000);
    HexText records;
    records.data(0x6000, std::vector<std::uint8_t>(image.begin(), image.begin() + 8 * 512));
    records.data(0x7400, std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
    std::copy(image.begin(), image.begin() + 512, target_->flash().begin() + 0x7400);
    const std::string hex = hex_file(records);
    // The reads' address ranges, merged where they touch or overlap.
    auto ranges = [] {
        std::vector<std::pair<unsigned long, unsigned long>> out;
        for (const std::string& c : commands('R')) {
            unsigned long a = 0, n = 0;
            if (std::sscanf(c.c_str(), "R %lu %lu", &a, &n) != 2 || a < 0x5000) continue;
            if (!out.empty() && a <= out.back().second) {
                out.back().first = std::min(out.back().first, a);
                out.back().second = std::max(out.back().second, a + n);
            } else {
                out.push_back({a, a + n});
            }
        }
        return out;
    };
    using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;
    kvtest::Progress progress;
    kv::fake::clear_sent();
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, &kvtest::Progress::record, progress.user())->status, 1);
    // 0x6000..0x6DFF in one call (five requests), 0x6E00, then 0x7400,
    // each request once: the image it matches confirms it.
    EXPECT_EQ(ranges(), (Ranges{{0x6000, 0x7000}, {0x7400, 0x7600}}));
    EXPECT_EQ(commands('R').size(), 5u + 1u + 1u);
    std::vector<std::intptr_t> compared;
    for (const auto& c : progress.calls) {
        if (c.reason == 6 && c.value >= 0x6000 && c.value < 0x7600) compared.push_back(c.value);
    }
    EXPECT_EQ(compared.size(), 11u);  // 0x6000..0x75FF block by block, compared or not
    EXPECT_TRUE(std::is_sorted(compared.begin(), compared.end()));

    // A difference in the sixth block is reported at its address.
    target_->flash()[0x6A10] ^= 0x01;
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, -17);
    EXPECT_NE(text().find("0x00006A10"), std::string::npos);

    kv::settings().link_retries = 0;
    target_->flash()[0x6A10] ^= 0x01;
    kv::fake::clear_sent();
    EXPECT_EQ(_kv_verify(hex.c_str(), 0, nullptr, 0)->status, 1);
    EXPECT_EQ(commands('R').size(), 9u);
    EXPECT_EQ(commands('R').front(), "R 24576 512");
}

}  // namespace

namespace {

// KV_SEND_DELAY=auto: no pause at first; a pace is kept where the losses it
// prevents cost more than its pause, on virtual time against links that lose
// what comes too fast, lose at random, or both.
class PacingTest : public kvtest::DriverTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        kv::settings().link_retries = 5;
        kv::settings().send_delay_auto = true;
        DriverTest::SetUp();
        target_ = &kv::fake::add_target(kvtest::kTargetIp);
        enable_log();
        ASSERT_EQ(kvtest::connect(7003, kvtest::kTargetIp, 6)->status, 1);  // ceiling 6 ms
    }
    void TearDown() override {
        kv::fake::set_observer(nullptr);
        kv::fake::set_link(nullptr);
        kv::settings() = saved_;
        DriverTest::TearDown();
    }
    // The pause after the latest "J", in microseconds: the time from it to
    // the next one sent, less the 0.1 ms that, without link recovery, a line
    // sent after an answer gives a copy of that answer to land.
    static std::uint64_t last_gap() {
        const auto& s = kv::fake::sent();
        return s[s.size() - 1].at_us - s[s.size() - 2].at_us - (kv::settings().link_retries == 0 ? 100 : 0);
    }
    // The link: a "J" that follows the datagram before it by less than
    // overflow_us is lost (a receive side that cannot keep up), and any "J"
    // is lost with the chance `random` (the network, whatever the pace).
    // Counts the losses of each kind.
    void set_link(std::uint64_t overflow_us, double random) {
        kv::fake::set_observer([this, overflow_us, random](const std::string& sent) {
            const auto& s = kv::fake::sent();
            const bool command = sent == "J\r\n";
            const bool too_soon = command && s.size() >= 2 && s[s.size() - 1].at_us - s[s.size() - 2].at_us < overflow_us;
            const bool by_chance = command && std::uniform_real_distribution<double>(0, 1)(rng_) < random;
            overflowed_ += too_soon;
            by_chance_ += by_chance && !too_soon;
            target_->faults().drop = too_soon || by_chance ? 1.0 : 0.0;
        });
    }
    // The receive side of a small target: it takes a datagram every line_us
    // and holds at most `queue` more while it works; one that arrives to a
    // full queue is lost (as lpcsim --rx-queue N --line-time US). Counts the
    // losses in overflowed_.
    void set_receive_queue(std::uint64_t queue, std::uint64_t line_us) {
        // The target answers a datagram once it has worked through those
        // before it: a datagram sent after an answer finds an empty queue.
        auto answered = std::make_shared<bool>(false);
        kv::fake::set_link([answered](const std::string&, std::vector<kv::fake::ScriptedReply>& answers) {
            *answered = *answered || !answers.empty();
        });
        kv::fake::set_observer([this, queue, line_us, answered, free_at = std::uint64_t{0}](const std::string&) mutable {
            const std::uint64_t now = kv::fake::sent().back().at_us;
            if (*answered) free_at = std::min(free_at, now);
            *answered = false;
            // Datagrams in the target: the one it works on and those waiting.
            const std::uint64_t held = free_at > now ? (free_at - now + line_us - 1) / line_us : 0;
            const bool full = held > queue;
            if (!full) free_at = std::max(free_at, now) + line_us;
            overflowed_ += full;
            target_->faults().drop = full ? 1.0 : 0.0;
        });
    }
    // n reads of the part id, each of which must succeed.
    void reads(int n) {
        char id[kv::kPartIdBytes];
        for (int i = 0; i < n; ++i) ASSERT_EQ(kv::read_part_id(id), 1) << i;
    }
    std::mt19937 rng_{7};
    int overflowed_ = 0;
    int by_chance_ = 0;
    kv::Settings saved_;
    lpcsim::Target* target_ = nullptr;
};

TEST_F(PacingTest, ALinkThatOverflowsKeepsThePaceThatPreventsIt) {
    kv::fake::clear_sent();
    reads(2);
    EXPECT_LT(last_gap(), 250u);  // no pause at first
    set_link(250, 0);
    reads(50);
    const int learning = overflowed_;
    EXPECT_GT(learning, 0);
    EXPECT_GE(last_gap(), 250u);
    // Once found, the pace stays: the shorter paces lost significantly more
    // often, and are tried again only rarely.
    reads(3000);
    EXPECT_LE(overflowed_ - learning, 3);
    EXPECT_GE(last_gap(), 250u);
    EXPECT_LE(last_gap(), 600u);
    EXPECT_NE(log_text().find("debug> Pace: send delay "), std::string::npos);
}

// The lines of a write block go back to back, and only such a run overflows
// a small receive side: a block that broke runs again in smaller parts, which
// pass even with no pause, so the paces just below the one that the full
// blocks need lose only now and then, and each such loss costs a recovery
// that outweighs the pause it saved many times over. Once the pace has
// climbed to what the blocks need it stays there, and the program takes
// little more than the target's own time. (A pace that steps down whenever
// the pace below has not yet lost significantly more often needs 15
// recoveries here and 1.6 times the target's time.)
// A fixed delay of 0 on the same small receive side: no pace prevents the
// overflow, so the write's part size that overflowed is remembered and not
// grown back into after every part that passes; the program takes little
// more than the target's own time and needs few recoveries. (Grown back
// into after each part that passes: 448 recoveries here.)
TEST_F(PacingTest, AFixedDelayRemembersTheWriteSizeThatOverflowed) {
    kv::settings().send_delay_auto = false;
    ASSERT_EQ(kvtest::connect(7003, kvtest::kTargetIp, 0)->status, 1);
    const auto image = kvtest::pattern(64 * 1024, 5);
    const std::string hex = path("image.hex");
    kvtest::write_file(hex, HexText().data(0x8000, image).str());
    set_receive_queue(4, 300);
    kv::fake::clear_sent();
    const std::uint64_t start = kv::fake::clock_ms();
    ASSERT_EQ(_kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1) << text();
    const std::uint64_t took = kv::fake::clock_ms() - start;
    EXPECT_EQ(std::vector<std::uint8_t>(target_->flash().begin() + 0x8000,
                                        target_->flash().begin() + 0x8000 + static_cast<std::ptrdiff_t>(image.size())),
              image);
    EXPECT_GT(overflowed_, 0);
    EXPECT_LE(count_of(log_text(), " recovered\n"), 16u);
    const std::uint64_t target_ms = kv::fake::sent().size() * 300 / 1000;
    EXPECT_LE(took, target_ms * 2) << took << " ms against " << target_ms << " ms";
}

TEST_F(PacingTest, ASmallReceiveSideThatOverflowsOnlyOnFullBlocksKeepsThePaceTheyNeed) {
    const auto image = kvtest::pattern(440 * 1024, 3);
    const std::string hex = path("image.hex");
    kvtest::write_file(hex, HexText().data(0x8000, image).str());
    set_receive_queue(4, 300);
    kv::fake::clear_sent();
    const std::uint64_t start = kv::fake::clock_ms();
    ASSERT_EQ(_kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1) << text();
    const std::uint64_t took = kv::fake::clock_ms() - start;
    EXPECT_EQ(std::vector<std::uint8_t>(target_->flash().begin() + 0x8000,
                                        target_->flash().begin() + 0x8000 + static_cast<std::ptrdiff_t>(image.size())),
              image);
    // The climb to the pace that the blocks need costs a loss or two at each
    // step of the ladder; after it, hardly any: a pace below that loses
    // again once it is tried owes twice as long a stay above before the
    // next try (with the stay the same each time, 9 recoveries here).
    const std::string log = log_text();
    EXPECT_GT(overflowed_, 0);
    EXPECT_LE(count_of(log, " recovered\n"), 6u);
    // The target's own time: the line time of every datagram sent.
    const std::uint64_t target_ms = kv::fake::sent().size() * 300 / 1000;
    EXPECT_LE(took, target_ms * 6 / 5) << took << " ms against " << target_ms << " ms";
}

// Random losses among the lines of the blocks are no reason for a pause:
// every pace loses them alike, and the pace stays at or near none.
TEST_F(PacingTest, RandomLossInTheBlocksOfAWriteKeepsThePaceNearNone) {
    const auto image = kvtest::pattern(128 * 1024, 5);
    const std::string hex = path("image.hex");
    kvtest::write_file(hex, HexText().data(0x8000, image).str());
    kv::fake::set_observer([this](const std::string&) {
        const bool lost = std::uniform_real_distribution<double>(0, 1)(rng_) < 0.01;
        by_chance_ += lost;
        target_->faults().drop = lost ? 1.0 : 0.0;
    });
    kv::fake::clear_sent();
    ASSERT_EQ(_kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1) << text();
    EXPECT_GT(by_chance_, 40);
    std::vector<std::uint64_t> gaps;
    const auto& s = kv::fake::sent();
    for (std::size_t i = 1; i < s.size(); ++i) gaps.push_back(s[i].at_us - s[i - 1].at_us);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() * 3 / 4, gaps.end());
    EXPECT_LE(gaps[gaps.size() * 3 / 4], 120u);
}

TEST_F(PacingTest, RandomLossDoesNotRaiseThePaceForEver) {
    set_link(0, 0.02);
    reads(3000);
    EXPECT_GT(by_chance_, 40);
    // Every pace loses alike, so none is kept: the pace that a loss tried
    // comes down again, and no run of losses carries it to the ceiling.
    EXPECT_LE(last_gap(), 300u);
    EXPECT_EQ(log_text().find("debug> Pace: send delay 6 ms\n"), std::string::npos);
}

TEST_F(PacingTest, OverflowAndRandomLossAtOnce) {
    set_link(250, 0.03);
    reads(3000);
    const int overflowed = overflowed_;
    kv::fake::clear_sent();
    reads(2000);
    // The pace prevents the overflow and the random losses do not carry it
    // away: it stays within four times the spacing that the overflow needs
    // (the random losses push it a few steps above that, never to the
    // ceiling).
    EXPECT_LE(overflowed_ - overflowed, 4);
    std::vector<std::uint64_t> gaps;
    const auto& s = kv::fake::sent();
    for (std::size_t i = 1; i < s.size(); ++i) gaps.push_back(s[i].at_us - s[i - 1].at_us);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 250u);
    EXPECT_LE(gaps[gaps.size() / 2], 1000u);
}

// A loss that may be an overflow, of the exchange being run again after a
// loss, doubles the pace at once: the repeat of a block that overflowed a
// receive side overflows it again at the same pace, and a pace that climbed
// one step per loss would spend the call's retries before it got there.
TEST_F(PacingTest, ARepeatLostInARunDoublesThePaceAtOnce) {
    kv::PacingState& p = kv::state().channel.pacing;
    // The datagrams in runs have lost more often than the others: a loss in
    // a run may be the receive side's.
    p.run_datagrams = 64;
    p.other_datagrams = 64;
    p.sent_in_a_row = 12;
    kv::note_loss();
    const std::uint32_t first = p.pace_us;
    ASSERT_GT(first, 0u);
    p.sent_in_a_row = 12;
    kv::note_loss();  // the repeat, lost in its run as well
    EXPECT_GE(p.pace_us, 2 * first - 1);
}

TEST_F(PacingTest, WithoutRecoveryOrWithoutAutoThePauseIsTheConnectOptions) {
    kv::settings().link_retries = 0;
    char id[kv::kPartIdBytes];
    kv::fake::clear_sent();
    ASSERT_EQ(kv::read_part_id(id), 1);
    ASSERT_EQ(kv::read_part_id(id), 1);
    EXPECT_EQ(last_gap(), 6000u);
    kv::settings().link_retries = 5;
    kv::settings().send_delay_auto = false;
    ASSERT_EQ(kv::read_part_id(id), 1);
    EXPECT_EQ(last_gap(), 6000u);
    EXPECT_EQ(log_text().find("Pace:"), std::string::npos);
}

}  // namespace
