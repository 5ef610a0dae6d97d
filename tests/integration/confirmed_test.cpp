// Confirmed outcomes over real UDP: with link recovery, erase, blank check,
// read-back and program through an lpcsim process that reorders datagrams
// and sends or takes late copies of them, in either direction. A status 1
// must be what the target's flash shows; a failure is honest.
#include <algorithm>
#include <cstdlib>

#include "harness.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378
constexpr std::uint32_t kSector8 = 0x8000;     // 32 KB sectors from here
constexpr std::uint32_t kSectorsEnd = 0x18000;  // the end of sector 9

using EraseFn = kv_result*(int32_t, int32_t*, uint32_t, kv_progress_fn, intptr_t, const char*);
using BlankFn = kv_result*(uint32_t, uint32_t);
using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using ReadFn = kv_result*(uint32_t, uint32_t, uint8_t*, kv_progress_fn, intptr_t);

// Sets environment variables for the life of the object (the driver reads
// them when it is loaded).
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

// The sector map of sectors 2 to 9.
std::pair<std::uint32_t, std::uint32_t> sector(int s) {
    if (s < 8) return {static_cast<std::uint32_t>(s) * 0x1000u, static_cast<std::uint32_t>(s) * 0x1000u + 0xFFFu};
    const std::uint32_t first = kSector8 + static_cast<std::uint32_t>(s - 8) * 0x8000u;
    return {first, first + 0x7FFFu};
}

struct Tally {
    int right = 0;
    int failed = 0;
    int contradicted = 0;
    void add(bool success, bool as_flash_says) {
        if (!success) {
            ++failed;
        } else if (as_flash_says) {
            ++right;
        } else {
            ++contradicted;
        }
    }
};

class ConfirmedOverUdp : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = kvit::scratch_dir("confirmed_" + name);
        flash_ = dir_ + "/flash.bin";
    }
    // A target with noise above the first 8 KB and, at random, blank sectors
    // among 2 to 9, with this test's faults and the given seed.
    std::unique_ptr<Lpcsim> target(unsigned seed) {
        flash_start_ = kvit::random_bytes(kFlashSize, seed);
        std::fill(flash_start_.begin(), flash_start_.begin() + 0x2000, 0xFF);
        for (int s = 2; s <= 9; ++s) {
            if ((seed >> (s % 5)) & 1u) {
                std::fill(flash_start_.begin() + sector(s).first, flash_start_.begin() + sector(s).second + 1, 0xFF);
            }
        }
        kvit::write_binary(flash_, flash_start_);
        std::vector<std::string> args = {"--seed", std::to_string(seed), "--flash", flash_};
        const std::string faults = GetParam();
        for (std::size_t at = 0; at < faults.size();) {
            const std::size_t space = faults.find(' ', at);
            args.push_back(faults.substr(at, space == std::string::npos ? std::string::npos : space - at));
            at = space == std::string::npos ? faults.size() : space + 1;
        }
        auto t = std::make_unique<Lpcsim>(args);
        EXPECT_TRUE(t->ready());
        return t;
    }
    std::vector<std::uint8_t> flash_now() const { return kvit::read_binary(flash_); }

    std::string dir_;
    std::string flash_;
    std::vector<std::uint8_t> flash_start_;
};

TEST_P(ConfirmedOverUdp, NoSuccessTheFlashContradicts) {
    const ScopedEnv retries("KV_LINK_RETRIES", "5");
    const ScopedEnv runs("KV_ERASE_RUNS", "1");
    constexpr unsigned kRounds = 4;
    Tally erase, blank, read, program;
    const std::string hex = dir_ + "/image.hex";
    const auto image = kvit::random_bytes(0x800, 77);
    std::ofstream(hex) << kvit::hex_of(0x9000, image);  // sector 8, most of which the image leaves blank
    for (unsigned round = 0; round < kRounds; ++round) {
        const unsigned seed = 11 + round;
        {
            auto t = target(seed);
            Driver d;
            ASSERT_EQ(d.connect()->status, 1);
            // Blank checks of sectors 2 to 9, then a read of 8 KB.
            for (int s = 2; s <= 9; ++s) {
                const int status = d.fn<BlankFn>("_kv_blank_check")(sector(s).first, sector(s).second)->status;
                const bool is_blank = std::all_of(flash_start_.begin() + sector(s).first,
                                                  flash_start_.begin() + sector(s).second + 1,
                                                  [](std::uint8_t b) { return b == 0xFF; });
                blank.add(status == 2 || status == 3, (status == 2) == is_blank);
            }
            std::vector<std::uint8_t> buffer(0x2000);
            const int status = d.fn<ReadFn>("_kv_read_data_to_buffer")(0x2000, 0x3FFF, buffer.data(), nullptr, 0)->status;
            read.add(status == 1, std::equal(buffer.begin(), buffer.end(), flash_start_.begin() + 0x2000));
            // Sectors 2 to 9 erased.
            std::int32_t list[KV_SECTOR_LIST_ENTRIES] = {};
            for (int s = 2; s <= 9; ++s) list[s] = 1;
            const int erased = d.fn<EraseFn>("_kv_erase")(KV_ERASE_SECTOR_LIST, list, 0, nullptr, 0, nullptr)->status;
            t->stop();
            const auto now = flash_now();
            erase.add(erased == 1, std::all_of(now.begin() + 0x2000, now.begin() + kSectorsEnd,
                                               [](std::uint8_t b) { return b == 0xFF; }));
        }
        {
            // Program without verify, after an erase of the sector it writes.
            auto t = target(seed + 100);
            Driver d;
            ASSERT_EQ(d.connect()->status, 1);
            std::int32_t list[KV_SECTOR_LIST_ENTRIES] = {};
            int status = d.fn<EraseFn>("_kv_erase")(KV_ERASE_HEX_FILE, list, 0, nullptr, 0, hex.c_str())->status;
            if (status == 1) {
                status = d.fn<ProgramFn>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)
                             ->status;
            }
            t->stop();
            auto want = flash_start_;
            std::fill(want.begin() + kSector8, want.begin() + kSector8 + 0x8000, 0xFF);
            std::copy(image.begin(), image.end(), want.begin() + 0x9000);
            const auto now = flash_now();
            program.add(status == 1, now == want);
            if (status == 1 && now != want) {
                const auto at = std::mismatch(now.begin(), now.end(), want.begin()).first - now.begin();
                const auto last = std::mismatch(now.rbegin(), now.rend(), want.rbegin()).first - now.rbegin();
                ADD_FAILURE() << "round " << round << ": programmed flash differs from 0x" << std::hex << at << " to 0x"
                              << (now.size() - 1 - static_cast<std::size_t>(last)) << ": " << int(now[at]) << " for "
                              << int(want[at]) << ", start " << int(flash_start_[at]);
            }
        }
    }
    for (const auto& [name, tally] : {std::pair{"erase", erase}, {"blank check", blank}, {"read", read}, {"program", program}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tally.contradicted, 0);
        EXPECT_GT(tally.right, 0);  // the faults leave work that gets done
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConfirmedOverUdp,
                         ::testing::Values("--reorder 0.01 --reorder-in 0.01",
                                           "--drop 0.01 --late-duplicate 0.015:0.5-60 --late-duplicate-in 0.015:0.5-60 "
                                           "--reorder 0.01 --reorder-in 0.01 --duplicate-in 0.01"));

}  // namespace
