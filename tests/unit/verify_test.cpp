// The verify export against the in-process target: which bytes are compared,
// which blocks are read, the first difference, progress, cancel and the
// failures of the reads.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "hexfile/hex_writer.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

constexpr std::uint32_t kRam = 0x40000000;
constexpr std::size_t kFlashBlocks = 0x7E000 / 512;
constexpr std::size_t kRamBlocks = (0x8000 - 256 + 511) / 512;

struct Segment {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> pattern(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// Intel HEX text of the segments, 16 bytes a record, an extended linear
// address record wherever the upper half of the address changes.
std::string hex_of(const std::vector<Segment>& segments) {
    std::string out;
    std::uint32_t upper = 0;
    char line[kv::hex_record_buffer_size(16)];
    for (const Segment& s : segments) {
        for (std::size_t done = 0; done < s.bytes.size(); done += 16) {
            const auto a = static_cast<std::uint32_t>(s.address + done);
            if ((a >> 16) != upper) {
                upper = a >> 16;
                kv::hex_make_address_record(upper, line);
                out += std::string(line) + "\n";
            }
            const int n = static_cast<int>(std::min<std::size_t>(16, s.bytes.size() - done));
            kv::hex_make_data_record(a, n, s.bytes.data() + done, line);
            out += std::string(line) + "\n";
        }
    }
    return out + ":00000001FF\n";
}

class VerifyTest : public kvtest::TargetTest {
protected:

    // The same bytes into the target and into the hex file.
    std::string image(const std::vector<Segment>& segments) {
        for (const Segment& s : segments) {
            for (std::size_t i = 0; i < s.bytes.size(); ++i) poke(static_cast<std::uint32_t>(s.address + i), s.bytes[i]);
        }
        const std::string p = path("image.hex");
        kvtest::write_file(p, hex_of(segments));
        return p;
    }
    // Addresses where the target has no memory are skipped.
    void poke(std::uint32_t address, std::uint8_t value) {
        auto& memory = address >= kRam ? target_->ram() : target_->flash();
        const std::uint32_t at = address >= kRam ? address - kRam : address;
        if (at < memory.size()) memory[at] = value;
    }
    kv_result* verify(const std::string& file, std::uint32_t sector_checksums = 0) {
        calls_.clear();
        return _kv_verify(file.c_str(), sector_checksums, &VerifyTest::callback, reinterpret_cast<std::intptr_t>(this));
    }
    static std::int32_t KV_CALL callback(std::int32_t reason, std::intptr_t value, std::int32_t count, std::intptr_t user) {
        auto* self = reinterpret_cast<VerifyTest*>(user);
        EXPECT_EQ(reason, 6);
        EXPECT_EQ(count, 0);
        self->calls_.push_back(static_cast<std::uint32_t>(value));
        return self->cancel_at_ && value == static_cast<std::intptr_t>(*self->cancel_at_) ? 0 : 1;
    }
    static std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (const std::string& l : kv::fake::sent_lines()) {
            if (l.rfind("R ", 0) == 0) out.push_back(l);
        }
        return out;
    }

    std::vector<std::uint32_t> calls_;
    std::optional<std::uint32_t> cancel_at_;
};

std::string read_command(std::uint32_t address) { return "R " + std::to_string(address) + " 512"; }

TEST_F(VerifyTest, MatchingImageReadsOnlyTheBlocksThatHoldData) {
    const std::string file = image({{0x2000, pattern(1024, 1)}, {0x7DF00, pattern(256, 2)}, {kRam + 0x2000, pattern(100, 3)}});
    kv::set_text("before");
    ASSERT_EQ(verify(file)->status, 1);
    EXPECT_EQ(text(), "before");
    EXPECT_EQ(reads(), (std::vector<std::string>{read_command(0x2000), read_command(0x2200), read_command(0x7DE00),
                                                 read_command(kRam + 0x2000)}));
    // Every block is reported, read or not: all of flash, then RAM below its last 256 bytes.
    ASSERT_EQ(calls_.size(), kFlashBlocks + kRamBlocks);
    for (std::size_t i = 0; i < kFlashBlocks; ++i) EXPECT_EQ(calls_[i], i * 512);
    for (std::size_t i = 0; i < kRamBlocks; ++i) EXPECT_EQ(calls_[kFlashBlocks + i], kRam + i * 512);
}

TEST_F(VerifyTest, TheLowestDifferenceEndsTheVerify) {
    const std::string file = image({{0x2000, pattern(0x2000, 4)}, {kRam + 0x2000, pattern(16, 5)}});
    poke(0x3005, 0x00);
    poke(0x2100, static_cast<std::uint8_t>(~target_->flash()[0x2100]));
    poke(kRam + 0x2000, 0x00);
    EXPECT_EQ(verify(file)->status, -17);
    EXPECT_EQ(text(),
              "Error verifying. There is a difference in the Hex file value and the stored value. (address 0x00002100)");
    EXPECT_EQ(reads(), std::vector<std::string>{read_command(0x2000)});
    // The blocks before the one that differs were reported; nothing after it.
    ASSERT_EQ(calls_.size(), 16u);
    EXPECT_EQ(calls_.back(), 0x1E00u);
}

TEST_F(VerifyTest, ExemptBytes) {
    // A device whose protected range is empty, so that the fixed exemptions
    // at the bottom of flash show on their own.
    kv::DeviceRecord open = kv::selected_device();
    open.protected_first = 1;
    open.protected_last = 0;
    kv::override_selected_device(&open);
    struct Case {
        std::uint32_t address;
        int status;
    };
    const std::vector<Case> cases = {
        {0x13, -17}, {0x14, 1}, {0x17, 1}, {0x18, -17}, {0x1FB, -17}, {0x1FC, 1}, {0x1FF, 1}, {0x200, -17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string file = image({{0x0, pattern(0x400, 6)}});
        poke(c.address, static_cast<std::uint8_t>(~target_->flash()[c.address]));
        EXPECT_EQ(verify(file)->status, c.status);
        if (c.status == -17) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "(address 0x%8.8X)", c.address);
            EXPECT_NE(text().find(expected), std::string::npos) << text();
        }
    }
    kv::override_selected_device(nullptr);

