// UU-encoded memory transfer against the in-process simulated target.
#include <cstdio>
#include <numeric>
#include <random>

#include "protocol/command.h"
#include "protocol/read_request.h"
#include "protocol/transfer.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

constexpr std::uint32_t kRam = 0x40000000u;
constexpr std::uint32_t kWork = 1073745920u;  // 0x40001000

class TransferTest : public kvtest::TargetTest {
protected:
    std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 1) {
        std::mt19937 g(seed);
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(g());
        return v;
    }
};

TEST_F(TransferTest, UuLineEncoding) {
    char line[62];
    const std::uint8_t abc[3] = {0x61, 0x62, 0x63};
    kv::uu_encode_line(3, abc, line);
    EXPECT_STREQ(line, "#86)C");
    const std::uint8_t zeros[3] = {0, 0, 0};
    kv::uu_encode_line(3, zeros, line);
    EXPECT_STREQ(line, "#````");
    kv::uu_encode_line(0, zeros, line);
    EXPECT_STREQ(line, "`");
}

TEST_F(TransferTest, UuDecodeTakesBlankOrGraveForZeroAndStopsAtTheEnd) {
    std::uint8_t out[3] = {9, 9, 9};
    kv::uu_decode_line(3, "    ", out);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    kv::uu_decode_line(3, "86)C", out);
    EXPECT_EQ(out[2], 0x63);
    std::uint8_t short_out[6] = {9, 9, 9, 9, 9, 9};
    kv::uu_decode_line(6, "86)C", short_out);  // the text ends after one group
    EXPECT_EQ(short_out[0], 0x61);
    EXPECT_EQ(short_out[3] | short_out[4] | short_out[5], 0);
}

TEST_F(TransferTest, FiveBytesIntoRamAreRaisedToEight) {
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    ASSERT_EQ(kv::write_memory(kRam + 0x2000, data, 5, 0), 1);
    const auto lines = sent();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "W 1073750016 8");
    EXPECT_EQ(lines[1][0], '(');  // 0x20 + 8
    EXPECT_EQ(lines[2], "15");
    EXPECT_EQ(std::vector<std::uint8_t>(target_->ram().begin() + 0x2000, target_->ram().begin() + 0x2008),
              std::vector<std::uint8_t>(data, data + 8));
}

TEST_F(TransferTest, CopyStagesBlocksAndCopiesTheRaisedCount) {
    ASSERT_EQ(kv::unlock_bootloader(), 1);
    kv::fake::clear_sent();
    const auto data = random_bytes(1024);
    // 1000 bytes: two blocks staged, then one copy of all 1000 (which the
    // bootloader refuses: its copy counts are 256, 512, 1024 and 4096).
    EXPECT_EQ(kv::write_memory(0x3000, data.data(), 1000, 1), -18);
    EXPECT_EQ(commands(), (std::vector<std::string>{"W 1073745920 512", "W 1073746432 488", "P 0 27",
                                                    "C 12288 1073745920 1000"}));
    kv::fake::clear_sent();
    ASSERT_EQ(kv::write_memory(0x3000, data.data(), 1024, 1), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(target_->flash().begin() + 0x3000, target_->flash().begin() + 0x3400), data);
    // A full block is the "W", 12 lines and the checksum.
    EXPECT_EQ(sent().size(), 2u * 14u + 2u);
}

TEST_F(TransferTest, ResendsCountOverTheWholeCall) {
    // Two resends in the first block pass; a third one in the third block ends the call.
    target_->faults().resend = 2;
    kv::fake::set_observer([&](const std::string& s) {
        if (s == "W 1073751040 512\r\n") target_->faults().resend = 1;
    });
    const auto data = random_bytes(2048);
    const auto start = kv::fake::clock_ms();
    EXPECT_EQ(kv::write_memory(kRam + 0x2000, data.data(), 2048, 0), -18);
    const auto lines = commands();
    EXPECT_EQ(lines.back(), "W 1073751040 512");  // the third block, at +1024
    EXPECT_GE(kv::fake::clock_ms() - start, 1000u);  // the give-up pause
    // Two resends alone are fine.
    kv::fake::set_observer(nullptr);
    target_->faults().resend = 2;
    EXPECT_EQ(kv::write_memory(kRam + 0x2000, data.data(), 2048, 0), 1);
}

