// The simulated target's command language, memories and flash rules, driven
// in-process by the test host.
#include "catalogue.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

TEST_F(SimTest, HandshakeWithEveryLineEnd) {
    for (const char* end : {"", "\r\n", "\r", "\n"}) {
        make();
        EXPECT_EQ(raw(std::string("?") + end), Lines{"Synchronized\r\n"}) << "after ?: " << end;
        EXPECT_FALSE(target->synchronised());
        EXPECT_EQ(raw(std::string("Synchronized") + end), Lines{"OK\r\n"});
        EXPECT_TRUE(target->synchronised());
        EXPECT_EQ(raw(std::string("12000") + end), Lines{"OK\r\n"});  // the crystal frequency
        EXPECT_EQ(raw(std::string("?") + end), Lines{"1\r\n"});      // synchronised: "?" fails
    }
}

TEST_F(SimTest, HandshakeWithoutFrequencyAndRepeatedQuestion) {
    EXPECT_EQ(all("?"), Lines{"Synchronized"});
    EXPECT_EQ(all("?"), Lines{"Synchronized"});  // still waiting for the word
    EXPECT_EQ(all("Synchronized"), Lines{"OK"});
    EXPECT_EQ(all("J"), (Lines{"0", "385940773"}));  // a command right away, no frequency
    EXPECT_EQ(all("?"), Lines{"1"});
}

TEST_F(SimTest, CommandsBeforeTheHandshakeAreAnswered) {
    EXPECT_EQ(all("K"), (Lines{"0", "4", "3"}));  // minor first
    EXPECT_EQ(all("?"), Lines{"Synchronized"});
}

TEST_F(SimTest, SeveralLinesInOneDatagramAndNoEcho) {
    EXPECT_EQ(raw("J\r\nA 0\nK\r"), (Lines{"0\r\n", "385940773\r\n", "0\r\n", "0\r\n", "4\r\n", "3\r\n"}));
}

TEST_F(SimTest, SimpleCommandAnswers) {
    ready();
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"A 0", {"0"}},   {"A 1", {"0"}},  {"A 2", {"12"}}, {"A", {"12"}},   {"X 1 2", {"1"}},
        {"JJ", {"1"}},    {"j", {"1"}},    {"J 1", {"12"}}, {"U 23130", {"1"}}, {"O 1x", {"12"}},
        {"Synchronized", {"1"}}, {"  J  ", {"0", "385940773"}},
    };
    for (const auto& [line, answer] : cases) EXPECT_EQ(all(line), answer) << line;
}

TEST_F(SimTest, IdentificationFromTheConfiguration) {
    lpcsim::Config c;
    c.device_id = 7012;  // LPC2361
    c.boot_major = 12;
    c.boot_minor = 2;
    make(c);
    const Lines j = all("J");
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0], "0");
    lpcsim::Part part;
    ASSERT_TRUE(lpcsim::find_part(7012, part));
    EXPECT_EQ(j[1], std::to_string(part.part_id));  // the LPC2361's own, from the catalogue
    EXPECT_EQ(all("K"), (Lines{"0", "2", "12"}));
    EXPECT_EQ(target->flash().size(), 0x10000u);
    EXPECT_EQ(target->ram().size(), 0x2000u);
    EXPECT_EQ(target->sectors().size(), 9u);
    c.part_id = "4242";
    make(c);
    EXPECT_EQ(all("J"), (Lines{"0", "4242"}));
}

TEST_F(SimTest, EveryPartAnswersItsIdentificationNumber) {
    struct Case {
        std::uint32_t device_id;
        const char* name;
        const char* id;
    };
    const std::vector<Case> cases = {
        {7012, "LPC2361", "369161985"},  // 0x1600F701
        {7013, "LPC2362", "369164066"},  // 0x1600FF22
        {7000, "LPC2364", "369162498"},  // 0x1600F902
        {7005, "LPC2365", "369158179"},  // 0x1600E823
        {7001, "LPC2366", "369162531"},  // 0x1600F923
        {7006, "LPC2367", "369158181"},  // 0x1600E825
        {7002, "LPC2368", "369162533"},  // 0x1600F925
        {7007, "LPC2377", "385935397"},  // 0x1700E825
        {7003, "LPC2378", "385940773"},  // 0x1700FD25
        {7008, "LPC2387", "385941301"},  // 0x1700FF35
        {7009, "LPC2388", "402718517"},  // 0x1800FF35
        {7010, "LPC2458", "352386869"},  // 0x1500FF35
        {7004, "LPC2468", "369164085"},  // 0x1600FF35
        {7011, "LPC2478", "386006837"},  // 0x1701FF35
    };
    EXPECT_EQ(lpcsim::all_parts().size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Config config;
        config.device_id = c.device_id;
        make(config);
        EXPECT_EQ(all("J"), (Lines{"0", c.id}));
        lpcsim::Part part;
        ASSERT_TRUE(lpcsim::find_part(c.device_id, part));
        EXPECT_EQ(part.name, c.name);
    }
}

