#include "input/sectors.h"

namespace kvflash {

bool in_protected_sector(const kv::DeviceRecord& d, std::uint32_t s) {
    return d.can_protect != 0 && s >= d.protected_sector_first && s <= d.protected_sector_last;
}

std::vector<std::uint32_t> without_protected(const kv::DeviceRecord& d, std::vector<std::uint32_t> sectors) {
    std::erase_if(sectors, [&](std::uint32_t s) { return in_protected_sector(d, s); });
    return sectors;
}

std::uint64_t sectors_bytes(const kv::DeviceRecord& d, const std::vector<std::uint32_t>& sectors) {
    const kv::SectorEntry* map = kv::sector_map_of(d);
    std::uint64_t bytes = 0;
    for (std::uint32_t s : sectors) bytes += std::uint64_t{map[s].last} - map[s].first + 1;
    return bytes;
}

std::vector<std::uint32_t> all_sectors(const kv::DeviceRecord& d) {
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < d.sector_count; ++i) all.push_back(i);
    return all;
}

std::vector<std::uint32_t> sectors_touched(const kv::DeviceRecord& d, const std::vector<Span>& spans) {
    std::vector<std::uint32_t> touched;
    const kv::SectorEntry* map = kv::sector_map_of(d);
    for (std::uint32_t i = 0; i < d.sector_count; ++i) {
        for (const Span& s : spans) {
            if (s.count == 0) continue;
            const std::uint64_t last = std::uint64_t{s.first} + s.count - 1;
            if (s.first <= map[i].last && last >= map[i].first) {
                touched.push_back(i);
                break;
            }
        }
    }
    return touched;
}

}  // namespace kvflash
