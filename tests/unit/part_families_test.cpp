// Every family of parts in the catalogue (9, 11, 15 and 28 sectors; 8, 32,
// 58 and 64 KB of RAM) erased, programmed, verified, blank-checked and read
// back against an in-process simulated target of that part. The sizes,
// sector numbers and command lines expected are written out here, not taken
// from the device table, so that a wrong table entry or sector map is caught.
#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "program_support.h"

namespace {

using kvtest::HexText;
using kvtest::pattern;

constexpr std::uint32_t kRam = 0x40000000u;

struct Family {
    const char* name;
    std::uint32_t id;
    int last_sector;
    std::uint32_t last_sector_first;  // first address of the last sector
    std::uint32_t flash_size;
    std::uint32_t ram_size;
};

const Family kFamilies[] = {
    {"LPC2361", 7012, 8, 0x8000, 0x10000, 0x2000},
    {"LPC2364", 7000, 10, 0x18000, 0x20000, 0x2000},
    {"LPC2366", 7001, 14, 0x38000, 0x40000, 0x8000},
    {"LPC2378", 7003, 27, 0x7D000, 0x7E000, 0x8000},
    {"LPC2388", 7009, 27, 0x7D000, 0x7E000, 0x10000},
    {"LPC2468", 7004, 27, 0x7D000, 0x7E000, 0xE800},
};

// A command line: its letter and its numbers in decimal.
std::string line(char letter, std::initializer_list<std::uint32_t> numbers) {
    std::string out(1, letter);
    for (std::uint32_t n : numbers) {
        out += ' ';
        out += std::to_string(n);
    }
    return out;
}

// One Intel HEX record line of any type, with its checksum, as written: a
// data record may run past the end of its 64 KB segment.
std::string record(std::uint32_t offset, int type, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(type)};
    raw.insert(raw.end(), bytes.begin(), bytes.end());
    unsigned sum = 0;
    for (std::uint8_t b : raw) sum += b;
    raw.push_back(static_cast<std::uint8_t>(0x100u - (sum & 0xFFu)));
    std::string out = ":";
    char pair[3];
    for (std::uint8_t b : raw) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out + "\n";
}
std::string upper_address(std::uint32_t address) {
    return record(0, 4, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
}

std::string difference_at(std::uint32_t address) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "(address 0x%08X)", static_cast<unsigned>(address));
    return std::string("Error verifying. There is a difference in the Hex file value and the stored value. ") + detail;
}

