// Every exchange reads its own answer: duplicated answers are drained before
// the next command, a broken exchange ends with the receive side flushed, an
// answer that comes after the time-out is never taken for a later command's,
// and no byte above the bootloader's RAM area is taken without its checksum.
#include <algorithm>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "link/channel.h"
#include "link/neighbour.h"
#include "program_support.h"
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/transfer.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

constexpr std::uint32_t kRamWork = 0x40001000u;

class ResyncTest : public kvtest::TargetTest {
protected:
    std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) const {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 7 * i);
        return v;
    }
    bool sector_blank(int sector) const {
        const auto& s = target_->sectors()[static_cast<std::size_t>(sector)];
        const auto& f = target_->flash();
        return std::all_of(f.begin() + s.first, f.begin() + s.second + 1, [](std::uint8_t b) { return b == 0xFF; });
    }
};

// A not-blank answer whose "8" was lost reads as "0", the blank answer, and
// its other lines come a moment behind: the "0" is not taken for blank while
// they may still be on their way.
TEST_F(ResyncTest, ANotBlankAnswerThatLostItsReturnCodeIsNeverBlank) {
    std::fill(target_->flash().begin() + 0x2000, target_->flash().end(), 0x00);
    kv::fake::set_link([](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) {
        if (sent.rfind("I ", 0) != 0 || answers.size() != 3) return;
        answers.erase(answers.begin());
        for (std::size_t i = 0; i < answers.size(); ++i) answers[i].delay_ms += static_cast<std::uint32_t>(i);
    });
    std::uint8_t offset[4];
    EXPECT_EQ(kv::blank_check_sector(14, offset), -2);
    kv::fake::set_link(nullptr);
    EXPECT_EQ(kv::blank_check_sector(14, offset), 3);
}

// Every answer of the target arrives twice. A command that is refused must be
// reported as refused, not with the "0" of the command before it.
TEST_F(ResyncTest, DuplicatedAnswersAreNotTakenForTheNextCommands) {
    target_->faults().duplicate = 1.0;
    std::fill(target_->flash().begin() + 0x2000, target_->flash().end(), 0x00);
    const auto& sectors = target_->sectors();
    std::fill(target_->flash().begin() + sectors[13].first, target_->flash().begin() + sectors[13].second + 1, 0xFF);

    // Blank check: sector 13 blank, 14 not. A "0" with another line behind
    // it cannot be told from a not-blank answer that lost its "8", so the
    // blank sector is a failure here, never "not blank". The other is never
    // "blank", and never not blank at the offset 8 that the copy of its "8"
    // would give: an offset that reads as the return code, with a line more
    // behind the answer, is a broken exchange too.
    std::uint8_t offset[4];
    EXPECT_EQ(kv::blank_check_sector(13, offset), -2);
    EXPECT_EQ(kv::blank_check_sector(14, offset), -2);
    EXPECT_EQ(kv::blank_check_sector(13, offset), -2);
    EXPECT_EQ(kv::blank_check_sector(14, offset), -2);

    // The part identification and the boot code version: the copy of the
    // return code is not taken for the value.
    char id[kv::kPartIdBytes] = {};
    EXPECT_EQ(kv::read_part_id(id), -18);
    char version[18] = {};
    EXPECT_EQ(kv::read_boot_code_version(version), -2);

    // Erase refused with "9": the sector keeps its bytes and the erase says so.
    target_->faults().refuse.push_back({"E", 9, -1});
    std::int32_t list[KV_SECTOR_LIST_ENTRIES] = {};
    list[14] = 1;
    EXPECT_EQ(_kv_erase(KV_ERASE_SECTOR_LIST, list, 0, nullptr, 0, nullptr)->status, -18);
    EXPECT_FALSE(sector_blank(14));
    target_->faults().refuse.clear();

    // A copy refused with "9": the program fails, the flash stays blank.
    std::fill(target_->flash().begin() + 0x2000, target_->flash().end(), 0xFF);
    target_->faults().refuse.push_back({"C", 9, -1});
    const std::string hex = path("image.hex");
    kvtest::write_file(hex, kvtest::HexText().data(0x4000, pattern(256, 3)).str());
    EXPECT_EQ(_kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, -18);
    EXPECT_TRUE(sector_blank(4));
    target_->faults().refuse.clear();

    // And with nothing refused the program does its work. (A read cannot:
    // a duplicated line inside a multi-line answer breaks the chunk.)
    EXPECT_EQ(_kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1);
    const auto image = pattern(256, 3);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), target_->flash().begin() + 0x4000));
}

