#include "catalogue.h"

#include <cctype>

#include "devices/devices.h"

namespace lpcsim {
namespace {

// Identification numbers that "J" reports, from the part identification
// tables of NXP's user manuals: UM10211 for the LPC23xx, UM10237 for the
// LPC24xx. The three LPC24xx values were checked against UM10237 rev. 04
// (table "LPC24xx part identification numbers"). UM10211's table was not at
// hand when these were last checked: the LPC2378's 0x1700FD25 and the
// LPC2387's 0x1700FF35 are its published values as the team has them, the
// LPC2368's 0x1600F925 is what production parts report; the other LPC23xx
// values are of the table's form but not confirmed from a published source.
// The early editions of UM10211 give other values for some parts (their
// first die revisions); they are listed after the part's current value,
// which is the one answered by default. `--part-id` answers any of them, as
// a board of that silicon does.
struct KnownId {
    const char* name;
    std::uint32_t id;
};
constexpr KnownId kPartIds[] = {
    {"LPC2361", 0x1600F701u},  // not confirmed
    {"LPC2362", 0x1600FF22u},  // not confirmed
    {"LPC2364", 0x1600F902u},  // not confirmed
    {"LPC2364", 0x0603FB02u},  // UM10211, early editions
    {"LPC2365", 0x1600E823u},  // not confirmed
    {"LPC2366", 0x1600F923u},  // not confirmed
    {"LPC2366", 0x0603FB23u},  // UM10211, early editions
    {"LPC2367", 0x1600E825u},  // not confirmed
    {"LPC2368", 0x1600F925u},
    {"LPC2368", 0x0603FB25u},  // UM10211, early editions
    {"LPC2377", 0x1700E825u},  // not confirmed
    {"LPC2378", 0x1700FD25u},
    {"LPC2378", 0x0703FF25u},  // UM10211, early editions
    {"LPC2378", 0x1600FD25u},  // UM10211, early editions
    {"LPC2387", 0x1700FF35u},
    {"LPC2387", 0x1800F935u},  // UM10211, early editions
    {"LPC2388", 0x1800FF35u},  // not confirmed
    {"LPC2458", 0x1500FF35u},
    {"LPC2468", 0x1600FF35u},
    {"LPC2478", 0x1701FF35u},
};
constexpr std::uint32_t kDefaultPartId = 0x1700FD25u;  // the LPC2378's

std::uint32_t part_id_of(const std::string& name) {
    for (const KnownId& k : kPartIds) {
        if (name == k.name) return k.id;
    }
    return kDefaultPartId;
}

Part make_part(const kv::DeviceRecord& record) {
    Part p;
    p.device_id = record.id;
    p.name = record.name;
    p.flash_size = record.flash_size;
    p.ram_size = record.ram_size;
    p.part_id = part_id_of(p.name);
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