TEST_F(SimTest, LockedCommandsAndUnlock) {
    ASSERT_TRUE(host->synchronise());
    for (const char* line : {"P 3 3", "C 12288 1073745920 256", "E 3 3", "G 0 A"}) {
        EXPECT_EQ(all(line), Lines{"15"}) << line;
    }
    EXPECT_EQ(all("O 40524"), Lines{"16"});
    EXPECT_FALSE(target->unlocked());
    EXPECT_EQ(all("O 40523"), Lines{"0"});
    EXPECT_EQ(all("P 3 3"), Lines{"0"});
    EXPECT_EQ(all("O 1"), Lines{"16"});  // a wrong code later does not lock again
    EXPECT_TRUE(target->unlocked());
    target->reset();
    EXPECT_FALSE(target->unlocked());
    EXPECT_FALSE(target->synchronised());

    lpcsim::Config c;
    c.unlock = "U 23130";
    make(c);
    EXPECT_EQ(all("O 40523"), Lines{"1"});
    EXPECT_EQ(all("U 23130"), Lines{"0"});
    EXPECT_TRUE(target->unlocked());
}

TEST_F(SimTest, WriteAndReadBackAwkwardSizes) {
    ready();
    // Sizes around line (45) and block (900 = 20 lines) boundaries.
    for (std::uint32_t size : {4u, 8u, 44u, 48u, 896u, 900u, 904u, 1800u, 2004u}) {
        const auto data = awkward_bytes(size, size);
        const std::uint32_t address = kRam + 0x2000;
        ASSERT_EQ(host->write(address, data), "OK") << size;
        EXPECT_EQ(ram_at(address, size), data) << size;
        const auto back = host->read(address, size);
        ASSERT_TRUE(back.has_value()) << size;
        EXPECT_EQ(*back, data) << size;
    }
    EXPECT_EQ(host->read_mismatches, 0);
    // Spaces for zero are read as zero too.
    const auto zeros = std::vector<std::uint8_t>(48, 0);
    ASSERT_EQ(host->write(kRam + 0x3000, zeros, 0, true), "OK");
    EXPECT_EQ(ram_at(kRam + 0x3000, 48), zeros);
    EXPECT_EQ(target->stats().bytes_written, 4u + 8 + 44 + 48 + 896 + 900 + 904 + 1800 + 2004 + 48);
}

TEST_F(SimTest, ReadBlocksHaveTwentyLinesAndAChecksum) {
    const auto data = awkward_bytes(904, 9);
    put_flash(0x5000, data);
    const Lines first = all("R 20480 904");
    ASSERT_EQ(first.size(), 22u);  // "0", 20 lines, checksum
    EXPECT_EQ(first[0], "0");
    std::vector<std::uint8_t> block;
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(first[static_cast<std::size_t>(i)].size(), 61u);
        const auto b = uu_bytes(first[static_cast<std::size_t>(i)]);
        block.insert(block.end(), b.begin(), b.end());
    }
    EXPECT_EQ(first[21], std::to_string(byte_sum(block)));
    EXPECT_EQ(all("RESEND"), Lines(first.begin() + 1, first.end()));  // the same block again
    const Lines second = all("OK");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(uu_bytes(second[0]), std::vector<std::uint8_t>(data.begin() + 900, data.end()));
    EXPECT_TRUE(all("OK").empty());
    EXPECT_EQ(all("J")[0], "0");  // back at the prompt
}