// A fault-free run drains nothing and logs nothing more.
TEST_F(ResyncTest, AFaultFreeExchangeLogsOnlyItsOwnLines) {
    enable_log();
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    const std::string log = log_text();
    EXPECT_EQ(log.find("Stale"), std::string::npos) << log;
    EXPECT_EQ(log.find("flush"), std::string::npos) << log;
}

// Each path that breaks an exchange: the scripted peer answers the command
// under test with a broken or unexpected answer and sends a straggler "0"
// 20 ms later. The failing call must have flushed it: the next read finds
// nothing. (A sound target sends neither; hence a scripted peer.)
struct BrokenCase {
    const char* name;
    const char* command;                // the prefix of the datagram that gets the bad answer
    std::vector<std::string> answer;    // the bad answer's datagrams
    int (*call)();
    int status;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

int call_prepare() { return kv::prepare_all_sectors(); }
int call_unlock() { return kv::unlock_bootloader(); }
int call_erase() { return kv::erase_sector(3); }
int call_sync() { return kv::synchronise(); }
int call_part_id() {
    char id[kv::kPartIdBytes];
    return kv::read_part_id(id);
}
int call_blank() {
    std::uint8_t out[4];
    return kv::blank_check_sector(5, out);
}
int call_write() {
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return kv::write_memory(kRamWork, data, 8, 0);
}
int call_copy() {
    const std::uint8_t data[256] = {};
    return kv::write_memory(0x4000, data, 256, 1);
}

class BrokenExchangeTest : public kvtest::DriverTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenExchangeTest, EndsWithTheStragglerFlushed) {
    const BrokenCase& c = GetParam();
    ASSERT_EQ(kv::register_target(11, kTargetIp, kvtest::kTargetMac), 1);
    ASSERT_EQ(kv::open_channel(), 1);
    kv::state().send_delay_ms = 0;
    enable_log();
    kv::fake::set_responder(kTargetIp, [&c](const std::string& sent, std::vector<kv::fake::ScriptedReply>& replies) {
        if (sent == "\x1b") return;
        if (sent == "?\r\n") {
            replies.push_back({"Synchronized\r\n", 0});
            return;
        }
        if (sent.rfind(c.command, 0) == 0) {
            for (const std::string& a : c.answer) replies.push_back({a, 0});
            replies.push_back({"0\r\n", 20});
            return;
        }
        // Everything else as a sound target answers it: "0" to commands,
        // "OK" to checksums, nothing to data lines.
        const bool command = sent.size() >= 3 && sent[0] >= 'A' && sent[0] <= 'Z' && (sent[1] == ' ' || sent[1] == '\r');
        const bool checksum = !sent.empty() && sent[0] >= '0' && sent[0] <= '9';
        if (command) replies.push_back({"0\r\n", 0});
        if (checksum) replies.push_back({"OK\r\n", 0});
    });
    EXPECT_EQ(c.call(), c.status);
    EXPECT_NE(log_text().find("Starting receive flush..."), std::string::npos);
    char line[100];
    EXPECT_FALSE(kv::read_response_line(line, 100)) << "left in the socket: " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BrokenExchangeTest,
    ::testing::Values(
        BrokenCase{"PrepareLineCut", "P ", {"0"}, call_prepare, -2},
        BrokenCase{"PrepareAnsweredOk", "P ", {"OK\r\n"}, call_prepare, -18},
        BrokenCase{"UnlockAnsweredResend", "O ", {"RESEND\r\n"}, call_unlock, -18},
        BrokenCase{"UnlockLineCut", "O ", {"0\r"}, call_unlock, -18},
        BrokenCase{"EraseAnsweredGarbage", "E ", {"x\r\n"}, call_erase, -18},
        BrokenCase{"HandshakeNotConfirmed", "Synchronized", {"RESEND\r\n"}, call_sync, -3},
        BrokenCase{"PartIdValueCut", "J", {"0\r\n", "12345"}, call_part_id, -18},
        BrokenCase{"BlankOffsetCut", "I ", {"8\r\n", "1024"}, call_blank, -2},
        BrokenCase{"BlankContentsCut", "I ", {"8\r\n", "1024\r\n", "77"}, call_blank, -2},
        BrokenCase{"WriteChecksumAnsweredZero", "36", {"0\r\n"}, call_write, -18},
        BrokenCase{"CopyLineCut", "C ", {"0"}, call_copy, -18}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.name); });

