// Blank check of exactly one flash sector, named by its address range.
#include <cstdint>

#include "devices/devices.h"
#include "interface/connect.h"
#include "core/result.h"
#include "kestrovan/kv_driver.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/flash_commands.h"

namespace kv {
namespace {

void set_location(std::uint32_t location) {
    result()->values[0] = static_cast<std::uint8_t>(location >> 16);
    result()->values[1] = static_cast<std::uint8_t>(location >> 8);
    result()->values[2] = static_cast<std::uint8_t>(location);
}

kv_result* blank_check(std::uint32_t start, std::uint32_t end) {
    const DeviceRecord& device = selected_device();
    if (device.sector_count == 0) return set_result(kErrUnsupported, "(no flash memory)");
    if (start > end) return set_result(kErrInvalid);
    if (kv_result* refused = guard_sequence()) return refused;

    const SectorEntry* map = sector_map_of(device);
    int sector = -1;
    for (std::uint32_t i = 0; i < device.sector_count; ++i) {
        if (map[i].first == start && map[i].last == end) {
            sector = static_cast<int>(i);
            break;
        }
    }
    if (sector < 0) return set_result(kErrInvalid);

    // The protected range holds the bootloader's own sectors, never blank;
    // they are answered here, so sector 0 never needs the vectors remapped.
    auto in_protected = [&](std::uint32_t a) { return device.protected_first <= a && a <= device.protected_last; };
    if (in_protected(start) || in_protected(end)) {
        set_location(start);
        result()->status = kNotBlank;
        return result();
    }

    std::uint8_t out[4] = {};
    const int status = blank_check_sector(sector, out);
    if (status == 2) {
        result()->status = kBlank;
        return result();
    }
    if (status == 3) {
        result()->values[0] = out[0];
        result()->values[1] = out[1];
        result()->values[2] = out[2];
        result()->status = kNotBlank;
        return result();
    }
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    return set_result(kErrOperation, "(blank check)");
}

}  // namespace
}  // namespace kv

extern "C" {

KV_API kv_result* KV_CALL _kv_blank_check(uint32_t start, uint32_t end) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    return kv::blank_check(start, end);
}

}  // extern "C"
