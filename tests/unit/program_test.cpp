// The program pipeline against the in-process simulated target: what goes
// into the images, which blocks are written in which order, and every way
// the run can fail.
#include <new>

#include "program_support.h"

namespace {
std::size_t g_failing_size = 0;
bool g_fail_armed = false;
}  // namespace

void kvtest::fail_next_nothrow_allocation(std::size_t bytes) {
    g_failing_size = bytes;
    g_fail_armed = true;
}

// The test binary's own non-throwing array allocation, so that a test can make
// one of the driver's allocations fail. Everything else goes to the usual one.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_fail_armed && size == g_failing_size) {
        g_fail_armed = false;
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using kvtest::HexText;
using kvtest::kFlashSize;
using kvtest::kRam;
using kvtest::pattern;
using kvtest::Progress;

constexpr std::uint32_t kProtectedEnd = 0x2000;
const std::string kRamDetail =
    "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
    "Please ensure your RAM based firmware does not use these locations.";

class Program : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        before_flash_ = target_->flash();
        before_ram_ = target_->ram();
        expected_.assign(kFlashSize, 0xFF);
    }
    // Adds bytes to the hex text and to the image the target should end with.
    void put(HexText& hex, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        hex.data(address, bytes);
        if (address < kFlashSize) std::copy(bytes.begin(), bytes.end(), expected_.begin() + address);
    }
    // The target's flash holds the expected image from 0x2000 up and what it
    // held before below.
    void expect_flash_programmed() const {
        const auto& f = target_->flash();
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + kProtectedEnd, before_flash_.begin())) << "first 8 KB touched";
        EXPECT_TRUE(std::equal(f.begin() + kProtectedEnd, f.end(), expected_.begin() + kProtectedEnd));
    }

    std::vector<std::uint8_t> before_flash_;
    std::vector<std::uint8_t> before_ram_;
    std::vector<std::uint8_t> expected_;
};

