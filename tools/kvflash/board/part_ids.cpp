#include "board/part_ids.h"

#include <cstring>

namespace kvflash {

namespace {
// Where each value is published. The current editions' tables are "LPC23xx
// part identification numbers" (UM10211) and "LPC24xx part identification
// numbers" (UM10237); the early editions of UM10211 give the values of the
// first die revisions for some LPC23xx parts.
constexpr const char* kUm10211 = "the current edition of UM10211";
constexpr const char* kUm10211Early = "the early editions of UM10211";
constexpr const char* kUm10237 = "the current edition of UM10237";
}  // namespace

const std::vector<PartId>& part_id_table() {
    // A part's current value comes first: it is the one `devices` shows and
    // lpcsim answers by default.
    static const std::vector<PartId> table = {
        {"LPC2361", 0x1600F701u, kUm10211},
        {"LPC2362", 0x1600FF22u, kUm10211},
        {"LPC2364", 0x1600F902u, kUm10211},
        {"LPC2364", 0x0603FB02u, kUm10211Early},
        {"LPC2365", 0x1600E823u, kUm10211},
        {"LPC2366", 0x1600F923u, kUm10211},
        {"LPC2366", 0x0603FB23u, kUm10211Early},
        {"LPC2367", 0x1600E825u, kUm10211},
        {"LPC2368", 0x1600F925u, kUm10211},
        {"LPC2368", 0x0603FB25u, kUm10211Early},
        {"LPC2377", 0x1700E825u, kUm10211},
        {"LPC2378", 0x1700FD25u, kUm10211},
        {"LPC2378", 0x0703FF25u, kUm10211Early},
        {"LPC2378", 0x1600FD25u, kUm10211Early},
        {"LPC2387", 0x1700FF35u, kUm10211},
        {"LPC2387", 0x1800F935u, kUm10211Early},
        {"LPC2388", 0x1800FF35u, kUm10211},
        {"LPC2458", 0x1500FF35u, kUm10237},
        {"LPC2468", 0x1600FF35u, kUm10237},
        {"LPC2478", 0x1701FF35u, kUm10237},
    };
    return table;
}

const PartId* part_id_entry(std::uint32_t id) {
    for (const PartId& p : part_id_table()) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

const kv::DeviceRecord* device_of_part_id(std::uint32_t id) {
    for (const PartId& p : part_id_table()) {
        if (p.id != id) continue;
        const kv::DeviceRecord* table = kv::device_table();
        for (int i = 0; table[i].id != 0; ++i) {
            if (std::strcmp(table[i].name, p.name) == 0) return &table[i];
        }
    }
    return nullptr;
}

std::uint32_t part_id_of(const kv::DeviceRecord& d) {
    const std::vector<std::uint32_t> ids = part_ids_of(d);
    return ids.empty() ? 0 : ids.front();
}

std::vector<std::uint32_t> part_ids_of(const kv::DeviceRecord& d) {
    std::vector<std::uint32_t> ids;
    for (const PartId& p : part_id_table()) {
        if (std::strcmp(p.name, d.name) == 0) ids.push_back(p.id);
    }
    return ids;
}

}  // namespace kvflash
