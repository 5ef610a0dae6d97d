// Prepare, erase, blank check, go, identification and the protection test,
// against the in-process simulated target.
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/transfer.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

class FlashCommandTest : public kvtest::TargetTest {
protected:
    void set_protection_word(std::uint32_t word) {
        for (int i = 0; i < 4; ++i) target_->flash()[0x1FC + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
        target_->reset();
        ASSERT_EQ(kv::synchronise(), 1);
        kv::fake::clear_sent();
    }
};

TEST_F(FlashCommandTest, EraseAllSectorsOfA28SectorDevice) {
    std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
    ASSERT_EQ(kv::erase_all_sectors(), 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"O 40523", "P 0 27", "E 0 27"}));
    EXPECT_EQ(std::count(target_->flash().begin(), target_->flash().end(), 0xFF),
              static_cast<long>(target_->flash().size()));
}

TEST_F(FlashCommandTest, EraseSectorAndItsRefusedPrepare) {
    std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
    ASSERT_EQ(kv::erase_sector(3), 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"O 40523", "P 3 3", "E 3 3"}));
    EXPECT_EQ(target_->flash()[0x3000], 0xFF);
    EXPECT_EQ(target_->flash()[0x4000], 0x00);

    kv::fake::clear_sent();
    target_->faults().refuse.push_back({"P", 9, 1});
    EXPECT_EQ(kv::erase_sector(3), -18);
    EXPECT_EQ(sent(), (std::vector<std::string>{"O 40523", "P 3 3"}));
}

TEST_F(FlashCommandTest, CommandFailureTable) {
    struct Case {
        const char* name;
        int (*call)();
        std::function<void(lpcsim::Target&)> arrange;
        int status;
        bool abort;
    };
    auto erase3 = [] { return kv::erase_sector(3); };
    auto prepare = [] { return kv::prepare_all_sectors(); };
    auto erase_all = [] { return kv::erase_all_sectors(); };
    auto part_id = [] {
        char id[kv::kPartIdBytes];
        return kv::read_part_id(id);
    };
    auto version = [] {
        char v[18];
        return kv::read_boot_code_version(v);
    };
    auto silent = [](int after) { return [after](lpcsim::Target& t) { t.faults().silent_after = after; }; };
    auto failing = [](int n) { return [n](lpcsim::Target&) { kv::fake::switches().failing_sends = {n}; }; };
    auto refuse = [](const char* c) { return [c](lpcsim::Target& t) { t.faults().refuse.push_back({c, 1, -1}); }; };
    const std::vector<Case> cases = {
        {"erase: P send", erase3, failing(1), -2, true},
        {"erase: P answer missing", erase3, silent(1), -18, true},
        {"erase: E refused", erase3, refuse("E"), -18, false},
        {"erase: E send", erase3, failing(2), -2, true},
        {"erase: unlock unanswered", erase3, silent(0), -18, true},
        {"prepare: send", prepare, failing(0), -2, true},
        {"prepare: answer missing", prepare, silent(0), -2, true},
        {"prepare: refused", prepare, refuse("P"), -18, false},
        {"erase all: E answer missing", erase_all, silent(2), -18, true},
        {"erase all: P refused", erase_all, refuse("P"), -18, false},
        {"part id: send", part_id, failing(0), -2, true},
        {"part id: answer missing", part_id, silent(0), -18, true},
        {"part id: refused", part_id, refuse("J"), -18, false},
        {"version: send", version, failing(0), -2, true},
        {"version: answer missing", version, silent(0), -2, true},
        {"version: refused", version, refuse("K"), -18, false},
    };
    for (const Case& c : cases) {
        kv::fake::switches() = {};
        target_ = &kv::fake::add_target(kTargetIp);
        c.arrange(*target_);
        kv::fake::clear_sent();
        EXPECT_EQ(c.call(), c.status) << c.name;
        const auto lines = sent();
        EXPECT_EQ(!lines.empty() && lines.back() == "\x1b", c.abort) << c.name;
    }
}

TEST_F(FlashCommandTest, PartIdAndVersion) {
    lpcsim::Config config;
    config.part_id = "385941301";
    config.boot_major = 12;
    config.boot_minor = 2;
    target_ = &kv::fake::add_target(kTargetIp, config);
    char id[kv::kPartIdBytes];
    ASSERT_EQ(kv::read_part_id(id), 1);
    EXPECT_STREQ(id, "385941301");
    char version[18];
    ASSERT_EQ(kv::read_boot_code_version(version), 1);
    EXPECT_STREQ(version, "12.2");
}