TEST_F(Program, NothingToProgramSendsNothingAndLeavesTheText) {
    kv::set_result(-7);
    EXPECT_EQ(_kv_program(nullptr, 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1);
    EXPECT_EQ(text(), "There is no connection to the device.");
    EXPECT_EQ(program("")->status, 1);
    EXPECT_EQ(program(hex_file(HexText{}))->status, 1);
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Program, DataOnlyInTheFirst8KbIsUnlockedForButNotWritten) {
    HexText hex;
    hex.data(0x0000, pattern(0x200, 1)).data(0x1C00, pattern(0x400, 2));
    const std::string file = hex_file(hex);
    ASSERT_EQ(program(file)->status, 1);
    EXPECT_EQ(commands(), std::vector<std::string>{"O 40523"});
    EXPECT_EQ(target_->flash(), before_flash_);

    kv::fake::clear_sent();
    ASSERT_EQ(program(file, 0, 0, 0, /*blank_protected=*/1)->status, 1);
    EXPECT_TRUE(kv::fake::sent().empty()) << "a blank image sends not even the unlock";
}

TEST_F(Program, WritesNonBlankFlashBlocksTopDownThenRamBlocksUpward) {
    HexText hex;
    put(hex, kFlashSize - 0x400, pattern(0x400, 3));  // the top block
    put(hex, 0x10010, pattern(100, 4));               // inside block 0x10000
    put(hex, 0x1FF0, pattern(0x420, 5));              // runs from below 0x2000 into 0x2400
    put(hex, 0x0100, pattern(0x40, 6));               // protected range only
    const auto ram_a = pattern(64, 7), ram_b = pattern(10, 8), ram_c = pattern(100, 9);
    hex.data(kRam, ram_a).data(kRam + 0x200, ram_b).data(kRam + 0x4000, ram_c);

    Progress progress;
    ASSERT_EQ(program(hex_file(hex), 0, 0, 0, 0, &progress)->status, 1) << text();
    const std::vector<std::uint32_t> blocks = {kFlashSize - 0x400, 0x10000, 0x2400, 0x2000};
    EXPECT_EQ(copied_blocks(), blocks);
    EXPECT_EQ(progress.values(), (std::vector<std::intptr_t>{kFlashSize - 0x400, 0x10000, 0x2400, 0x2000, kRam,
                                                             kRam + 0x200, kRam + 0x4000, kRam + 0x4040}));
    for (const auto& call : progress.calls) {
        EXPECT_EQ(call.reason, 3);
        EXPECT_EQ(call.count, 0);
    }
    EXPECT_EQ(commands('O').size(), 1u);
    expect_flash_programmed();
    EXPECT_EQ(ram(kRam, 64), ram_a);
    EXPECT_EQ(ram(kRam + 0x200, 10), ram_b);
    EXPECT_EQ(ram(kRam + 0x4000, 100), ram_c);
    // RAM blocks go straight to their addresses, with no copy after them.
    const auto lines = commands();
    EXPECT_EQ(lines.back(), "W 1073758272 64");
    EXPECT_EQ(lines.back(), commands('W').back());
}

TEST_F(Program, FillWithTheBlankValueIsNoFill) {
    HexText hex;
    put(hex, 0x3000, {0x5A});
    ASSERT_EQ(program(hex_file(hex), 0, /*fill=*/1, 0xFF)->status, 1);
    EXPECT_EQ(copied_blocks(), std::vector<std::uint32_t>{0x3000});
    expect_flash_programmed();
}

TEST_F(Program, FillWithZeroWritesEveryBlockFrom0x2000Descending) {
    HexText hex;
    hex.byte(0x3000, 0x5A).byte(0x1000, 0x77);
    ASSERT_EQ(program(hex_file(hex), 0, /*fill=*/1, 0x100 /* low 8 bits: 0 */)->status, 1);
    std::vector<std::uint32_t> all;
    for (std::uint32_t a = kFlashSize - 0x400; a >= kProtectedEnd; a -= 0x400) all.push_back(a);
    EXPECT_EQ(copied_blocks(), all);
    std::fill(expected_.begin(), expected_.end(), 0x00);
    expected_[0x3000] = 0x5A;
    expect_flash_programmed();
}

TEST_F(Program, CancelAtTheFirstCallbackStopsAfterOneBlock) {
    HexText hex;
    hex.data(0x4000, pattern(16, 1)).data(0x8000, pattern(16, 2)).data(kRam + 0x400, pattern(16, 3));
    Progress progress;
    progress.cancel_at = 0;
    EXPECT_EQ(program(hex_file(hex), 0, 0, 0, 0, &progress)->status, -20);
    EXPECT_EQ(text(), "The operation was cancelled.");
    EXPECT_EQ(copied_blocks(), std::vector<std::uint32_t>{0x8000});
    EXPECT_EQ(progress.calls.size(), 1u);
    EXPECT_EQ(commands('W'), (std::vector<std::string>{"W 1073745920 512", "W 1073746432 512"}))
        << "one block staged in two writes; neither the next flash block nor RAM";
}

TEST_F(Program, ChecksumAdjusterBytesMakeEverySectorWithDataSumTo0xAB) {
    HexText hex;
    put(hex, 0x2000, {0x01});                // sector 2 (4 KB): adjuster 0xAB - 1
    put(hex, 0x9000, pattern(3000, 11));     // sector 8 (32 KB)
    put(hex, 0x4FFF, {0x42});                // sector 4: only its adjuster byte holds data
    put(hex, 0x0000, pattern(16, 12));       // sector 0: adjusted in the image, never written
    ASSERT_EQ(program(hex_file(hex), /*checksums=*/1)->status, 1);
    EXPECT_EQ(target_->flash()[0x2FFF], 0xA8);
    std::uint8_t sum = 0;
    for (std::uint32_t a = 0x8000; a <= 0xFFFF; ++a) sum = static_cast<std::uint8_t>(sum + target_->flash()[a]);
    EXPECT_EQ(sum, 0xAB);
    EXPECT_EQ(target_->flash()[0x4FFF], 0x42);
    EXPECT_EQ(copied_blocks(), (std::vector<std::uint32_t>{0xFC00, 0x9800, 0x9400, 0x9000, 0x4C00, 0x2C00, 0x2000}));
}

TEST_F(Program, RamOnlyImageIsWrittenWithoutUnlockOrCopy) {
    const auto bytes = pattern(200, 21);
    HexText hex;
    hex.data(kRam + 0x2000, bytes);
    ASSERT_EQ(program(hex_file(hex))->status, 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"W 1073750016 64", "W 1073750080 64", "W 1073750144 64",
                                                    "W 1073750208 64"}));
    EXPECT_EQ(ram(kRam + 0x2000, 200), bytes);
    EXPECT_EQ(target_->flash(), before_flash_);
}

