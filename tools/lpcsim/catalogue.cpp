#include "catalogue.h"

#include <cctype>

#include "devices/devices.h"

namespace lpcsim {
namespace {

Part make_part(const kv::DeviceRecord& record) {
    Part p;
    p.device_id = record.id;
    p.name = record.name;
    p.flash_size = record.flash_size;
    p.ram_size = record.ram_size;
    p.part_id = kv::part_id_of(record);
    const kv::SectorEntry* map = kv::sector_map_of(record);
    for (std::uint32_t i = 0; i < record.sector_count; ++i) p.sectors.emplace_back(map[i].first, map[i].last);
    return p;
}

bool same_name(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

bool find_part(std::uint32_t device_id, Part& out) {
    const kv::DeviceRecord* table = kv::device_table();
    for (int i = 0; table[i].id != 0; ++i) {
        if (table[i].id == device_id) {
            out = make_part(table[i]);
            return true;
        }
    }
    return false;
}

std::uint32_t device_id_from_text(const std::string& text) {
    const kv::DeviceRecord* table = kv::device_table();
    bool digits = !text.empty() && text.size() <= 9;
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    for (int i = 0; table[i].id != 0; ++i) {
        if (digits ? std::stoul(text) == table[i].id : same_name(text, table[i].name)) return table[i].id;
    }
    return 0;
}

std::vector<Part> all_parts() {
    std::vector<Part> parts;
    const kv::DeviceRecord* table = kv::device_table();
    for (int i = 0; table[i].id != 0; ++i) parts.push_back(make_part(table[i]));
    return parts;
}

}  // namespace lpcsim