// A refusal, one return code as the whole answer, is a complete exchange:
// nothing to flush. A protected device's level is read with the documented log.
// Values that read as the line before them are taken when nothing follows:
// a not-blank sector whose first data is at offset 8.
TEST_F(ResyncTest, AValueThatReadsAsItsReturnCodeIsTakenWhenNothingFollows) {
    const auto& sectors = target_->sectors();
    std::fill(target_->flash().begin() + sectors[14].first, target_->flash().begin() + sectors[14].second + 1, 0xFF);
    target_->flash()[sectors[14].first + 8] = 0x12;
    std::uint8_t offset[4];
    EXPECT_EQ(kv::blank_check_sector(14, offset), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(offset, offset + 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x08, 0x00}));
}

TEST_F(ResyncTest, ARefusalNeedsNoFlush) {
    target_->faults().refuse.push_back({"R", 19, -1});
    enable_log();
    kv_result* r = _kv_read_security_bits();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->values[0], 1);
    const std::string log = log_text();
    EXPECT_EQ(log.find("Starting receive flush..."), std::string::npos) << log;
    EXPECT_NE(log.find("debug> CRP set to level 1\n"), std::string::npos) << log;
}

// A target that stalls once past the read time-out: the answer of the read
// that timed out arrives before the next read's and must not be taken for it.
TEST_F(ResyncTest, AnAnswerAfterTheTimeOutIsNotTakenForTheNextRead) {
    const auto a = pattern(512, 1);
    const auto b = pattern(512, 100);
    std::copy(a.begin(), a.end(), target_->flash().begin() + 0x2000);
    std::copy(b.begin(), b.end(), target_->flash().begin() + 0x3000);
    bool stalled = false;
    kv::fake::set_observer([&](const std::string& sent) {
        if (!stalled && sent.rfind("R 8192 ", 0) == 0) {
            stalled = true;
            target_->faults().delay_ms = 4700;
        } else {
            target_->faults().delay_ms = 0;
        }
    });
    std::vector<std::uint8_t> read(512);
    EXPECT_EQ(kv::read_memory(0x2000, 0x21FF, read.data()), -18);
    std::fill(read.begin(), read.end(), 0);
    const int status = kv::read_memory(0x3000, 0x31FF, read.data());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read, b);
    // Once the link is quiet again, reads cost no extra time.
    const auto before = kv::fake::clock_ms();
    EXPECT_EQ(kv::read_memory(0x2000, 0x21FF, read.data()), 1);
    EXPECT_EQ(read, a);
    EXPECT_LT(kv::fake::clock_ms() - before, 100u);
}