TEST_F(SimTest, WriteWantsAChecksumAfterTwentyLines) {
    ready();
    const auto data = awkward_bytes(945, 4);
    ASSERT_EQ(all("W 1073750016 948"), Lines{"0"});
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(all(uu_line(data.data() + 45 * i, 45)).empty());
    // A 21st data line stands where the checksum belongs: not accepted.
    EXPECT_EQ(all(uu_line(data.data() + 900, 45)), Lines{"RESEND"});
    EXPECT_EQ(target->stats().bytes_written, 0u);
    EXPECT_EQ(all("\x1b").size(), 0u);
}

TEST_F(SimTest, WriteChecksumMismatchAndResend) {
    ready();
    const auto data = awkward_bytes(90, 5);
    ASSERT_EQ(all("W 1073750016 92"), Lines{"0"});
    std::vector<std::uint8_t> padded = data;
    padded.resize(92, 0);
    all(uu_line(padded.data(), 45));
    all(uu_line(padded.data() + 45, 45));
    all(uu_line(padded.data() + 90, 2));
    EXPECT_EQ(all(std::to_string(byte_sum(padded) + 1)), Lines{"RESEND"});
    EXPECT_EQ(ram_at(kRam + 0x2000, 4), std::vector<std::uint8_t>(4, 0));  // nothing taken yet
    all(uu_line(padded.data(), 45));
    all(uu_line(padded.data() + 45, 45));
    all(uu_line(padded.data() + 90, 2));
    EXPECT_EQ(all(std::to_string(byte_sum(padded))), Lines{"OK"});
    EXPECT_EQ(ram_at(kRam + 0x2000, 92), padded);
    EXPECT_EQ(all("J")[0], "0");
}

TEST_F(SimTest, TransferArgumentErrors) {
    ready();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"W 1073745922 8", "13"},          // not word-aligned
        {"W 1073745920 6", "6"},           // count not a multiple of 4
        {"W 8192 8", "14"},                // flash is not RAM
        {"W 1073774592 4", "14"},          // just past the 32 KB of RAM
        {"W 1073774588 8", "14"},          // runs past the end
        {"W 1073742112 4", "13"},          // 0x40000120, the bootloader's window
        {"W 1073742108 8", "13"},          // starts below the window, ends inside it
        {"W 1073742332 4", "13"},          // 0x400001FC, its last word
        {"W 1073745920", "12"},
        {"W 1073745920 x", "12"},
        {"W 1073745920 4294967296", "12"},  // does not fit 32 bits
        {"R 2 4", "13"},
        {"R 0 6", "6"},
        {"R 516096 4", "14"},              // 0x7E000: past the flash
        {"R 516092 8", "14"},
        {"R 1073774592 4", "14"},
        {"R 536870912 4", "14"},           // unmapped hole
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(all(line), Lines{code}) << line;
    // Edges that are fine.
    EXPECT_EQ(all("W 1073742336 4")[0], "0");  // 0x40000200, just above the window
    all("\x1b");
    EXPECT_EQ(all("W 1073742108 4")[0], "0");  // 0x4000011C, just below it
    all("\x1b");
    EXPECT_EQ(all("R 516092 4").size(), 3u);   // the last flash word
    all("OK");
    EXPECT_EQ(all("R 2147475456 64").size(), 4u);  // the boot block at 0x7FFFE000
    all("OK");
}

TEST_F(SimTest, BootloaderRamHoldsItsOwnWorkingBytes) {
    const auto area = host->read(kRam, 0x1000);
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(std::count(area->begin(), area->end(), 0), 0);
    const auto above = host->read(kWork, 16);
    EXPECT_EQ(*above, std::vector<std::uint8_t>(16, 0));
}

class FlashTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ready();
    }
    // Stages count bytes at the work area and copies them to dst.
    std::string program(std::uint32_t dst, const std::vector<std::uint8_t>& data) {
        if (host->write(kWork, data) != "OK") return "write failed";
        const std::string first = dst / 4096 < 8 ? std::to_string(dst / 4096) : std::to_string(8 + (dst - 0x8000) / 0x8000);
        if (host->ask("P " + first + " " + first) != "0") return "prepare failed";
        return host->ask("C " + std::to_string(dst) + " 1073745920 " + std::to_string(data.size()));
    }
};

