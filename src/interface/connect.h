// Connect, disconnect and the guard sequence every device operation runs first.
#pragma once

#include "kestrovan/kv_driver.h"

namespace kv {

// Starts the agent, opens the channel, checks the connection. nullptr means
// go on; otherwise the result record the operation returns at once.
kv_result* guard_sequence();
// The channel is open and a registration is remembered.
bool connected();

}  // namespace kv