// The same with single-line answers, which no checksum or second reading
// guards: the version's answer comes after the time-out, and the part id's
// comes a second after it is asked, behind that late answer. Its "0" and its
// first number, all digits, would pass for the part id's answer: the part id
// is asked only once nothing sent before can still come.
TEST_F(ResyncTest, ALateAnswerIsNotTakenForTheNextQuery) {
    kv::fake::set_observer([this](const std::string& sent) {
        target_->faults().delay_ms = sent == "K\r\n" ? 4500 : sent == "J\r\n" ? 1000 : 0;
    });
    char version[18] = {};
    EXPECT_EQ(kv::read_boot_code_version(version), -2);
    char id[kv::kPartIdBytes] = {};
    EXPECT_EQ(kv::read_part_id(id), 1);
    EXPECT_EQ(std::string(id), target_->part_id());
}

// A read across 0x40001000 is asked for in two chunks, so the checksum
// exemption of the bootloader's area ends there; a corrupted byte above it
// is sent again, never accepted.
// Only a chunk's last line may be short. The short last line and the whole
// line before it, swapped on their way, keep the chunk's byte count and its
// plain-sum checksum: without link recovery too, the chunk is asked for again
// with "RESEND", and its bytes come from the resent lines.
TEST_F(ResyncTest, AShortLineBeforeAnotherIsAskedForAgain) {
    const auto data = pattern(92, 9);
    std::copy(data.begin(), data.end(), target_->flash().begin() + 0x6000);
    kv::fake::set_link([once = true](const std::string& sent, std::vector<kv::fake::ScriptedReply>& answers) mutable {
        // "0", two whole lines, the short one, the checksum.
        if (once && sent.rfind("R ", 0) == 0 && answers.size() == 5) {
            std::swap(answers[2], answers[3]);
            once = false;
        }
    });
    kv::fake::clear_sent();
    std::vector<std::uint8_t> read(92);
    EXPECT_EQ(kv::read_memory(0x6000, 0x6000 + 91, read.data()), 1);
    EXPECT_EQ(read, data);
    const auto lines = kv::fake::sent_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("RESEND")), 1);
}

TEST_F(ResyncTest, NoByteAboveTheBootloaderAreaEscapesItsChecksum) {
    auto& ram = target_->ram();
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i * 13 + 5);
    target_->faults().corrupt = 1.0;
    kv::fake::set_observer([&](const std::string& sent) {
        if (sent == "RESEND\r\n") target_->faults().corrupt = 0.0;
    });
    std::vector<std::uint8_t> read(64);
    ASSERT_EQ(kv::read_memory(0x40000FE0, 0x4000101F, read.data()), 1);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(read[i], 0) << i;
    for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(read[i], ram[0x1000 + i - 32]) << i;
    std::vector<std::string> reads;
    for (const std::string& c : commands()) {
        if (c[0] == 'R') reads.push_back(c);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"R 1073745888 32", "R 1073745920 32"}));
}

// A datagram too long for the flush's buffer is dropped, and the flush goes
// on to what is queued behind it.
TEST_F(ResyncTest, FlushDropsADatagramLongerThanItsBuffer) {
    kv::fake::inject(kTargetIp, std::string(600, 'x'));
    kv::fake::inject(kTargetIp, "0\r\n", 10);
    kv::flush_receive();
    char line[100];
    EXPECT_FALSE(kv::read_response_line(line, 100));
}

}  // namespace

namespace {

// A not-blank answer whose "8" was lost reads "0" (an offset of 0), then the
// word's contents: a sector with data at its start must not be taken for
// blank. (A scripted peer sends what a sound target's answer is after the
// loss of its first line.)
TEST_F(ResyncTest, ANotBlankAnswerWithoutItsFirstLineIsNotBlank) {
    kv::fake::set_responder(kTargetIp, [](const std::string& sent, std::vector<kv::fake::ScriptedReply>& replies) {
        if (sent == "I 9 9\r\n") {
            replies.push_back({"0\r\n", 0});
            replies.push_back({"1740410990\r\n", 0});
        }
    });
    std::uint8_t out[4];
    EXPECT_EQ(kv::blank_check_sector(9, out), -2);
    char line[100];
    EXPECT_FALSE(kv::read_response_line(line, 100));  // and nothing of it left behind
}

}  // namespace
