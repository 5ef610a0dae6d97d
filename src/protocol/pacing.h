// The pause after each datagram sent: the connect options' send delay, or,
// with KV_SEND_DELAY=auto and link recovery on, a pace the driver finds from
// the link itself.
#pragma once

#include <cstdint>

namespace kv {

// Whether the automatic pace is in force.
bool pacing_on();
// Waits the pause after a datagram sent.
void pause_after_datagram();
// Waits the pause after the abort byte.
void pause_after_abort();
// Waits, before a datagram is sent, until the automatic pace since the last
// one sent has passed.
void wait_for_pace();
// The pause after a datagram, in whole milliseconds (the automatic pace
// comes before the next datagram instead).
std::uint32_t datagram_pause_ms();
// A new connection finds its pace anew, starting with no pause.
void reset_pace();
// A datagram received as a line.
void note_received();
// An exchange was lost and is to be run again.
void note_loss();
// The exchange run again after a loss went through.
void note_recovery_done();

}  // namespace kv
