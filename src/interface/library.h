// What the library does when the process unloads it.
#pragma once

namespace kv {

// Closes the socket, shuts the socket layer down, deletes the neighbour entry
// and releases the SNMP extension agent, in that order.
void library_detach();

}  // namespace kv
