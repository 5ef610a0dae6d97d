// Registration of the target in the host's IPv4 neighbour table, and the SNMP
// extension agent whose start is the first condition of every operation.
#pragma once

#include <cstdint>

namespace kv {

int load_neighbour_service();
int register_target(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]);
void unregister_target();
// Releases the agent library and clears the loaded flag (library unload).
void release_neighbour_service();

}  // namespace kv