    // With the catalogue's protected range the first 8 KB are not compared
    // at all: not a single read.
    kv::fake::clear_sent();
    const std::string file = image({{0x0, pattern(0x2000, 7)}});
    poke(0x100, static_cast<std::uint8_t>(~target_->flash()[0x100]));
    poke(0x1FFF, static_cast<std::uint8_t>(~target_->flash()[0x1FFF]));
    EXPECT_EQ(verify(file)->status, 1);
    EXPECT_TRUE(reads().empty());
}

TEST_F(VerifyTest, AdjusterBytesAreLeftOutWhenAsked) {
    const std::string file = image({{0x2000, pattern(0x1000, 8)}, {0x8000, pattern(16, 9)}});
    poke(0x2FFF, static_cast<std::uint8_t>(~target_->flash()[0x2FFF]));
    EXPECT_EQ(verify(file, 1)->status, 1);
    EXPECT_EQ(verify(file, 0)->status, -17);
    EXPECT_NE(text().find("(address 0x00002FFF)"), std::string::npos);
    poke(0x2FFE, static_cast<std::uint8_t>(~target_->flash()[0x2FFE]));
    EXPECT_EQ(verify(file, 1)->status, -17);
    EXPECT_NE(text().find("(address 0x00002FFE)"), std::string::npos);
}

TEST_F(VerifyTest, RecordsOutsideTheComparedMemory) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::uint32_t changed;  // the target's byte there differs from the file
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        // Starts in flash, ends past its end: the whole record is ignored.
        {"across the end of flash", {{0x7DFF8, pattern(16, 10)}}, 0x7DFF8, 1, ""},
        {"last 256 bytes of RAM", {{kRam + 0x7F00, pattern(16, 11)}}, kRam + 0x7F00, 1, ""},
        {"between flash and RAM", {{0x100000, pattern(16, 12)}}, 0, 1, ""},
        // The bootloader's 4 KB of RAM read as zeros, whatever the target
        // holds: not compared.
        {"bootloader area below its window", {{kRam + 0x110, std::vector<std::uint8_t>(16, 0)}}, 0, 1, ""},
        {"bootloader area, nonzero", {{kRam + 0x110, std::vector<std::uint8_t>(16, 0x5A)}}, kRam + 0x110, 1, ""},
        {"bootloader area above its window", {{kRam + 0x200, std::vector<std::uint8_t>(16, 0x5A)}}, kRam + 0x200, 1, ""},
        {"bootloader window", {{kRam + 0x1FF, {0x00}}}, 0, -10,
         "RAM locations 0x40000120 to 0x400001FF are used by the bootloader. Please ensure your RAM based firmware does "
         "not use these locations."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::fake::clear_sent();
        const std::string file = image(c.segments);
        if (c.changed != 0) poke(c.changed, static_cast<std::uint8_t>(c.segments[0].bytes[0] ^ 0xFF));
        EXPECT_EQ(verify(file)->status, c.status);
        if (!c.detail.empty()) {
            EXPECT_NE(text().find(c.detail), std::string::npos) << text();
        }
        if (c.status == 1) {
            EXPECT_TRUE(reads().empty());
        }
        if (c.status == -10) {
            EXPECT_TRUE(kv::fake::sent().empty());
        }
    }
}

