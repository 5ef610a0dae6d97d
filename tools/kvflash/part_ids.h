// The part identification numbers that the bootloader's "J" answers, from
// NXP's published tables: UM10211 (LPC23xx) and UM10237 (LPC24xx).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/devices.h"

namespace kvflash {

struct PartId {
    const char* name;      // as in the device catalogue
    std::uint32_t id;
};

// Every identification kvflash knows, a part possibly more than once (die
// revisions).
const std::vector<PartId>& part_id_table();

// The catalogue's record of the part with this identification, or null.
const kv::DeviceRecord* device_of_part_id(std::uint32_t id);

// The first published identification of a catalogue part, 0 when unknown.
std::uint32_t part_id_of(const kv::DeviceRecord& d);

}  // namespace kvflash
