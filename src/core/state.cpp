#include "core/state.h"

#include <cstring>

#include "devices/devices.h"
#include "core/result.h"

namespace kv {
namespace {
DriverState g_state;
}

DriverState& state() { return g_state; }

void reset_state() {
    g_state = DriverState{};
    select_position(0);
    override_selected_device(nullptr);
    std::memset(result(), 0, sizeof(kv_result));
}

}  // namespace kv
