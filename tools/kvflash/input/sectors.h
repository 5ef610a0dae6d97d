// The device's sectors that a choice or an image comes to: the protected
// first 8 KB left out, their size, the sectors that address ranges touch.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/devices.h"
#include "input/hex_input.h"

namespace kvflash {

bool in_protected_sector(const kv::DeviceRecord& d, std::uint32_t s);
std::vector<std::uint32_t> without_protected(const kv::DeviceRecord& d, std::vector<std::uint32_t> sectors);
// The bytes of these sectors together.
std::uint64_t sectors_bytes(const kv::DeviceRecord& d, const std::vector<std::uint32_t>& sectors);
std::vector<std::uint32_t> all_sectors(const kv::DeviceRecord& d);
// Sectors of the device that the spans touch.
std::vector<std::uint32_t> sectors_touched(const kv::DeviceRecord& d, const std::vector<Span>& spans);

}  // namespace kvflash