TEST_F(FlashTest, PrepareIsNeededAndConsumed) {
    const auto data = awkward_bytes(256, 1);
    ASSERT_EQ(host->write(kWork, data), "OK");
    EXPECT_EQ(all("C 12288 1073745920 256"), Lines{"9"});
    EXPECT_EQ(all("P 3 3"), Lines{"0"});
    EXPECT_EQ(all("C 16384 1073745920 256"), Lines{"9"});  // sector 4 is not prepared
    EXPECT_EQ(all("C 12288 1073745920 256"), Lines{"0"});
    EXPECT_EQ(flash_at(0x3000, 256), data);
    EXPECT_EQ(all("C 12544 1073745920 256"), Lines{"9"});  // used up by the copy
    EXPECT_EQ(all("E 3 3"), Lines{"9"});
    EXPECT_EQ(all("P 0 27"), Lines{"0"});
    EXPECT_EQ(all("E 3 3"), Lines{"0"});
    EXPECT_EQ(all("E 3 3"), Lines{"9"});  // used up by the erase
    EXPECT_EQ(flash_at(0x3000, 256), std::vector<std::uint8_t>(256, 0xFF));
}

TEST_F(FlashTest, CopyAndSectorArgumentErrors) {
    ASSERT_EQ(all("P 0 27"), Lines{"0"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C 12416 1073745920 256", "3"},   // not on a 256-byte boundary
        {"C 515840 1073745920 512", "5"},  // runs past the flash
        {"C 12288 1073745922 256", "2"},   // source not word-aligned
        {"C 12288 8192 256", "4"},         // source not in RAM
        {"C 12288 1073774336 512", "4"},   // source runs past the RAM
        {"C 12288 1073745920 1000", "6"},
        {"C 12288 1073745920 2048", "6"},
        {"C 12288 1073745920", "12"},
        {"P 0 28", "7"},
        {"P 5 4", "7"},
        {"E 27 28", "7"},
        {"I 0 28", "7"},
        {"I 3 2", "7"},
        {"P 1", "12"},
        {"E a b", "12"},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(all(line), Lines{code}) << line;
    // The preparation survives refused commands.
    EXPECT_EQ(all("C 12288 1073745920 4096"), Lines{"0"});
    EXPECT_EQ(all("C 12288 1073745920 256"), Lines{"9"});
}

TEST_F(FlashTest, CopyClearsBitsOnly) {
    ASSERT_EQ(program(0x3000, std::vector<std::uint8_t>(256, 0xF0)), "0");
    EXPECT_EQ(target->stats().pages_reprogrammed, 0u);
    // Over programmed flash without an erase: the result is old AND new.
    ASSERT_EQ(program(0x3000, std::vector<std::uint8_t>(256, 0x3C)), "0");
    EXPECT_EQ(flash_at(0x3000, 256), std::vector<std::uint8_t>(256, 0x30));
    EXPECT_EQ(target->stats().pages_reprogrammed, 1u);
    // After an erase the page takes new data cleanly.
    ASSERT_EQ(all("P 3 3"), Lines{"0"});
    ASSERT_EQ(all("E 3 3"), Lines{"0"});
    ASSERT_EQ(program(0x3000, std::vector<std::uint8_t>(256, 0x3C)), "0");
    EXPECT_EQ(flash_at(0x3000, 256), std::vector<std::uint8_t>(256, 0x3C));
    EXPECT_EQ(target->stats().pages_reprogrammed, 1u);
    // A copy into flash someone filled by hand also counts.
    put_flash(0x4000, std::vector<std::uint8_t>(4, 0x00));
    ASSERT_EQ(program(0x4000, std::vector<std::uint8_t>(512, 0xFF)), "0");
    EXPECT_EQ(target->stats().pages_reprogrammed, 2u);
}

TEST_F(FlashTest, CopyAcrossSectorsNeedsThemAllPrepared) {
    const auto data = awkward_bytes(4096, 2);
    ASSERT_EQ(host->write(kWork, data), "OK");
    // 0x7800..0x87FF spans sectors 7 and 8.
    ASSERT_EQ(all("P 7 7"), Lines{"0"});
    EXPECT_EQ(all("C 30720 1073745920 4096"), Lines{"9"});
    ASSERT_EQ(all("P 7 8"), Lines{"0"});
    EXPECT_EQ(all("C 30720 1073745920 4096"), Lines{"0"});
    EXPECT_EQ(flash_at(0x7800, 4096), data);
}

TEST_F(FlashTest, EraseCoversWholeSectors) {
    std::fill(target->flash().begin(), target->flash().end(), 0x00);
    ASSERT_EQ(all("P 8 9"), Lines{"0"});
    ASSERT_EQ(all("E 8 9"), Lines{"0"});
    EXPECT_EQ(target->flash()[0x7FFF], 0x00);
    EXPECT_EQ(std::count(target->flash().begin() + 0x8000, target->flash().begin() + 0x18000, 0xFF), 0x10000);
    EXPECT_EQ(target->flash()[0x18000], 0x00);
    ASSERT_EQ(all("P 0 27"), Lines{"0"});
    ASSERT_EQ(all("E 0 27"), Lines{"0"});
    EXPECT_EQ(std::count(target->flash().begin(), target->flash().end(), 0xFF),
              static_cast<long>(target->flash().size()));
}

TEST_F(FlashTest, AMultiSectorEraseNeedsItsWholeRunPrepared) {
    std::fill(target->flash().begin(), target->flash().end(), 0x00);
    auto untouched = [&] { return std::count(target->flash().begin(), target->flash().end(), 0x00); };
    const auto all_programmed = untouched();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"P 2 26", "E 2 27"},  // the last sector of the run not prepared
        {"P 3 27", "E 2 27"},  // nor the first
        {"P 9 9", "E 8 10"},   // only the middle
    };
    for (const auto& [prepare, erase] : refused) {
        SCOPED_TRACE(prepare + " then " + erase);
        ASSERT_EQ(all(prepare), Lines{"0"});
        EXPECT_EQ(all(erase), Lines{"9"});
        EXPECT_EQ(untouched(), all_programmed);
        // A copy uses the preparation up, so the next case starts without one.
        ASSERT_EQ(host->write(kWork, std::vector<std::uint8_t>(256, 0)), "OK");
        ASSERT_EQ(all("P 0 27"), Lines{"0"});
        ASSERT_EQ(all("C 0 1073745920 256"), Lines{"0"});
    }
    // Prepared in two steps, the run is prepared all the same; its erase
    // clears exactly its sectors and uses the preparation up.
    ASSERT_EQ(all("P 2 13"), Lines{"0"});
    ASSERT_EQ(all("P 14 27"), Lines{"0"});
    EXPECT_EQ(all("E 2 27"), Lines{"0"});
    EXPECT_EQ(std::count(target->flash().begin(), target->flash().begin() + 0x2000, 0x00), 0x2000);
    EXPECT_EQ(std::count(target->flash().begin() + 0x2000, target->flash().end(), 0xFF), 0x7E000 - 0x2000);
    EXPECT_EQ(all("E 2 27"), Lines{"9"});
}