class PartFamilies : public kvtest::DriverTest {
protected:
    // A fresh driver connected to a simulated part of this family.
    void connect_to(const Family& f) {
        kv::reset_state();
        kv::fake::reset();
        lpcsim::Config config;
        config.device_id = f.id;
        target_ = &kv::fake::add_target(kvtest::kTargetIp, config);
        ASSERT_EQ(target_->flash().size(), f.flash_size);
        ASSERT_EQ(target_->ram().size(), f.ram_size);
        ASSERT_EQ(kvtest::connect(f.id)->status, 1);
        kv::fake::clear_sent();
    }
    // The sent command lines whose first letter is one of `letters`.
    static std::vector<std::string> commands(const std::string& letters) {
        std::vector<std::string> out;
        for (const std::string& l : kv::fake::sent_lines()) {
            if (l.size() >= 2 && l[1] == ' ' && letters.find(l[0]) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    std::vector<std::uint8_t> flash(std::uint32_t from, std::uint32_t count) const {
        return {target_->flash().begin() + from, target_->flash().begin() + from + count};
    }
    std::vector<std::uint8_t> ram(std::uint32_t address, std::uint32_t count) const {
        return {target_->ram().begin() + (address - kRam), target_->ram().begin() + (address - kRam) + count};
    }
    static std::vector<int> location() {
        return {kv::result()->values[0], kv::result()->values[1], kv::result()->values[2]};
    }

    lpcsim::Target* target_ = nullptr;
};

TEST_F(PartFamilies, EraseProgramVerifyBlankCheckAndReadBack) {
    const auto low = pattern(16, 1);
    const auto top = pattern(16, 2);
    const auto across = pattern(16, 3);
    const auto past = pattern(16, 4);
    const auto ram_top = pattern(16, 5);
    const auto ram_hidden = pattern(16, 6);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        connect_to(f);
        const std::uint32_t ram_limit = f.ram_size - 256;  // the last 256 bytes are the bootloader's
        const std::uint32_t ram_block = kRam + ram_limit - 64;
        HexText hex;
        hex.data(0x2000, low)
            .data(f.flash_size - 16, top)            // the last 16 bytes of flash
            .data(f.flash_size, past)                // past the end of flash: dropped
            .data(ram_block, ram_top)                // the last RAM block that is programmed
            .data(kRam + ram_limit, ram_hidden);     // in the last 256 bytes of RAM: dropped
        // One record across the end of flash, over the last 8 bytes: dropped whole.
        const std::uint32_t across_at = f.flash_size - 8;
        kvtest::write_file(path("image.hex"), upper_address(across_at) + record(across_at & 0xFFFFu, 0, across) +
                                                  upper_address(0) + hex.str());
        const std::string file = path("image.hex");
        const std::string last = std::to_string(f.last_sector);

        // Whole device: one prepare and one erase over exactly its sectors.
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
        ASSERT_EQ(_kv_erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr)->status, 1) << text();
        EXPECT_EQ(commands("PE"), (std::vector<std::string>{"P 0 " + last, "E 0 " + last}));
        EXPECT_TRUE(std::all_of(target_->flash().begin(), target_->flash().end(), [](std::uint8_t b) { return b == 0xFF; }));

        // The last sector is one of the device's; the range after it is none.
        kv::fake::clear_sent();
        EXPECT_EQ(_kv_blank_check(f.last_sector_first, f.flash_size - 1)->status, 2);
        EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"I " + last + " " + last}));
        kv::fake::clear_sent();
        EXPECT_EQ(_kv_blank_check(f.flash_size, f.flash_size + 0xFFF)->status, -5);
        EXPECT_TRUE(kv::fake::sent().empty());

        // Program: the top block of flash first, then 0x2000, each copy after
        // a prepare of all the device's sectors; then the RAM block.
        kv::fake::clear_sent();
        const std::vector<std::uint8_t> ram_before = ram(kRam + ram_limit, 16);
        ASSERT_EQ(_kv_program(file.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0)->status, 1) << text();
        EXPECT_EQ(commands("PCW"),
                  (std::vector<std::string>{
                      line('W', {0x40001000u, 512}), line('W', {0x40001200u, 512}), "P 0 " + last,
                      line('C', {f.flash_size - 1024, 0x40001000u, 1024}), line('W', {0x40001000u, 512}),
                      line('W', {0x40001200u, 512}), "P 0 " + last, line('C', {0x2000, 0x40001000u, 1024}),
                      line('W', {ram_block, 64})}));
        EXPECT_EQ(flash(0x2000, 16), low);
        EXPECT_EQ(flash(f.flash_size - 16, 16), top);
        EXPECT_EQ(ram(ram_block, 16), ram_top);
        EXPECT_EQ(ram(kRam + ram_limit, 16), ram_before);

        // Verify compares what the file put there, and names a difference.
        EXPECT_EQ(_kv_verify(file.c_str(), 0, nullptr, 0)->status, 1) << text();
        target_->flash()[f.flash_size - 1] ^= 0x01;
        EXPECT_EQ(_kv_verify(file.c_str(), 0, nullptr, 0)->status, -17);
        EXPECT_EQ(text(), difference_at(f.flash_size - 1));
        target_->flash()[f.flash_size - 1] ^= 0x01;

        // The last sector now holds data from 16 bytes before its end.
        EXPECT_EQ(_kv_blank_check(f.last_sector_first, f.flash_size - 1)->status, 3);
        const std::uint32_t offset = f.flash_size - 16 - f.last_sector_first;
        EXPECT_EQ(location(), (std::vector<int>{static_cast<int>(offset >> 16), static_cast<int>((offset >> 8) & 0xFF),
                                                static_cast<int>(offset & 0xFF)}));

        // Read back the top of flash and the RAM block.
        std::vector<std::uint8_t> back(1024);
        ASSERT_EQ(_kv_read_data_to_buffer(f.flash_size - 1024, f.flash_size - 1, back.data(), nullptr, 0)->status, 1);
        EXPECT_EQ(back, flash(f.flash_size - 1024, 1024));
        ASSERT_EQ(_kv_read_data_to_buffer(ram_block, ram_block + 63, back.data(), nullptr, 0)->status, 1);
        EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 64), ram(ram_block, 64));

        // Erase the sectors the file touches: sector 2 and the last, nothing
        // for the records beyond the end.
        std::array<std::int32_t, KV_SECTOR_LIST_ENTRIES> sectors{};
        kv::fake::clear_sent();
        ASSERT_EQ(_kv_erase(KV_ERASE_HEX_FILE, sectors.data(), 1, nullptr, 0, file.c_str())->status, 1) << text();
        std::vector<int> marked;
        for (int i = 0; i < KV_SECTOR_LIST_ENTRIES; ++i) {
            if (sectors[static_cast<std::size_t>(i)] != 0) marked.push_back(i);
        }
        EXPECT_EQ(marked, (std::vector<int>{2, f.last_sector}));
        EXPECT_EQ(commands("PE"), (std::vector<std::string>{"P 2 2", "E 2 2", "P " + last + " " + last,
                                                            "E " + last + " " + last}));
        EXPECT_EQ(flash(f.flash_size - 16, 16), std::vector<std::uint8_t>(16, 0xFF));
    }
}

