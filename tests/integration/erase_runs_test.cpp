// Erase in runs through the built library over real UDP: with KV_ERASE_RUNS=1
// in the environment when the library loads, the sectors a hex file touches
// are erased with one prepare and one erase for their run; without it, with
// one of each per sector. Counted from lpcsim's trace of what it received.
#include <cstdlib>
#include <optional>
#include <sstream>

#include "harness.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

using EraseFn = kv_result*(int32_t, int32_t*, uint32_t, kv_progress_fn, intptr_t, const char*);

// One Intel HEX record line.
std::string record(int type, std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::ostringstream line;
    unsigned sum = static_cast<unsigned>(data.size()) + ((address >> 8) & 0xFFu) + (address & 0xFFu) +
                   static_cast<unsigned>(type);
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFFu,
                  static_cast<unsigned>(type));
    line << head;
    for (std::uint8_t b : data) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        line << hex;
        sum += b;
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "%02X", (0x100u - (sum & 0xFFu)) & 0xFFu);
    line << tail << "\n";
    return line.str();
}

// Four bytes at the start of every sector from 2 to 27 of the LPC2378.
std::string image_touching_sectors_2_to_27() {
    std::string hex;
    std::uint32_t upper = 0;
    for (int s = 2; s < 28; ++s) {
        const std::uint32_t a = s < 8 ? s * 0x1000u : s < 22 ? 0x8000u + (s - 8) * 0x8000u : 0x78000u + (s - 22) * 0x1000u;
        if ((a >> 16) != upper) {
            upper = a >> 16;
            hex += record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        hex += record(0, a, {0x11, 0x22, 0x33, 0x44});
    }
    return hex + ":00000001FF\n";
}

// KV_ERASE_RUNS as the test found it, put back when the test ends.
class EraseRunsOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("KV_ERASE_RUNS")) saved_ = v;
        dir_ = kvit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        if (saved_) {
            setenv("KV_ERASE_RUNS", saved_->c_str(), 1);
        } else {
            unsetenv("KV_ERASE_RUNS");
        }
    }

    // The erase commands lpcsim received for an erase of the hex file, the
    // library loaded with erase_runs in its environment.
    std::vector<std::string> erase_commands(const char* erase_runs, const std::string& hex_file) {
        if (erase_runs != nullptr) {
            setenv("KV_ERASE_RUNS", erase_runs, 1);
        } else {
            unsetenv("KV_ERASE_RUNS");
        }
        Lpcsim sim({"--trace"});
        EXPECT_TRUE(sim.ready());
        {
            Driver driver;
            EXPECT_TRUE(driver.loaded());
            EXPECT_EQ(driver.connect()->status, 1);
            std::vector<std::int32_t> list(KV_SECTOR_LIST_ENTRIES, 0);
            kv_result* r = driver.fn<EraseFn>("_kv_erase")(KV_ERASE_HEX_FILE, list.data(), 1, nullptr, 0, hex_file.c_str());
            EXPECT_EQ(r->status, 1) << r->text;
        }
        sim.stop();
        std::vector<std::string> out;
        std::istringstream trace(sim.output());
        for (std::string line; std::getline(trace, line);) {
            const std::size_t quote = line.find(" \"");
            if (line.rfind("rx ", 0) != 0 || quote == std::string::npos) continue;
            const std::string text = line.substr(quote + 2);
            if (text.rfind("P ", 0) == 0 || text.rfind("E ", 0) == 0) out.push_back(text.substr(0, text.find('\\')));
        }
        return out;
    }

    std::optional<std::string> saved_;
    std::string dir_;
};

TEST_F(EraseRunsOverUdp, OneExchangeForTheRunWithTheSettingAndOnePerSectorWithout) {
    const std::string hex = dir_ + "/sectors.hex";
    std::ofstream(hex) << image_touching_sectors_2_to_27();

    EXPECT_EQ(erase_commands("1", hex), (std::vector<std::string>{"P 2 27", "E 2 27"}));

    std::vector<std::string> per_sector;
    for (int s = 2; s < 28; ++s) {
        per_sector.push_back("P " + std::to_string(s) + " " + std::to_string(s));
        per_sector.push_back("E " + std::to_string(s) + " " + std::to_string(s));
    }
    EXPECT_EQ(erase_commands(nullptr, hex), per_sector);
    EXPECT_EQ(erase_commands("0", hex), per_sector);
}

}  // namespace
