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
// Reads and drops datagrams until none arrives within 50 ms. A datagram too
// long for the flush's buffer is dropped like any other.
void flush_receive();
// The same until none arrives within window_ms. Bounded: when datagrams keep
// arriving it ends window_ms plus the read time-out after it began, and
// returns false (logged); true when the socket fell quiet.
bool flush_receive_for(std::uint32_t window_ms);
// A recent high estimate after one more sample: the sample where it is
// higher, else the estimate 1/down of the way down to it.
std::uint32_t recent_high(std::uint32_t estimate, std::uint64_t sample, std::uint32_t down);
// With link recovery, the time after which a missing line or answer of an
// exchange that takes the target no flash work is taken for lost (before
// the read time-out bounds it).
std::uint64_t loss_window_ms();
// With link recovery, how long a line that the target sends right behind
// another of the same answer may take to land after it.
std::uint32_t line_behind_window_ms();
// Before a command: drops, without waiting, what is already queued (a
// duplicated answer, the rest of an exchange given up). After a read that
// timed out it first waits until the socket has been quiet for a whole read
// time-out, so that an answer sent late for an earlier command is never taken
// for the next one's; false when it did not fall quiet within the bound of
// flush_receive_for. Logs nothing when nothing is dropped. A datagram from
// the target dropped here marks the exchanges before as doubtful.
bool drain_receive();
// Whether a datagram too many was dropped since the last call; clears it.
bool take_doubt();
// Whether a datagram arrives within ms milliseconds (one already queued counts).
bool datagram_arrives_within(std::uint32_t ms);
// Closes the socket and shuts the socket layer down (library unload).
void close_channel();

}  // namespace kv