// A read that runs past the end of flash or of RAM: the target answers
// ADDR_NOT_MAPPED (14) for the chunk beyond, and the read fails there.
TEST_F(PartFamilies, ReadingPastTheEndOfFlashOrRam) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        connect_to(f);
        struct Range {
            const char* what;
            std::uint32_t end_of_memory;
        };
        for (const Range r : {Range{"flash", f.flash_size}, Range{"RAM", kRam + f.ram_size}}) {
            SCOPED_TRACE(r.what);
            std::remove(path("driver.log").c_str());
            enable_log();
            // The last 512 bytes are read; the next 512 are refused.
            std::vector<std::uint8_t> buffer(1025, 0x77);  // one byte more than the range
            kv::fake::clear_sent();
            EXPECT_EQ(_kv_read_data_to_buffer(r.end_of_memory - 512, r.end_of_memory + 511, buffer.data(), nullptr, 0)
                          ->status,
                      -18);
            EXPECT_EQ(text(), "Operation Failed.");
            EXPECT_NE(log_text().find("rx> 14\\d\\a\n"), std::string::npos) << log_text();  // ADDR_NOT_MAPPED
            EXPECT_EQ(commands("R"), (std::vector<std::string>{line('R', {r.end_of_memory - 512, 512}),
                                                               line('R', {r.end_of_memory, 512})}));
            if (std::string(r.what) == "flash") {
                EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 512), flash(f.flash_size - 512, 512));
            }
            EXPECT_EQ(buffer[1024], 0x77) << "nothing written beyond the range";

            // To a file: what was read before the refusal stays, without an end line.
            std::remove(path("out.hex").c_str());
            EXPECT_EQ(_kv_read_data(r.end_of_memory - 64, r.end_of_memory + 63, path("out.hex").c_str(), nullptr, 0)
                          ->status,
                      -18);
            EXPECT_EQ(text(), "Operation Failed.");
            const std::string out = kvtest::read_file(path("out.hex"));
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // address record and one data record
            EXPECT_EQ(out.find(":00000001FF"), std::string::npos) << out;
        }
    }
}

}  // namespace
