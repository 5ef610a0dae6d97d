// The part identification numbers that the bootloader's "J" answers, from
// NXP's published tables: UM10211 (LPC23xx) and UM10237 (LPC24xx). Some
// parts have more than one: the early editions of UM10211 give other values
// (other die revisions) than its current edition, and boards of that silicon
// are in the field.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/devices.h"

namespace kvflash {

struct PartId {
    const char* name;    // as in the device catalogue
    std::uint32_t id;
    const char* source;  // the manual and edition that publish the value, e.g. "the early editions of UM10211"
};

// Every identification kvflash knows, a part's current value first.
const std::vector<PartId>& part_id_table();

// The table's entry of this identification, or null.
const PartId* part_id_entry(std::uint32_t id);

// The catalogue's record of the part with this identification, or null.
const kv::DeviceRecord* device_of_part_id(std::uint32_t id);

// The current published identification of a catalogue part, 0 when unknown.
std::uint32_t part_id_of(const kv::DeviceRecord& d);

// Every published identification of a catalogue part, the current one first.
std::vector<std::uint32_t> part_ids_of(const kv::DeviceRecord& d);

}  // namespace kvflash
