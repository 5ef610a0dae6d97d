// Replacing the bootloader: an update program is loaded into the target as a
// programming run loads its image, handed the oscillator word in the RAM work
// area, and started in RAM. The update itself is the update program's work.
#include <cstdint>

#include "devices/devices.h"
#include "interface/connect.h"
#include "core/result.h"
#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "operations/program.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/flash_commands.h"
#include "protocol/transfer.h"

namespace kv {
namespace {

constexpr std::uint32_t kUpdateProgramStart = 0x40000204u;
constexpr std::uint32_t kSettleAfterStartMs = 2000;

// The oscillator frequency in thousandths, truncated toward zero; the low 32
// bits of it. A value that no 64-bit integer holds gives 0.
std::uint32_t oscillator_word(double hz) {
    const double scaled = hz * 1000.0;
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KV_API kv_result* KV_CALL _kv_update_bootloader(const char* hex_file, kv_progress_fn progress, intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (selected_device().can_update_bootloader == 0) return set_result(kErrUnsupported);
    if (kv_result* refused = guard_sequence()) return refused;

    ProgramOptions load;
    load.hex_file = hex_file;
    load.progress = progress;
    load.user_data = user_data;
    kv_result* loaded = program_engine(load);
    if (loaded->status != kSuccess) return loaded;

    const std::uint32_t word = oscillator_word(state().oscillator_hz);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                   static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    int status = write_memory(kRamWorkArea, bytes, 4, 0);
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status != 1) return set_result(kErrOperation, "(patching bootloader with oscillator freq)");

    status = run_ram_stub(kUpdateProgramStart);
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status != 1) return set_result(kErrOperation, "(executing bootloader update)");

    plat::sleep_ms(kSettleAfterStartMs);
    return set_success();
}

}  // extern "C"
