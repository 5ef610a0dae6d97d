// Honest outcomes over real UDP: the faults that made the driver read every
// answer one behind, take an answer sent after its time-out for a later
// command's, or accept bytes above the bootloader's RAM area without their
// checksum, reproduced by seed against lpcsim processes.
#include <signal.h>

#include <algorithm>
#include <thread>

#include "harness.h"

namespace {

using kvit::hex_of;
using kvit::random_bytes;
using kvit::read_binary;
using kvit::write_binary;

using kvit::Driver;
using kvit::Lpcsim;

constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378
// Sectors 13 and 14 of the LPC2378: 32 KB each.
constexpr std::uint32_t kSector13 = 0x30000;
constexpr std::uint32_t kSector14 = 0x38000;
// A duplicate leaves the target right after the original; a send delay lets
// it land before the driver's next command, as on a host that paces its
// datagrams. (At no delay at all a duplicate may still be on its way when the
// next command leaves: no host can tell it from that command's answer.)
constexpr std::uint32_t kSendDelayMs = 5;
constexpr std::uint32_t kSectorSize = 0x8000;
constexpr std::uint32_t kRamWorkArea = 0x40001000u;

using EraseFn = kv_result*(int32_t, int32_t*, uint32_t, kv_progress_fn, intptr_t, const char*);
using BlankFn = kv_result*(uint32_t, uint32_t);
using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using ReadFn = kv_result*(uint32_t, uint32_t, uint8_t*, kv_progress_fn, intptr_t);
using TimeoutsFn = void(uint32_t, uint32_t);

class HonestOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        flash_ = dir_ + "/flash.bin";
    }
    // A target whose flash starts as given, with the faults given.
    std::unique_ptr<Lpcsim> target(const std::vector<std::uint8_t>& flash, std::vector<std::string> faults) {
        write_binary(flash_, flash);
        faults.insert(faults.end(), {"--flash", flash_});
        auto t = std::make_unique<Lpcsim>(faults);
        EXPECT_TRUE(t->ready());
        return t;
    }
    std::vector<std::uint8_t> flash_now() const { return read_binary(flash_); }

    std::string dir_;
    std::string flash_;
};

TEST_F(HonestOverUdp, RefusedEraseUnderDuplicatesIsReportedAsRefused) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    const auto data = random_bytes(kSectorSize, 14);
    std::copy(data.begin(), data.end(), flash.begin() + kSector14);
    auto t = target(flash, {"--seed", "1", "--duplicate", "0.3", "--refuse", "E=9"});
    Driver d;
    ASSERT_EQ(d.connect(kvit::kSimIp, 7003, kSendDelayMs)->status, 1);
    std::int32_t list[KV_SECTOR_LIST_ENTRIES] = {};
    list[14] = 1;
    EXPECT_NE(d.fn<EraseFn>("_kv_erase")(KV_ERASE_SECTOR_LIST, list, 0, nullptr, 0, nullptr)->status, 1);
    t->stop();
    const auto now = flash_now();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), now.begin() + kSector14));
}

TEST_F(HonestOverUdp, BlankCheckUnderDuplicatesNamesTheSectorWithData) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    const auto data = random_bytes(kSectorSize, 14);
    std::copy(data.begin(), data.end(), flash.begin() + kSector14);
    auto t = target(flash, {"--seed", "5", "--duplicate", "0.3"});
    Driver d;
    ASSERT_EQ(d.connect(kvit::kSimIp, 7003, kSendDelayMs)->status, 1);
    const auto blank_check = d.fn<BlankFn>("_kv_blank_check");
    const int first = blank_check(kSector13, kSector13 + kSectorSize - 1)->status;
    const int second = blank_check(kSector14, kSector14 + kSectorSize - 1)->status;
    EXPECT_TRUE(first == 2 || first < 0) << first;
    EXPECT_TRUE(second == 3 || second < 0) << second;
}

