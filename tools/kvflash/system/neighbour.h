// The driver's neighbour entry and the host's neighbour table and routes.
#pragma once

#include <cstdint>
#include <string>

namespace kvflash {

// The entry that the driver makes in the neighbour table for a target on
// an interface with a link layer ("ip -4 neigh replace ... nud permanent"),
// as the driver deletes it when it is unloaded. Before connecting, kvflash
// notes in the temporary folder that it may make one (and whether the
// table held that entry already); the note goes when kvflash ends as it
// should. clean_leftovers() runs at the start of a device command: for a
// note of a kvflash that is no longer running (killed with SIGKILL, a power
// cut) it deletes the entry where that kvflash made it, and it removes the
// temporary debug logs such a kvflash left (never a --log file).
struct NeighbourNote {
    std::uint32_t ip = 0;
    std::uint8_t mac[6] = {};
    std::uint32_t interface_index = 0;
};
void note_neighbour_entry(const NeighbourNote& note);
void forget_neighbour_note();
// Deletes the driver's entry for the target: only a permanent entry with
// the target's MAC, and none on a loopback interface (the driver makes none
// there). Safe from the watchdog's thread.
void remove_neighbour_entry(const NeighbourNote& note);
// False when this host has no route to `ip` from any interface (a UDP
// socket cannot be aimed at it); true where the system cannot tell.
bool route_exists(std::uint32_t ip);
// True for a loopback interface (which has no neighbour table of its own).
bool interface_is_loopback(std::uint32_t interface_index);
// The hardware address that this host's neighbour table holds for `ip` on
// the interface, as "00:1a:f1:01:02:03", with whether the entry is
// permanent; empty where there is none or the system cannot tell.
std::string neighbour_mac(std::uint32_t ip, std::uint32_t interface_index, bool* permanent = nullptr);

// What clean_leftovers removed, for a note on standard error: empty when nothing.
std::string clean_leftovers();

}  // namespace kvflash
