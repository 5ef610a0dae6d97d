// Other processes on UDP port 41825.
#pragma once

#include <cstdint>
#include <string>

namespace kvflash {

// Another process's socket on this host that would take or confuse the
// answers of the target at `target_ip` on UDP port 41825: unconnected and
// bound to every address or to the one the target answers to (but not the
// target's own address, where a simulated target listens), or connected to
// the same target. Empty when there is none (or the system cannot tell), else a
// description naming the process where it can be found.
std::string udp_port_conflict(std::uint32_t target_ip);

}  // namespace kvflash
