// Device queries: part identification, bootloader version, code read protection.
#include "interface/connect.h"
#include "core/result.h"
#include "kestrovan/kv_driver.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/flash_commands.h"

using namespace kv;

namespace {
constexpr int kSignatureTries = 6;
}

extern "C" {

KV_API kv_result* KV_CALL _kv_read_signature(void) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (kv_result* refused = guard_sequence()) return refused;
    char part_id[kPartIdBytes];
    int status = 0;
    for (int attempt = 0; attempt < kSignatureTries && status != 1; ++attempt) status = read_part_id(part_id);
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status != 1) return set_result(kErrOperation, "(reading signature)");
    set_text(part_id);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_bootloader_version(void) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (kv_result* refused = guard_sequence()) return refused;
    const int status = read_boot_code_version(result()->text);
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status != 1) return set_result(kErrOperation, "(bootloader version)");
    return set_success();
}

KV_API kv_result* KV_CALL _kv_read_security_bits(void) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (kv_result* refused = guard_sequence()) return refused;
    std::uint8_t level = 2;
    test_code_read_protection(&level);
    result()->values[0] = level;
    return set_success();
}

}  // extern "C"