TEST_F(TransferTest, WriteFailureTable) {
    const std::uint8_t data[8] = {};
    struct Case {
        const char* name;
        std::function<void(lpcsim::Target&)> arrange;
        int status;
        bool abort;
    };
    const std::vector<Case> cases = {
        {"W send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {0}; }, -2, true},
        {"data line send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {1}; }, -2, true},
        {"checksum send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {2}; }, -2, true},
        {"no answer to W", [](lpcsim::Target& t) { t.faults().silent_after = 0; }, -18, true},
        {"W refused", [](lpcsim::Target& t) { t.faults().refuse.push_back({"W", 13, -1}); }, -18, false},
        {"no checksum answer", [](lpcsim::Target& t) { t.faults().silent_after = 2; }, -18, true},
    };
    for (const Case& c : cases) {
        kv::fake::switches() = {};
        target_ = &kv::fake::add_target(kTargetIp);
        c.arrange(*target_);
        kv::fake::clear_sent();
        EXPECT_EQ(kv::write_memory(kRam + 0x2000, data, 8, 0), c.status) << c.name;
        const auto lines = sent();
        EXPECT_EQ(!lines.empty() && lines.back() == "\x1b", c.abort) << c.name;
    }
}

TEST_F(TransferTest, ReadBelow64UnmapsAndMapsBack) {
    const auto image = random_bytes(64, 7);
    std::copy(image.begin(), image.end(), target_->flash().begin());
    std::uint8_t out[4] = {};
    ASSERT_EQ(kv::read_memory(2, 5, out), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), std::vector<std::uint8_t>(image.begin() + 2, image.begin() + 6));
    EXPECT_EQ(commands(), (std::vector<std::string>{"W 1073745920 24", "O 40523", "G 1073745920 A", "R 0 8",
                                                    "W 1073745920 24", "O 40523", "G 1073745920 A"}));
    EXPECT_EQ(target_->memory_mapping(), 0);
}

TEST_F(TransferTest, WithoutRemappingTheBootVectorsShow) {
    // Addresses 0..63 read in boot loader mode are the boot block's, not the
    // user's: this is what the remapping is for.
    std::fill(target_->flash().begin(), target_->flash().begin() + 64, 0x11);
    std::uint8_t out[64];
    ASSERT_EQ(kv::read_memory(0, 63, out), 1);
    EXPECT_EQ(std::count(out, out + 64, 0x11), 64);
}

TEST_F(TransferTest, LongReadsComeInChunksOf900) {
    const auto image = random_bytes(4000, 3);
    std::copy(image.begin(), image.end(), target_->flash().begin() + 0x5001);
    std::vector<std::uint8_t> out(2001, 0xEE);
    ASSERT_EQ(kv::read_memory(0x5001, 0x5001 + 2000 - 1, out.data()), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 2000),
              std::vector<std::uint8_t>(image.begin(), image.begin() + 2000));
    EXPECT_EQ(out[2000], 0xEE);  // nothing beyond the destination
    // Aligned start 0x5000, 2004 bytes: 900, 900, 204.
    EXPECT_EQ(commands(), (std::vector<std::string>{"R 20480 900", "R 21380 900", "R 22280 204"}));
}

TEST_F(TransferTest, BootloaderRamReadsAsZeroWhateverItsChecksum) {
    std::uint8_t out[32];
    std::fill(target_->ram().begin() + 0x1000, target_->ram().begin() + 0x1010, 0x42);
    ASSERT_EQ(kv::read_memory(kWork - 16, kWork + 15, out), 1);
    EXPECT_EQ(std::count(out, out + 16, 0), 16);
    EXPECT_EQ(std::count(out + 16, out + 32, 0x42), 16);
}

TEST_F(TransferTest, ReadRefusedUnderProtection) {
    target_->faults().refuse.push_back({"R", 19, -1});
    std::uint8_t out[8];
    std::fill(out, out + 8, 0xAA);
    EXPECT_EQ(kv::read_memory(0x2000, 0x2007, out), -21);
    EXPECT_EQ(std::count(out, out + 8, 0), 8);
}

TEST_F(TransferTest, ThirdChecksumMismatchGivesUp) {
    enable_log();
    target_->faults().corrupt = 1.0;
    std::uint8_t out[16];
    EXPECT_EQ(kv::read_memory(0x2000, 0x200F, out), -18);
    const auto lines = sent();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"RESEND", "RESEND", "OK"}));
    EXPECT_NE(log_text().find("Giving up - had to request resend of chunk too many times..."), std::string::npos);
    // The target is back at its prompt.
    target_->faults().corrupt = 0;
    EXPECT_EQ(kv::read_memory(0x2000, 0x200F, out), 1);
}

