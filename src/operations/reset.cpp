// Starting code on the target with the bootloader's go command.
#include "devices/devices.h"
#include "interface/connect.h"
#include "core/result.h"
#include "kestrovan/kv_driver.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/flash_commands.h"

using namespace kv;

extern "C" {

KV_API kv_result* KV_CALL _kv_reset2(uint32_t /*unused1*/, uint32_t address, uint32_t mode_and_delay,
                                     uint32_t /*unused2*/) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (selected_device().can_go == 0) return set_result(kErrUnsupported);
    if (kv_result* refused = guard_sequence()) return refused;
    const int status = go_to_address(address, mode_and_delay != 0);
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status < 0) return set_result(status);
    const std::uint32_t pause_ms = mode_and_delay >> 16;
    if (pause_ms != 0) plat::sleep_ms(pause_ms);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_reset(uint32_t unused1, uint32_t address, uint32_t mode_and_delay) {
    return _kv_reset2(unused1, address, mode_and_delay, 0);
}

}  // extern "C"