TEST_F(FlashTest, BlankCheckReportsOffsetAndWord) {
    EXPECT_EQ(all("I 5 5"), Lines{"0"});
    put_flash(0x5000 + 1024, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(all("I 5 5"), (Lines{"8", "1024", std::to_string(0x78563412u)}));
    // Over a range the offset counts from the range's start; the word holding
    // a single byte is found.
    put_flash(0x3000 + 9, {0x00});
    EXPECT_EQ(all("I 3 5"), (Lines{"8", "8", std::to_string(0xFFFF00FFu)}));
    EXPECT_EQ(all("I 6 27"), Lines{"0"});
}

TEST_F(FlashTest, BootVectorsShowUntilTheStubMapsUserFlash) {
    // Blank user flash, but in boot loader mode the first 64 bytes are the
    // boot block's vectors, for "R" and for "I" on sector 0.
    const auto vectors = host->read(0, 64);
    ASSERT_TRUE(vectors.has_value());
    EXPECT_NE(*vectors, std::vector<std::uint8_t>(64, 0xFF));
    EXPECT_EQ(*host->read(0x7FFFE000, 64), *vectors);
    const Lines boot_check = all("I 0 0");
    ASSERT_EQ(boot_check.size(), 3u);
    EXPECT_EQ(boot_check[0], "8");
    EXPECT_EQ(boot_check[1], "0");
    EXPECT_EQ(*host->read(64, 64), std::vector<std::uint8_t>(64, 0xFF));  // above 63 it is user flash

    EXPECT_EQ(host->set_mapping(1), "0");
    EXPECT_EQ(target->memory_mapping(), 1);
    EXPECT_FALSE(target->running_firmware());
    EXPECT_EQ(*host->read(0, 64), std::vector<std::uint8_t>(64, 0xFF));
    EXPECT_EQ(all("I 0 0"), Lines{"0"});
    EXPECT_EQ(all("J")[0], "0");  // still the bootloader

    EXPECT_EQ(host->set_mapping(0), "0");
    EXPECT_EQ(target->memory_mapping(), 0);
    EXPECT_EQ(*host->read(0, 64), *vectors);
}

TEST_F(FlashTest, GoToAnythingElseStartsTheFirmware) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"G 2 A", "13"}, {"G 1 T", "13"}, {"G 0 X", "12"}, {"G 0", "12"}, {"G 2147483648 A", "14"},
    };
    for (const auto& [line, code] : refused) EXPECT_EQ(all(line), Lines{code}) << line;
    EXPECT_FALSE(target->running_firmware());
    // The stub with one word changed is not the stub: it runs as firmware.
    ASSERT_EQ(host->set_mapping(1), "0");
    ASSERT_EQ(host->write(kWork + 8, {0, 0, 0, 0}), "OK");
    EXPECT_EQ(raw("G 1073745920 A\r\nJ\r\n"), Lines{"0\r\n"});  // nothing after the go
    EXPECT_TRUE(target->running_firmware());
    EXPECT_TRUE(all("?").empty());
    EXPECT_TRUE(all("J").empty());
}

