#include "input/device_image.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "input/sectors.h"

namespace kvflash {

DeviceImage::DeviceImage(const kv::DeviceRecord& device)
    : d(device), flash(device.flash_size, device.blank_value), flash_set(device.flash_size, false),
      ram(device.ram_size - 256, device.blank_value), ram_set(device.ram_size - 256, false) {}

void DeviceImage::store(std::uint64_t a, std::uint8_t b) {
    if (a < flash.size()) {
        flash[a] = b;
        flash_set[a] = true;
    } else if (a >= kv::kRamBase && a - kv::kRamBase < ram.size()) {
        ram[a - kv::kRamBase] = b;
        ram_set[a - kv::kRamBase] = true;
    }
}

void DeviceImage::apply(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, bool whole_record) {
    if (count == 0) return;
    const std::uint64_t first = address;
    const std::uint64_t last = first + count - 1;
    if (whole_record) {
        const bool in_flash = last < flash.size();
        const bool in_ram = first >= kv::kRamBase && last - kv::kRamBase < ram.size();
        if (!in_flash && !in_ram) return;
    }
    for (std::size_t i = 0; i < count; ++i) store(first + i, bytes[i]);
}

void DeviceImage::apply(std::uint32_t address, const std::vector<std::uint8_t>& bytes, bool whole_record) {
    apply(address, bytes.data(), bytes.size(), whole_record);
}

void DeviceImage::apply(const HexImage& hex) {
    hex.data.each([&](const kv::HexData::Record& r, const std::uint8_t* bytes) {
        apply(r.first, bytes, r.count, hex.whole_records);
    });
}

std::uint64_t DeviceImage::stored_bytes() const {
    std::uint64_t n = 0;
    for (std::size_t a = d.protected_last + 1; a < flash.size(); ++a) n += flash_set[a];
    for (std::size_t o = 0x1000; o < ram.size(); ++o) n += ram_set[o];
    return n;
}

std::string DeviceImage::verify_text() const {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> runs;
    const auto gather = [&](const std::vector<std::uint8_t>& data, const std::vector<bool>& set,
                            std::size_t from, std::uint32_t base) {
        for (std::size_t i = from; i < data.size();) {
            if (set[i] == 0) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < data.size() && set[j] != 0) ++j;
            runs.push_back({base + static_cast<std::uint32_t>(i),
                            std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i),
                                                      data.begin() + static_cast<std::ptrdiff_t>(j))});
            i = j;
        }
    };
    gather(flash, flash_set, d.protected_last + 1, 0);
    gather(ram, ram_set, 0x1000, kv::kRamBase);
    return hex_text_of(runs);
}

void DeviceImage::blocks(bool filling, std::uint8_t fill, bool checksums, std::uint32_t& flash_blocks,
                         std::uint32_t& ram_blocks) const {
    std::vector<std::uint8_t> f = flash;
    if (filling) {
        for (std::size_t a = 0; a < f.size(); ++a) {
            if (flash_set[a] == 0) f[a] = fill;
        }
    }
    if (checksums) {
        const kv::SectorEntry* map = kv::sector_map_of(d);
        for (std::uint32_t i = 0; i < d.sector_count; ++i) {
            const std::uint32_t s = map[i].first, e = map[i].last, j = map[i].adjuster;
            if (j >= f.size() || s > e) continue;
            unsigned sum = 0;
            bool blank = true;
            for (std::uint32_t a = s; a <= e; ++a) {
                if (a == j) continue;
                sum += f[a];
                blank = blank && f[a] == d.blank_value;
            }
            if (!blank) f[j] = static_cast<std::uint8_t>(0xABu - sum);
        }
    }
    flash_blocks = 0;
    for (std::size_t a = 0; a + d.flash_block_size <= f.size(); a += d.flash_block_size) {
        if (a < 0x1FFF) continue;
        const bool blank = std::all_of(f.begin() + static_cast<std::ptrdiff_t>(a),
                                       f.begin() + static_cast<std::ptrdiff_t>(a + d.flash_block_size),
                                       [&](std::uint8_t b) { return b == d.blank_value; });
        if (!blank) ++flash_blocks;
    }
    ram_blocks = 0;
    for (std::size_t o = 0; o < ram.size(); o += d.ram_block_size) {
        const std::size_t end = std::min<std::size_t>(o + d.ram_block_size, ram.size());
        if (!std::all_of(ram.begin() + static_cast<std::ptrdiff_t>(o), ram.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::uint8_t b) { return b == d.blank_value; })) {
            ++ram_blocks;
        }
    }
}

std::vector<std::uint32_t> DeviceImage::sectors_written() const {
    std::vector<Span> ranges;
    for (std::size_t a = 0; a < flash.size();) {
        if (flash_set[a] == 0) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < flash.size() && flash_set[b] != 0) ++b;
        ranges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b - a)});
        a = b;
    }
    return without_protected(d, sectors_touched(d, ranges));
}

}  // namespace kvflash
