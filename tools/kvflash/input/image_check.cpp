#include "input/image_check.h"

#include <cstdio>

#include "output/report.h"

namespace kvflash {

namespace {

constexpr std::uint32_t kWindowFirst = 0x40000120u;
constexpr std::uint32_t kWindowLast = 0x400001FFu;
constexpr std::uint32_t kBootRamLast = 0x40000FFFu;  // the bootloader's 4 KB, read back as 0
constexpr const char* kProtected = "in the protected first 8 KB, which programming never writes";

std::uint64_t ram_image_end(const kv::DeviceRecord& d) { return std::uint64_t{kv::kRamBase} + d.ram_size - 256; }

// Why one byte does not end on the target as written; null when it does.
const char* byte_problem(const kv::DeviceRecord& d, std::uint64_t a) {
    if (a < d.flash_size) {
        return a <= d.protected_last ? kProtected : nullptr;
    }
    if (a < kv::kRamBase || a >= ram_image_end(d)) return "outside the device's flash and RAM; the driver drops it";
    if (a >= kWindowFirst && a <= kWindowLast) return "in the bootloader's RAM window 0x40000120-0x400001FF, which the driver refuses";
    if (a <= kBootRamLast) return "in the bootloader's 4 KB of RAM (0x40000000-0x40000FFF), which reads back as 0";
    return nullptr;
}

}  // namespace

void DroppedRanges::add_range(std::uint64_t first, std::uint64_t last, const char* why, const Piece& p) {
    std::vector<DroppedRange>& out = ranges_;
    if (!out.empty() && out.back().why == why && out.back().source == p.source &&
        out.back().last + 1 == first) {
        out.back().last = last;
        if (p.line != 0 || std::string_view(p.unit) != "line") out.back().last_line = p.line;
        return;
    }
    out.push_back({first, last, why, std::string(p.source), p.line, p.line, p.unit});
}

bool stored_and_compared(const kv::DeviceRecord& d, std::uint64_t address) { return byte_problem(d, address) == nullptr; }

void DroppedRanges::add(const Piece& p) {
    ++pieces_;
    if (p.count == 0) return;
    const kv::DeviceRecord& d = d_;
    const std::uint64_t first = p.address;
    const std::uint64_t last = first + p.count - 1;
    if (p.whole_record) {
        // The driver keeps a record whole or drops it whole: one that
        // crosses the end of flash or of the RAM image is dropped, and so is
        // one whose addresses run on past 0xFFFFFFFF.
        if (last > 0xFFFFFFFFu) {
            add_range(first, last, "a record that runs past the top of the 32-bit address space; the driver drops it whole", p);
            return;
        }
        const bool crosses_flash = first < d.flash_size && last >= d.flash_size;
        const bool crosses_ram = first >= kv::kRamBase && first < ram_image_end(d) && last >= ram_image_end(d);
        if (crosses_flash || crosses_ram) {
            add_range(first, last, crosses_flash ? "a record that runs past the end of flash; the driver drops it whole"
                                                 : "a record that runs past the end of RAM; the driver drops it whole",
                      p);
            return;
        }
    }
    for (std::uint64_t a = first; a <= last;) {
        const char* why = byte_problem(d, a);
        std::uint64_t b = a;
        while (b < last && byte_problem(d, b + 1) == why) ++b;
        if (why != nullptr && !(protected_blanked_ && why == kProtected)) add_range(a, b, why, p);
        a = b + 1;
    }
}

std::string describe_dropped(const std::vector<DroppedRange>& ranges) {
    std::string text = "bytes that would not end on the target as written:";
    std::size_t shown = 0;
    for (const DroppedRange& r : ranges) {
        if (++shown > 8) {
            text += "\n  ... and " + std::to_string(ranges.size() - 8) + " more ranges";
            break;
        }
        std::string where = r.source;
        // An ELF file's segments are counted from 0, as readelf counts them.
        if (r.first_line != 0 || r.unit != "line") {
            where += r.first_line == r.last_line ? " " + r.unit + " " + std::to_string(r.first_line)
                                                 : " " + r.unit + "s " + std::to_string(r.first_line) + "-" +
                                                       std::to_string(r.last_line);
        }
        const std::uint64_t count = r.last - r.first + 1;
        text += "\n  " + hex32(r.first) + "-" + hex32(r.last) + " (" + std::to_string(count) +
                (count == 1 ? " byte, " : " bytes, ") + where + "): " + r.why;
    }
    return text;
}

std::string range_problem(const kv::DeviceRecord& d, std::uint32_t first, std::uint32_t last) {
    const std::uint64_t ram_end = std::uint64_t{kv::kRamBase} + d.ram_size;
    if (last < d.flash_size) return {};
    if (first >= kv::kRamBase && last < ram_end) return {};
    return hex32(first) + "-" + hex32(last) + " is not within the " + d.name + "'s flash (0x00000000-" +
           hex32(d.flash_size - 1) + ") or RAM (" + hex32(kv::kRamBase) + "-" + hex32(ram_end - 1) + ")";
}

}  // namespace kvflash