// The RAM block at 0x40000100 also covers 0x40000120-0x4000013F, which belong
// to the running bootloader: only the part before them is sent.
TEST_F(Program, RamBlockBesideTheBootloaderWindowIsTrimmedToItsOwnPart) {
    const auto bytes = pattern(32, 22);
    HexText hex;
    hex.data(kRam + 0x100, bytes).data(kRam + 0x200, pattern(8, 23));
    Progress progress;
    ASSERT_EQ(program(hex_file(hex), 0, 0, 0, 0, &progress)->status, 1) << text();
    EXPECT_EQ(commands(), (std::vector<std::string>{"W 1073742080 32", "W 1073742336 64"}));
    EXPECT_EQ(ram(kRam + 0x100, 32), bytes);
    EXPECT_TRUE(std::equal(target_->ram().begin() + 0x120, target_->ram().begin() + 0x200, before_ram_.begin() + 0x120));
    EXPECT_EQ(progress.values(), (std::vector<std::intptr_t>{kRam + 0x100, kRam + 0x200}));
}

TEST_F(Program, HexDataInTheBootloaderWindowSendsNothing) {
    HexText hex;
    hex.data(0x4000, pattern(16, 1)).data(kRam + 0x110, pattern(16, 2));  // ends at 0x4000011F: allowed
    hex.data(kRam + 0x118, pattern(16, 3));                                 // reaches into the window
    EXPECT_EQ(program(hex_file(hex))->status, -10);
    EXPECT_EQ(text(), kRamDetail);
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Program, ImageAllocationFailures) {
    HexText hex;
    hex.data(0x4000, pattern(16, 1));
    const std::string file = hex_file(hex);
    kvtest::fail_next_nothrow_allocation(kFlashSize);
    EXPECT_EQ(program(file)->status, -19);
    EXPECT_EQ(text(), "Failed to allocate memory. size : 516096 bytes");
    kvtest::fail_next_nothrow_allocation(kvtest::kRamImageSize);
    EXPECT_EQ(program(file)->status, -19);
    EXPECT_EQ(text(), "Failed to allocate memory. size : 32512 bytes");
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Program, UnlockIsTriedSixTimes) {
    HexText hex;
    put(hex, 0x4000, pattern(16, 1));
    const std::string file = hex_file(hex);

    target_->faults().refuse.push_back({"O", 16, 5});
    ASSERT_EQ(program(file)->status, 1) << text();
    EXPECT_EQ(commands('O').size(), 6u);
    expect_flash_programmed();

    kv::fake::clear_sent();
    target_->faults().refuse = {{"O", 16, -1}};
    EXPECT_EQ(program(file)->status, -18);
    EXPECT_EQ(text(), "Operation Failed. (hex file prologue)");
    EXPECT_EQ(commands(), std::vector<std::string>(6, "O 40523"));
}

struct LinkFailure {
    const char* name;
    bool flash_data;       // else RAM data only
    bool below_0x2000;     // flash data only in the first 8 KB
    std::string failing_prefix;
    lpcsim::Faults::Refusal refusal;
    int status;
    const char* text;
};

TEST_F(Program, LinkFailuresAndRefusals) {
    const char* comm = "Unable to communicate. (transmit/receive)";
    const char* refused = "Operation Failed. (programming - failed to send data to the device)";
    const LinkFailure cases[] = {
        {"unlock unsendable, nothing written after it", true, true, "O ", {}, -2, comm},
        {"flash block unsendable", true, false, "W ", {}, -2, comm},
        {"copy refused", true, false, "", {"C", 9, -1}, -18, refused},
        {"staging write refused", true, false, "", {"W", 14, -1}, -18, refused},
        {"RAM block unsendable", false, false, "W ", {}, -2, comm},
        {"RAM block refused", false, false, "", {"W", 14, -1}, -18, refused},
    };
    kvtest::expect_failures(
        std::vector<LinkFailure>(std::begin(cases), std::end(cases)),
        [&](const LinkFailure& c) {
            target_ = &kv::fake::add_target(kvtest::kTargetIp);
            ASSERT_EQ(kvtest::connect()->status, 1);
            kv::fake::switches().failing_prefix = c.failing_prefix;
            if (!c.refusal.command.empty()) target_->faults().refuse = {c.refusal};
        },
        [&](const LinkFailure& c) {
            HexText hex;
            if (c.flash_data) {
                hex.data(c.below_0x2000 ? 0x1000 : 0x6000, pattern(16, 1));
            } else {
                hex.data(kRam + 0x400, pattern(16, 1));
            }
            return program(hex_file(hex));
        });
}

}  // namespace