TEST_F(HonestOverUdp, RefusedCopyUnderDuplicatesFailsTheProgram) {
    const std::string hex = dir_ + "/image.hex";
    std::ofstream(hex) << hex_of(0x4000, random_bytes(4096, 30));
    for (const char* seed : {"30", "31", "32", "33"}) {
        auto t = target(std::vector<std::uint8_t>(kFlashSize, 0xFF), {"--seed", seed, "--duplicate", "0.3", "--refuse", "C=9"});
        Driver d;
        ASSERT_EQ(d.connect(kvit::kSimIp, 7003, kSendDelayMs)->status, 1);
        EXPECT_NE(d.fn<ProgramFn>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1)
            << "seed " << seed;
        t->stop();
        const auto now = flash_now();
        EXPECT_TRUE(std::all_of(now.begin() + 0x2000, now.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
}

// The target stops (SIGSTOP) for 4.7 s in the middle of a read-back and then
// goes on: the answers it owed arrive after the driver's time-out. The next
// read must return its own address's bytes, or fail.
TEST_F(HonestOverUdp, AnswersAfterTheTimeOutAreNotTakenForTheNextRead) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    const auto data = random_bytes(kFlashSize - 0x10000, 47);
    std::copy(data.begin(), data.end(), flash.begin() + 0x10000);
    auto t = target(flash, {});
    Driver d;
    ASSERT_EQ(d.connect()->status, 1);
    const auto read = d.fn<ReadFn>("_kv_read_data_to_buffer");
    std::thread stall([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(t->pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(4700));
        kill(t->pid(), SIGCONT);
    });
    std::vector<std::uint8_t> buffer(data.size());
    const int stalled = read(0x10000, kFlashSize - 1, buffer.data(), nullptr, 0)->status;
    stall.join();
    ASSERT_NE(stalled, 1) << "the stall came too late to matter";
    std::vector<std::uint8_t> block(512);
    // While the late answers still arrive, a read may fail (a datagram too
    // many around each of its readings), but never with another address's
    // bytes; once they are over, every read is its own again. How long they
    // take to drain depends on how busy the machine is, so the reads go on
    // until four in a row have succeeded.
    int in_a_row = 0;
    for (std::uint32_t a = 0x48000; a < 0x48000 + 16 * 512 && in_a_row < 4; a += 512) {
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        if (read(a, a + 511, block.data(), nullptr, 0)->status != 1) {
            in_a_row = 0;
            continue;
        }
        ++in_a_row;
        EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + (a - 0x10000))) << std::hex << a;
    }
    EXPECT_EQ(in_a_row, 4) << "reads kept failing after the late answers";
}

// Reads across 0x40001000 under duplicated datagrams: a duplicated line
// shifts the lines of a chunk, which only its checksum can see. No read that
// says 1 may bring other bytes above 0x40001000 than the target's RAM holds.
TEST_F(HonestOverUdp, ReadsAcrossTheBootloaderAreaKeepTheChecksumAboveIt) {
    const auto ram = random_bytes(0x400, 4);
    const std::string hex = dir_ + "/ram.hex";
    std::ofstream(hex) << hex_of(kRamWorkArea, ram);
    auto t = target(std::vector<std::uint8_t>(kFlashSize, 0xFF), {"--seed", "3", "--duplicate", "0.05"});
    Driver d;
    ASSERT_EQ(d.connect()->status, 1);
    int programmed = 0;
    for (int attempt = 0; attempt < 5 && programmed != 1; ++attempt) {
        programmed = d.fn<ProgramFn>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status;
    }
    ASSERT_EQ(programmed, 1);
    // 180 bytes from 0x40000FB4: four full lines in one chunk, 76 bytes of
    // them in the bootloader's area.
    constexpr std::uint32_t kStart = kRamWorkArea - 76;
    const auto read = d.fn<ReadFn>("_kv_read_data_to_buffer");
    int good = 0;
    std::vector<std::uint8_t> buffer(180);
    for (int i = 0; i < 60; ++i) {
        if (read(kStart, kStart + 179, buffer.data(), nullptr, 0)->status != 1) continue;
        ++good;
        EXPECT_TRUE(std::equal(buffer.begin() + 76, buffer.end(), ram.begin())) << "read " << i;
    }
    EXPECT_GT(good, 0);
}

}  // namespace
