#include "part_ids.h"

#include <cstring>

namespace kvflash {

const std::vector<PartId>& part_id_table() {
    // UM10211, table "LPC23xx part identification numbers"; UM10237, table
    // "LPC24xx part identification numbers". 0x0603FB25 is the LPC2368 of the
    // first die revision, in the early editions of UM10211.
    static const std::vector<PartId> table = {
        {"LPC2361", 0x1600F701u}, {"LPC2362", 0x1600FF22u}, {"LPC2364", 0x1600F902u},
        {"LPC2365", 0x1600E823u}, {"LPC2366", 0x1600F923u}, {"LPC2367", 0x1600E825u},
        {"LPC2368", 0x1600F925u}, {"LPC2377", 0x1700E825u}, {"LPC2378", 0x1700FD25u},
        {"LPC2387", 0x1700FF35u}, {"LPC2388", 0x1800FF35u}, {"LPC2458", 0x1500FF35u},
        {"LPC2468", 0x1600FF35u}, {"LPC2478", 0x1701FF35u}, {"LPC2368", 0x0603FB25u},
    };
    return table;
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
    for (const PartId& p : part_id_table()) {
        if (std::strcmp(p.name, d.name) == 0) return p.id;
    }
    return 0;
}

}  // namespace kvflash
