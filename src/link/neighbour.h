// Registration of the target in the host's IPv4 neighbour table, and the SNMP
// extension agent whose start is the first condition of every operation.
#pragma once

#include <cstdint>

namespace kv {

int load_neighbour_service();
int register_target(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]);
void unregister_target();
// The same for the library's unload: the delete command is started and not
// waited for (logged "Running command '...'...", without a result line).
void unregister_target_without_waiting();
// Claims the board (the target at address behind the interface) for this
// process before anything is entered for it or sent to it (connect, ahead of
// register_target). 1, or 0 when
// another program on this computer holds it: then the registration held
// before is dropped as well, so that nothing is sent anywhere until a connect
// succeeds. The claim ends with the registration (unregister_target).
int reserve_target(std::uint32_t interface_index, std::uint32_t address);
// Releases the agent library and clears the loaded flag (library unload).
void release_neighbour_service();

}  // namespace kv