TEST_F(FlashCommandTest, VersionLineLongerThanEightCharactersFails) {
    kv::fake::set_responder(kTargetIp, [](const std::string&, std::vector<kv::fake::ScriptedReply>& r) {
        r.push_back({"0\r\n"});
        r.push_back({"123456789\r\n"});
        r.push_back({"1\r\n"});
    });
    char version[18];
    EXPECT_EQ(kv::read_boot_code_version(version), -2);
}

TEST_F(FlashCommandTest, BlankCheckReportsTheOffset) {
    std::uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(kv::blank_check_sector(5, out), 2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"I 5 5"}));
    target_->flash()[0x5000 + 1024] = 0x12;
    EXPECT_EQ(kv::blank_check_sector(5, out), 3);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0x00, 0x04, 0x00, 0x00}));
}

TEST_F(FlashCommandTest, BlankCheckOfSectorZeroRemapsAround) {
    std::uint8_t out[4];
    // User flash of sector 0 is blank; the boot block's vectors are not, so
    // only the remapping makes the answer right.
    EXPECT_EQ(kv::blank_check_sector(0, out), 2);
    EXPECT_EQ(commands(), (std::vector<std::string>{"W 1073745920 24", "O 40523", "G 1073745920 A", "I 0 0",
                                                    "W 1073745920 24", "O 40523", "G 1073745920 A"}));
    EXPECT_EQ(target_->memory_mapping(), 0);
}

TEST_F(FlashCommandTest, BlankCheckFailuresOfSectorZeroMapBack) {
    struct Case {
        const char* name;
        std::function<void(lpcsim::Target&)> arrange;
        int status;
    };
    const std::vector<Case> cases = {
        {"I send fails", [](lpcsim::Target&) { kv::fake::switches().failing_sends = {5}; }, -2},
        {"I refused", [](lpcsim::Target& t) { t.faults().refuse.push_back({"I", 1, 1}); }, -18},
    };
    for (const Case& c : cases) {
        kv::fake::switches() = {};
        target_ = &kv::fake::add_target(kTargetIp);
        c.arrange(*target_);
        kv::fake::clear_sent();
        std::uint8_t out[4];
        EXPECT_EQ(kv::blank_check_sector(0, out), c.status) << c.name;
        EXPECT_EQ(commands().back(), "G 1073745920 A") << c.name;
        EXPECT_EQ(target_->memory_mapping(), 0) << c.name;
    }
}

TEST_F(FlashCommandTest, BlankAnswerStandsWhenMapBackFailsButNotBlankDoesNot) {
    std::uint8_t out[4];
    // The map-back's "W" (the second one) is refused.
    int writes = 0;
    kv::fake::set_observer([&](const std::string& s) {
        if (s.rfind("W ", 0) == 0 && ++writes == 2) target_->faults().refuse.push_back({"W", 13, 1});
    });
    EXPECT_EQ(kv::blank_check_sector(0, out), 2);
    writes = 0;
    target_->flash()[0x10] = 0;
    EXPECT_EQ(kv::blank_check_sector(0, out), -18);
}

TEST_F(FlashCommandTest, GoInArmAndThumbMode) {
    EXPECT_EQ(kv::go_to_address(0, true), 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"O 40523", "G 0 T"}));
    target_->reset();
    ASSERT_EQ(kv::synchronise(), 1);
    kv::fake::clear_sent();
    EXPECT_EQ(kv::go_to_address(0, false), 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"O 40523", "G 0 A"}));
}

TEST_F(FlashCommandTest, ProtectionLevels) {
    struct Case {
        std::uint32_t word;
        std::uint8_t level;
        bool writes;
    };
    for (const Case c : {Case{0xFFFFFFFFu, 0, false}, Case{0x12345678u, 1, true}, Case{0x87654321u, 2, true},
                         Case{0x43218765u, 2, true}}) {
        set_protection_word(c.word);
        std::uint8_t level = 9;
        EXPECT_EQ(kv::test_code_read_protection(&level), 1);
        EXPECT_EQ(level, c.level) << std::hex << c.word;
        const auto cmds = commands();
        EXPECT_EQ(cmds.front(), "R 508 4");
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "W 1073745920 4"), c.writes ? 1 : 0) << std::hex << c.word;
    }
}

}  // namespace
