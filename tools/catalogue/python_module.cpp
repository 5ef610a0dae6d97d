// Writes the Python package's catalogue module (kestrovan/_catalogue.py) from
// the driver's device catalogue, so that the package has no copy of its own:
//   kv_python_catalogue OUTPUT
// The package takes the fields every device shares as constants; a table in
// which they differ is refused rather than written half right.
#include <cstdio>

#include "devices/devices.h"

namespace {

bool shared_fields_agree(const kv::DeviceRecord& a, const kv::DeviceRecord& b) {
    return a.flash_block_size == b.flash_block_size && a.ram_block_size == b.ram_block_size &&
           a.blank_value == b.blank_value && a.sector_map == b.sector_map && a.protected_first == b.protected_first &&
           a.protected_last == b.protected_last && a.protected_sector_first == b.protected_sector_first &&
           a.protected_sector_last == b.protected_sector_last;
}

void write(std::FILE* out) {
    const kv::DeviceRecord* table = kv::device_table();
    const kv::DeviceRecord& first = table[0];
    const kv::SectorEntry* map = kv::sector_map_of(first);
    std::uint32_t map_entries = 0;
    for (int i = 0; table[i].id != 0; ++i) {
        if (table[i].sector_count > map_entries) map_entries = table[i].sector_count;
    }
    std::fprintf(out,
                 "# Written by kv_python_catalogue from the driver's device catalogue; do not edit.\n"
                 "# `cmake --build BUILD --target kv_python_catalogue_update` writes it again, and\n"
                 "# the test catalogue.python_module fails while it differs.\n"
                 "\"\"\"The driver's device catalogue as data (read through kestrovan.devices).\"\"\"\n\n");
    std::fprintf(out, "RAM_BASE = 0x%08X\nFLASH_BLOCK = %u\nRAM_BLOCK = %u\nBLANK = 0x%02X\n", kv::kRamBase,
                 first.flash_block_size, first.ram_block_size, first.blank_value);
    std::fprintf(out, "PROTECTED_FIRST = 0x%X\nPROTECTED_LAST = 0x%X\nPROTECTED_SECTORS = (%u, %u)\n\n",
                 first.protected_first, first.protected_last, first.protected_sector_first,
                 first.protected_sector_last);
    std::fprintf(out, "# (first, last) address of each sector of the map every device uses, both included.\n");
    std::fprintf(out, "SECTOR_MAP = (\n");
    for (std::uint32_t i = 0; i < map_entries; ++i) std::fprintf(out, "    (0x%05X, 0x%05X),\n", map[i].first, map[i].last);
    std::fprintf(out, ")\n\n# name, id, sector count, flash size, RAM size, in the table's order.\nDEVICES = (\n");
    for (int i = 0; table[i].id != 0; ++i) {
        const kv::DeviceRecord& d = table[i];
        std::fprintf(out, "    (\"%s\", %u, %u, 0x%X, 0x%X),\n", d.name, d.id, d.sector_count, d.flash_size,
                     d.ram_size);
    }
    std::fprintf(out,
                 ")\n\n# part id that the bootloader answers, device id, where it is published; each\n"
                 "# device's current value first.\nPART_IDS = (\n");
    for (const kv::PartId* p = kv::part_id_table(); p->id != 0; ++p) {
        std::fprintf(out, "    (0x%08X, %u, \"%s\"),\n", p->id, p->device_id, p->source);
    }
    std::fprintf(out, ")\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_python_catalogue OUTPUT\n");
        return 2;
    }
    const kv::DeviceRecord* table = kv::device_table();
    for (int i = 1; table[i].id != 0; ++i) {
        if (!shared_fields_agree(table[0], table[i])) {
            std::fprintf(stderr, "kv_python_catalogue: the %s differs from the %s in a field the package takes as "
                                 "shared (block sizes, blank value, sector map, protected area)\n",
                         table[i].name, table[0].name);
            return 1;
        }
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    write(out);
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "kv_python_catalogue: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