TEST_F(SimTest, FirmwareComesBackAfterTheResetTime) {
    lpcsim::Config c;
    c.reset_after_ms = 500;
    make(c);
    ready();
    EXPECT_EQ(all("G 8192 T"), Lines{"0"});
    link->clock += 499;
    EXPECT_TRUE(all("?").empty());
    link->clock += 1;
    EXPECT_EQ(all("?"), Lines{"Synchronized"});  // reset: waiting for the handshake again
    EXPECT_FALSE(target->unlocked());
    EXPECT_FALSE(target->running_firmware());
}

TEST_F(SimTest, CodeReadProtectionLevels) {
    struct Case {
        std::uint32_t word;
        int forced;
        int level;
        std::string read;   // answer to "R" of the protection word
        std::string write;  // answer to "W" to the work area
    };
    const std::vector<Case> cases = {
        {0xFFFFFFFFu, -1, 0, "0", "0"},  {0x12345678u, -1, 1, "19", "0"}, {0x87654321u, -1, 2, "19", "19"},
        {0x43218765u, -1, 3, "19", "19"}, {0x12345679u, -1, 0, "0", "0"},  {0xFFFFFFFFu, 2, 2, "19", "19"},
        {0x12345678u, 0, 0, "0", "0"},
    };
    for (const Case& k : cases) {
        lpcsim::Config c;
        c.crp = k.forced;
        make(c);
        for (int i = 0; i < 4; ++i) target->flash()[0x1FC + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k.word >> (8 * i));
        target->reset();  // protection is read at start-up
        ready();
        EXPECT_EQ(target->crp_level(), k.level) << std::hex << k.word;
        EXPECT_EQ(all("R 508 4")[0], k.read) << std::hex << k.word;
        all("OK");
        EXPECT_EQ(all("W 1073745920 4")[0], k.write) << std::hex << k.word;
        all("\x1b");
    }
}

