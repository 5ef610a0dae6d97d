// Erase and program on a read-protected device, at each level of code read
// protection as the simulated target gives them (lpcsim --crp N): level 1
// keeps sector 0 and the RAM below 0x40000200 from the host, levels 2 and 3
// allow only the erase of the whole device.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "program_support.h"

namespace {

using kvtest::HexText;
using kvtest::pattern;

constexpr std::uint32_t kRam = 0x40000000u;
const char* const kProgramRefused = "Operation Failed. (programming - failed to send data to the device)";

class Protected : public kvtest::DriverTest {
protected:
    void connect_at(int level) {
        kv::reset_state();
        kv::fake::reset();
        lpcsim::Config config;
        config.crp = level;
        target_ = &kv::fake::add_target(kvtest::kTargetIp, config);
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);  // programmed throughout
        ASSERT_EQ(kvtest::connect()->status, 1);
        ASSERT_EQ(target_->crp_level(), level);
        kv::fake::clear_sent();
    }
    kv_result* erase(std::int32_t scope, std::vector<int> marked, std::uint32_t keep = 0) {
        sectors_.fill(0);
        for (int s : marked) sectors_[static_cast<std::size_t>(s)] = 1;
        return _kv_erase(scope, sectors_.data(), keep, nullptr, 0, nullptr);
    }
    kv_result* program(const HexText& hex) {
        kvtest::write_file(path("image.hex"), hex.str());
        return _kv_program(path("image.hex").c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    }
    // The sectors whose every byte is erased.
    std::vector<int> blank_sectors() const {
        std::vector<int> out;
        const auto& map = target_->sectors();
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (std::all_of(target_->flash().begin() + map[i].first, target_->flash().begin() + map[i].second + 1,
                            [](std::uint8_t b) { return b == 0xFF; })) {
                out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }
    std::vector<int> all_sectors() const {
        std::vector<int> out(target_->sectors().size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int>(i);
        return out;
    }

    lpcsim::Target* target_ = nullptr;
    std::array<std::int32_t, KV_SECTOR_LIST_ENTRIES> sectors_{};
};

TEST_F(Protected, EraseAtEachLevel) {
    struct Case {
        int level;
        const char* what;
        std::int32_t scope;
        std::vector<int> marked;
        std::uint32_t keep;
        int status;
        std::string text;
        std::vector<int> blank;  // sectors erased afterwards; {-1}: all of them, {-2}: all from sector 2
    };
    const std::vector<Case> cases = {
        {1, "a sector above sector 0", KV_ERASE_SECTOR_LIST, {3}, 0, 1, "", {3}},
        {1, "sector 0", KV_ERASE_SECTOR_LIST, {0, 1}, 0, -18, "Operation Failed. (Failed to erase block 0.)", {}},
        {1, "sectors 2 on, one by one", KV_ERASE_DEVICE, {}, 1, 1, "", {-2}},
        {1, "the whole device", KV_ERASE_DEVICE, {}, 0, 1, "", {-1}},
        {2, "a sector", KV_ERASE_SECTOR_LIST, {3}, 0, -18, "Operation Failed. (Failed to erase block 3.)", {}},
        {2, "sectors 2 on, one by one", KV_ERASE_DEVICE, {}, 1, -18, "Operation Failed. (Failed to erase block 2.)", {}},
        {2, "the whole device", KV_ERASE_DEVICE, {}, 0, 1, "", {-1}},
        {3, "a sector", KV_ERASE_SECTOR_LIST, {3}, 0, -18, "Operation Failed. (Failed to erase block 3.)", {}},
        {3, "the whole device", KV_ERASE_DEVICE, {}, 0, 1, "", {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + c.what);
        connect_at(c.level);
        kv::set_text("");
        EXPECT_EQ(erase(c.scope, c.marked, c.keep)->status, c.status);
        EXPECT_EQ(text(), c.text);
        std::vector<int> blank = c.blank;
        if (blank == std::vector<int>{-1}) blank = all_sectors();
        if (blank == std::vector<int>{-2}) {
            const std::vector<int> all = all_sectors();
            blank.assign(all.begin() + 2, all.end());
        }
        EXPECT_EQ(blank_sectors(), blank);
        if (c.status == -18) {
            // Refused at every one of its six attempts, never given up on early.
            const auto lines = kv::fake::sent_lines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("E ", 0) == 0; }),
                      6);
        }
    }
}

TEST_F(Protected, ProgramAtEachLevel) {
    const auto bytes = pattern(16, 7);
    struct Case {
        int level;
        const char* what;
        std::uint32_t address;
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1, "flash above the protected range", 0x4000, 1, ""},
        {1, "RAM above 0x40000200", kRam + 0x2000, 1, ""},
        {1, "RAM below 0x40000120", kRam + 0xC0, -18, kProgramRefused},
        {2, "flash", 0x4000, -18, kProgramRefused},
        {2, "RAM", kRam + 0x2000, -18, kProgramRefused},
        {3, "flash", 0x4000, -18, kProgramRefused},
        {3, "RAM", kRam + 0x2000, -18, kProgramRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + c.what);
        connect_at(c.level);
        std::fill(target_->flash().begin(), target_->flash().end(), 0xFF);
        std::vector<std::uint8_t>& memory = c.address >= kRam ? target_->ram() : target_->flash();
        const std::uint32_t at = c.address >= kRam ? c.address - kRam : c.address;
        const std::vector<std::uint8_t> before(memory.begin() + at, memory.begin() + at + 16);
        kv::set_text("");
        HexText hex;
        hex.data(c.address, bytes);
        EXPECT_EQ(program(hex)->status, c.status);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + at, memory.begin() + at + 16), c.status == 1 ? bytes : before);
    }
}

}  // namespace
