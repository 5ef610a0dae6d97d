// The device catalogue: the fourteen LPC23xx/LPC24xx parts, their sector maps
// and the part identification numbers their bootloaders answer. kvflash,
// lpcsim and the Python package take the catalogue from here.
#pragma once

#include <cstdint>

namespace kv {

struct SectorEntry {
    std::uint32_t first;
    std::uint32_t last;           // inclusive
    std::uint32_t adjuster;       // checksum adjuster address
    std::uint32_t number;
};

struct DeviceRecord {
    std::uint32_t id;             // 0 ends the table
    const char* name;
    std::uint32_t sector_count;
    std::uint32_t flash_block_size;
    std::uint32_t ram_block_size;
    std::uint8_t blank_value;
    std::uint32_t flash_size;
    std::uint32_t ram_size;
    std::uint8_t sector_map;      // 0, 1 or 2
    std::uint8_t can_go;
    std::uint8_t can_read;
    std::uint32_t can_protect;
    std::uint32_t protected_first;
    std::uint32_t protected_last;
    std::uint32_t protected_sector_first;
    std::uint32_t protected_sector_last;
    std::uint8_t can_update_bootloader;
};

inline constexpr std::uint32_t kRamBase = 0x40000000u;

// The table, ended by a record with id 0.
const DeviceRecord* device_table();
int device_table_size();  // records before the end row

// Position of the record with this id (the last one if several), or -1.
int find_device(std::uint32_t id);

// The selected device: a position in the table, 0 at load.
const DeviceRecord& selected_device();
int selected_position();
void select_position(int position);

// The sector map a record selects; only its first sector_count entries belong
// to the device.
const SectorEntry* sector_map_of(const DeviceRecord& device);

// Tests may stand a record of their own in for the selected device (a record
// the table does not hold, such as one that permits a bootloader update).
// nullptr returns to the table.
void override_selected_device(const DeviceRecord* record);

// A part identification number that the bootloader's "J" answers, as NXP
// publishes it: UM10211 for the LPC23xx, UM10237 for the LPC24xx. Some parts
// have more than one: the early editions of UM10211 give other values (other
// die revisions) than its current edition, and boards of that silicon are in
// the field.
struct PartId {
    std::uint32_t id;          // 0 ends the table
    std::uint32_t device_id;   // the record of the part in the device table
    const char* source;        // the manual and edition, e.g. "the early editions of UM10211"
};

// Every published part id, each part's current value first (the one lpcsim
// answers by default); ended by an entry with id 0.
const PartId* part_id_table();
int part_id_table_size();  // entries before the end row

// The table's entry of this part id, or null.
const PartId* part_id_entry(std::uint32_t id);

// The device record of the part that answers this part id, or null.
const DeviceRecord* device_of_part_id(std::uint32_t id);

// The current published part id of a device, 0 when it has none.
std::uint32_t part_id_of(const DeviceRecord& device);

}  // namespace kv