TEST_F(VerifyTest, RamIsComparedAboveTheBootloaderAreaInWholeBlocks) {
    // Data across the top of the bootloader's 4 KB and in the last compare
    // block below the RAM limit, held by the target exactly as in the file.
    const std::string file =
        image({{kRam + 0x200, pattern(0x20, 16)}, {kRam + 0xFF0, pattern(0x20, 17)}, {kRam + 0x7E00, pattern(16, 18)}});
    EXPECT_EQ(verify(file)->status, 1);
    // Nothing below 0x40001000 is read; the last block is read whole, as every other.
    EXPECT_EQ(reads(), (std::vector<std::string>{read_command(kRam + 0x1000), read_command(kRam + 0x7E00)}));
    EXPECT_EQ(calls_.size(), kFlashBlocks + kRamBlocks);

    // The first byte above the bootloader area is compared.
    poke(kRam + 0x1000, static_cast<std::uint8_t>(~target_->ram()[0x1000]));
    EXPECT_EQ(verify(file)->status, -17);
    EXPECT_NE(text().find("(address 0x40001000)"), std::string::npos) << text();
}

TEST_F(VerifyTest, AFileWithoutDataStillReportsEveryBlock) {
    const std::string file = path("empty.hex");
    kvtest::write_file(file, ":00000001FF\n");
    EXPECT_EQ(verify(file)->status, 1);
    EXPECT_TRUE(reads().empty());
    EXPECT_EQ(calls_.size(), kFlashBlocks + kRamBlocks);

    // End-of-file records go through the data path: one that carries a byte
    // has it compared (0x5A at 0x2000, against the target's blank flash).
    kvtest::write_file(file, ":012000015A84\n");
    EXPECT_EQ(verify(file)->status, -17);
    EXPECT_NE(text().find("(address 0x00002000)"), std::string::npos);
}

TEST_F(VerifyTest, Cancel) {
    const std::string file = image({{0x2000, pattern(0x400, 13)}});
    cancel_at_ = 0;
    EXPECT_EQ(verify(file)->status, -20);
    EXPECT_EQ(text(), "The operation was cancelled.");
    EXPECT_TRUE(reads().empty());
    EXPECT_EQ(calls_.size(), 1u);

    cancel_at_ = 0x2000;
    EXPECT_EQ(verify(file)->status, -20);
    EXPECT_EQ(reads(), std::vector<std::string>{read_command(0x2000)});
    EXPECT_EQ(calls_.back(), 0x2000u);
}

TEST_F(VerifyTest, ReadFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
        std::size_t reads;
    };
    const std::vector<Case> cases = {
        {"refused five times", [&] { target_->faults().refuse.push_back({"R", 13, 5}); }, 1, "before", 8},
        {"code read protection", [&] { target_->faults().refuse.push_back({"R", 19, -1}); }, -18,
         "Operation Failed. (reading device - security violation in device)", 6},
        {"refused", [&] { target_->faults().refuse.push_back({"R", 13, -1}); }, -18, "Operation Failed.", 6},
        {"link broken", [] { kv::fake::switches().failing_prefix = "R "; }, -2, "Unable to communicate. (transmit/receive)", 0},
    };
    const std::string file = image({{0x2000, pattern(0x600, 14)}});
    kvtest::expect_failures(
        cases,
        [&](const Case&) {
            target_->faults() = {};
            kv::set_text("before");
        },
        [&](const Case&) { return verify(file); }, [&](const Case& c) { EXPECT_EQ(reads().size(), c.reads); });
}

}  // namespace
