// The UDP channel to the bootloader: one socket, port 41825 both ends.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr std::uint16_t kBootloaderPort = 41825;

// Starts the socket layer, creates and binds the socket, puts the short
// time-out in force. Idempotent. 1 or 0.
int open_channel();
// Connects the socket to the registered target (port 41825), so that the
// system hands this process only that target's datagrams and another driver
// on this computer hears its own; with no target registered, to no peer. Done
// by open_channel and again whenever the registration changes. When the
// system refuses, the socket stays unconnected and the source check alone
// tells the target's datagrams from others.
void aim_at_target();
// One datagram to the registered target. 1 when all bytes went out, else 0.
int send_datagram(const void* data, int count);
// One datagram from the registered target within the read time-out: its
// length (at least 1), or 0. A datagram longer than capacity fails the read.
// Unless quiet, what arrived is logged as received data.
int receive_datagram(void* buffer, int capacity, bool quiet);
// Reads and drops datagrams until none arrives within 50 ms.
void flush_receive();
// Closes the socket and shuts the socket layer down (library unload).
void close_channel();

}  // namespace kv
