// What the benchmarks share: wall-clock seconds and a connect to a simulated
// target on loopback. The benchmarks link the driver's objects, so they call
// its exports directly.
#pragma once

#include <chrono>
#include <cstdint>

#include "kestrovan/kv_driver.h"

namespace kvbench {

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Connects to an LPC2378 at address over the loopback interface (index 1,
// where the driver makes no neighbour entry).
inline kv_result* connect(std::uint32_t address, std::uint32_t send_delay) {
    kv_connect_options o{};
    o.interface_index = 1;
    o.device_id = 7003;
    o.target_address = address;
    o.send_delay_ms = send_delay;
    return _kv_connect(&o, KV_CONNECT_OPTIONS_SIZE);
}

}  // namespace kvbench