TEST_F(TransferTest, ReadFailuresBelow64MapBack) {
    struct Case {
        const char* name;
        std::function<void(lpcsim::Target&)> arrange;
        int status;
    };
    const std::vector<Case> cases = {
        {"R send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {5}; }, -2},
        {"R refused", [](lpcsim::Target& t) { t.faults().refuse.push_back({"R", 4, 1}); }, -18},
        {"R protected", [](lpcsim::Target& t) { t.faults().refuse.push_back({"R", 19, 1}); }, -21},
        {"OK send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {6}; }, -2},
    };
    for (const Case& c : cases) {
        kv::fake::switches() = {};
        target_ = &kv::fake::add_target(kTargetIp);
        c.arrange(*target_);
        kv::fake::clear_sent();
        std::uint8_t out[8];
        EXPECT_EQ(kv::read_memory(0, 7, out), c.status) << c.name;
        const auto cmds = commands();
        ASSERT_GE(cmds.size(), 2u) << c.name;
        EXPECT_EQ(cmds.back(), "G 1073745920 A") << c.name;
        EXPECT_EQ(target_->memory_mapping(), 0) << c.name;
    }
}

TEST_F(TransferTest, MissingLinesAbort) {
    target_->faults().silent_after = 1;  // answers "R" and then nothing
    std::uint8_t out[8];
    EXPECT_EQ(kv::read_memory(0x2000, 0x2007, out), -18);
    EXPECT_EQ(sent().back(), "\x1b");
}

TEST_F(TransferTest, OversizedOrShortLinesNeverReachTheDestination) {
    // Hostile answers: a line that announces 63 bytes, and a chunk whose
    // lines carry fewer bytes than asked. Neither may be taken as data.
    for (const char* bad_line : {"_``````````\r\n", "$86)C\r\n"}) {
        kv::fake::set_responder(kTargetIp, [bad_line](const std::string& s, std::vector<kv::fake::ScriptedReply>& r) {
            if (s.rfind("R ", 0) == 0 || s == "RESEND\r\n") {
                if (s[0] == 'R' && s[1] == ' ') r.push_back({"0\r\n"});
                r.push_back({bad_line});
                r.push_back({"294\r\n"});
            }
        });
        std::uint8_t out[8];
        std::fill(out, out + 8, 0xAA);
        EXPECT_LT(kv::read_memory(0x2000, 0x2007, out), 0) << bad_line;
        EXPECT_EQ(std::count(out, out + 8, 0), 8) << bad_line;
    }
}

// UU lines against an encoder that is not ours: Python's binascii.
TEST(UuOracle, MatchesPythonBinasciiForAllLengths) {
    std::FILE* p = popen(
        "python3 -c \"import binascii,random\n"
        "random.seed(5)\n"
        "for n in range(46):\n"
        "  d=bytes(random.randrange(256) for _ in range(n))\n"
        "  print(n, d.hex() or '-', binascii.b2a_uu(d, backtick=True).decode().rstrip())\"",
        "r");
    ASSERT_NE(p, nullptr);
    int n = 0;
    char hex[200], uu[100];
    int lengths = 0;
    while (std::fscanf(p, "%d %199s %99s", &n, hex, uu) == 3) {
        std::vector<std::uint8_t> data;
        for (int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
        char line[62];
        kv::uu_encode_line(n, data.data(), line);
        EXPECT_STREQ(line, uu) << n;
        std::vector<std::uint8_t> back(static_cast<std::size_t>(n) + 1, 0xEE);
        kv::uu_decode_line(n, uu + 1, back.data());
        EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + n), data) << n;
        EXPECT_EQ(back[static_cast<std::size_t>(n)], 0xEE) << n;
        ++lengths;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(lengths, 46);
}

// The shape of a read's next request, case by case: a size that differs from
// the requests before it, a confirming reading a word earlier where that word
// can be read, and the last chunk left whole where its size already shows.
TEST(ReadRequestShape, Cases) {
    constexpr std::uint32_t kRamStart = 0x40000000u;
    struct Case {
        const char* name;
        kv::ReadRequestFacts facts;
        std::uint32_t asked;
        std::uint32_t lead;
        bool turned;
    };
    auto facts = [](std::uint32_t chunk, std::uint32_t left, std::uint32_t shape, std::uint32_t request = 0x1000) {
        kv::ReadRequestFacts f;
        f.recovery = true;
        f.request = request;
        f.chunk_size = chunk;
        f.left = left;
        f.shape = shape;
        f.requests = shape;
        return f;
    };
    auto confirming = [](kv::ReadRequestFacts f, std::uint32_t earlier, std::uint32_t earlier_lead = 0) {
        f.confirming = true;
        f.earlier_size = earlier;
        f.earlier_lead = earlier_lead;
        return f;
    };
    auto without_recovery = [&] {
        kv::ReadRequestFacts f = facts(900, 5000, 3);
        f.recovery = false;
        return f;
    }();
    auto compared = [&] {
        kv::ReadRequestFacts f = confirming(facts(900, 5000, 1), 888);
        f.compared = true;
        return f;
    }();
    auto asked_before = [&] {
        kv::ReadRequestFacts f = facts(100, 100, 2);
        f.recent[0] = 100;
        return f;
    }();
    const std::vector<Case> cases = {
        {"without recovery whole", without_recovery, 900, 0, false},
        {"first request whole", facts(900, 5000, 0), 900, 0, true},
        {"fourth shape 12 bytes short", facts(900, 5000, 3), 888, 0, true},
        {"shapes come round after eight", facts(900, 5000, 8), 900, 0, true},
        {"a chunk below the floor keeps its size", facts(32, 5000, 3), 32, 0, false},
        {"confirming: the earlier bytes a word earlier", confirming(facts(900, 5000, 4), 888), 888, 4, true},
        {"confirming a whole chunk: shaped, with its lead", confirming(facts(900, 5000, 1), 900), 896, 4, true},
        {"confirming at address 0: no lead, never the earlier size", confirming(facts(900, 5000, 0, 0), 900), 896, 0,
         true},
        {"confirming at the start of RAM: no lead", confirming(facts(900, 5000, 2, kRamStart), 892), 888, 0, true},
        {"confirming above the bootloader's RAM: no lead",
         confirming(facts(900, 5000, 2, kRamStart + 0x1000), 892), 888, 0, true},
        {"confirming a reading that had a lead: none again", confirming(facts(900, 5000, 1), 900, 4), 896, 0, true},
        {"a compared read has no lead", compared, 896, 0, true},
        {"the last chunk whole where its size is new", facts(100, 100, 2), 100, 0, true},
        {"the last chunk shaped where its size was asked before", asked_before, 92, 0, true},
        {"the last chunk shaped after eight requests", facts(100, 100, 10), 92, 0, true},
        {"a chunk before others shaped", facts(100, 200, 2), 92, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kv::ReadRequest r = kv::shape_read_request(c.facts);
        EXPECT_EQ(r.asked, c.asked);
        EXPECT_EQ(r.lead, c.lead);
        EXPECT_EQ(r.turned, c.turned);
    }
}

}  // namespace
