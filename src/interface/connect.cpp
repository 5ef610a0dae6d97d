// Connect, disconnect and the guard sequence.
#include "interface/connect.h"

#include <cstdint>

#include "core/result.h"
#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "link/channel.h"
#include "link/neighbour.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"

namespace kv {
namespace {

constexpr const char* kAgentFailed = "(failed to load inetmib1.dll)";
constexpr const char* kChannelFailed = "(failed to initalize UDP layer)";

std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool connected() { return state().channel.open && state().registration.address != 0; }

kv_result* guard_sequence() {
    if (load_neighbour_service() == 0) return set_result(kErrComm, kAgentFailed);
    if (open_channel() == 0) return set_result(kErrComm, kChannelFailed);
    if (!connected()) return set_result(kErrNoConnection);
    return nullptr;
}

}  // namespace kv

using namespace kv;

extern "C" {

KV_API kv_result* KV_CALL _kv_connect(const void* options, int32_t size) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    if (size != KV_CONNECT_OPTIONS_SIZE || options == nullptr) return set_result(kErrInvalid, "(not ethernet options)");
    const auto* o = static_cast<const std::uint8_t*>(options);
    const std::uint32_t interface_index = read_u32(o + 0);
    const std::uint32_t device_id = read_u32(o + 4);
    const std::uint32_t address = read_u32(o + 8);
    std::uint8_t mac[6];
    for (int i = 0; i < 6; ++i) mac[i] = o[12 + i];
    state().send_delay_ms = read_u32(o + 22);

    if (load_neighbour_service() == 0) return set_result(kErrComm, kAgentFailed);
    if (reserve_target(interface_index, address) == 0) {
        return set_result(kErrComm, "(handshake failed: the target is in use by another program on this computer)");
    }
    if (register_target(interface_index, address, mac) == 0) {
        return set_result(kErrComm, "(failed to register IP address; if using Vista run application as Administrator)");
    }
    if (open_channel() == 0) return set_result(kErrComm, kChannelFailed);
    log_connect_banner(device_id);
    kv_result* selected = _kv_select_device(device_id, 0);
    if (selected->status < 0) return selected;
    if (synchronise() != 1) return set_result(kErrComm, "(handshake failed)");
    // The text a successful connect leaves is free: a debug log asked for
    // and not written says so there.
    if (const char* refused = log_refused()) set_text(refused);
    clear_values(8);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_disconnect(void) {
    if (!connected()) return set_result(kErrNoConnection);
    return set_success();
}

}  // extern "C"