TEST_F(SimTest, ProtectionLimitsCopyAndErase) {
    lpcsim::Config c;
    c.crp = 1;
    make(c);
    ready();
    EXPECT_EQ(all("W 1073741824 4"), Lines{"19"});  // below 0x40000200
    ASSERT_EQ(host->write(kWork, std::vector<std::uint8_t>(256, 0)), "OK");
    EXPECT_EQ(all("P 0 27"), Lines{"0"});
    EXPECT_EQ(all("C 0 1073745920 256"), Lines{"19"});
    EXPECT_EQ(all("C 8192 1073745920 256"), Lines{"0"});
    EXPECT_EQ(all("P 0 1"), Lines{"0"});
    EXPECT_EQ(all("E 0 1"), Lines{"19"});   // sector 0 only with all of them
    EXPECT_EQ(all("M 8192 1073745920 4"), Lines{"19"});
    EXPECT_EQ(all("P 0 27"), Lines{"0"});
    EXPECT_EQ(all("E 0 27"), Lines{"0"});

    c.crp = 2;
    make(c);
    ready();
    EXPECT_EQ(all("P 2 3"), Lines{"0"});
    EXPECT_EQ(all("E 2 3"), Lines{"19"});   // only the whole device
    EXPECT_EQ(all("C 8192 1073745920 256"), Lines{"19"});
}

TEST_F(FlashTest, Compare) {
    const auto data = awkward_bytes(64, 3);
    put_flash(0x2000, data);
    ASSERT_EQ(host->write(kWork, data), "OK");
    EXPECT_EQ(all("M 8192 1073745920 64"), Lines{"0"});
    put_flash(0x2000 + 37, {static_cast<std::uint8_t>(data[37] ^ 1)});
    EXPECT_EQ(all("M 8192 1073745920 64"), (Lines{"10", "37"}));
    EXPECT_EQ(all("M 8193 1073745920 4"), Lines{"3"});
    EXPECT_EQ(all("M 8192 1073745921 4"), Lines{"2"});
    EXPECT_EQ(all("M 8192 1073745920 3"), Lines{"6"});
    EXPECT_EQ(all("M 8192 536870912 4"), Lines{"4"});
}

TEST_F(SimTest, AbortEndsAnyTransfer) {
    ready();
    // Inside a write: the lines so far are dropped, the prompt is back.
    ASSERT_EQ(all("W 1073750016 8"), Lines{"0"});
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(all(uu_line(bytes, 8)).empty());
    EXPECT_TRUE(raw("\x1b").empty());
    EXPECT_EQ(all("J")[0], "0");
    EXPECT_EQ(ram_at(kRam + 0x2000, 8), std::vector<std::uint8_t>(8, 0));
    // Inside a read, waiting for "OK"; and the abort byte ahead of a command
    // in the same datagram.
    ASSERT_EQ(all("R 8192 8").size(), 3u);
    EXPECT_EQ(raw("\x1bK\r\n"), (Lines{"0\r\n", "4\r\n", "3\r\n"}));
    EXPECT_EQ(target->lines(), (Lines{"?", "Synchronized", "12000", "O 40523", "W 1073750016 8", uu_line(bytes, 8),
                                      "\x1b", "J", "R 8192 8", "\x1b", "K"}));
}

TEST_F(SimTest, AnythingButOkOrResendEndsARead) {
    ASSERT_EQ(all("R 8192 8").size(), 3u);
    EXPECT_EQ(all("J"), (Lines{"0", "385940773"}));
}

TEST_F(FlashTest, DatasheetTimingDelaysEraseAndCopy) {
    std::vector<std::uint32_t> delays;
    for (bool datasheet : {false, true}) {
        lpcsim::Config c;
        c.datasheet_timing = datasheet;
        make(c);
        ready();
        ASSERT_EQ(host->write(kWork, std::vector<std::uint8_t>(4096, 0)), "OK");
        ASSERT_EQ(host->ask("P 0 27"), "0");
        ASSERT_EQ(host->ask("E 0 27"), "0");
        delays.push_back(link->last_delay);
        ASSERT_EQ(host->ask("P 0 27"), "0");
        ASSERT_EQ(host->ask("C 8192 1073745920 4096"), "0");
        delays.push_back(link->last_delay);
        ASSERT_EQ(host->ask("J"), "0");
        delays.push_back(link->last_delay);
    }
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{0, 0, 0, 400, 16, 0}));
}

TEST_F(FlashTest, FlashChangesAreReported) {
    int changes = 0;
    target->on_flash_changed([](void* n) { ++*static_cast<int*>(n); }, &changes);
    ASSERT_EQ(program(0x2000, std::vector<std::uint8_t>(256, 0)), "0");
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(all("P 2 2"), Lines{"0"});
    ASSERT_EQ(all("E 2 2"), Lines{"0"});
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(all("C 8192 1073745920 256"), Lines{"9"});
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace simtest
