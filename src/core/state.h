// The driver state: the library's static data, set to its load-time values
// when the library is loaded.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kv {

// KV_SEND_DELAY=auto: the pause in force after each datagram, on a ladder of
// paces, and what the link has shown at each pace: the datagrams that went
// through it and the losses among them (all halved now and then, so that the
// recent past counts most).
inline constexpr int kPaceLevels = 80;
struct PaceLevel {
    std::uint32_t datagrams = 0;
    std::uint32_t losses = 0;
    // A loss here took the pace up: a step down to this pace waits until the
    // pause paid at the pace above since then makes up for it.
    bool owes = false;
    std::uint64_t paid_us = 0;
    std::uint8_t doublings = 0;  // of what it owes, for losing again after it made up for one
};
struct PacingState {
    std::uint32_t pace_us = 0;
    std::uint64_t next_send_us = 0;  // the automatic pace lets the next datagram leave then
    int level = 0;
    PaceLevel levels[kPaceLevels];
    std::uint32_t datagrams = 0;  // of all levels
    // The datagrams since the pace last changed, and whether a loss at the
    // pace below took it here.
    std::uint32_t at_level = 0;
    bool climbed = false;
    // The losses since the last recovery that went through.
    std::uint32_t losses_since_clean = 0;
    // Losses that look random at the present pace since it was reached.
    std::uint32_t loose_losses = 0;
    std::uint32_t since_decision = 0;  // datagrams since the pace was last weighed
    std::uint32_t sent_in_a_row = 0;   // datagrams sent since the last received
    // The datagrams sent in runs of kRunDatagrams and more without one
    // received (see protocol/pacing.cpp), the others sent, and the losses of
    // the exchanges of each.
    std::uint32_t run_datagrams = 0;
    std::uint32_t run_losses = 0;
    std::uint32_t other_datagrams = 0;
    std::uint32_t other_losses = 0;
    // What a loss costs: the time from the last datagram before it to the
    // first after it, on average (0: no loss yet); the time of the last
    // datagram, and whether a loss waits for the first after it.
    std::uint32_t loss_cost_ms = 0;
    std::uint64_t last_datagram_ms = 0;
    bool measuring_loss = false;
};

struct ChannelState {
    plat::Socket socket = plat::no_socket;
    bool socket_layer_started = false;
    bool open = false;
    std::uint32_t short_timeout_ms = 4000;
    std::uint32_t long_timeout_ms = 60000;
    std::uint32_t read_timeout_ms = 0;  // in force; 0 until the channel opens
    std::uint32_t peer = 0;             // the target the socket is connected to; 0: none
    std::uint32_t bound_interface = 0;  // the interface the socket is tied to; 0: none (every address)
    // A read timed out since the socket was last quiet for a whole read
    // time-out: an answer to an earlier command may still be on its way.
    bool answer_overdue = false;
    // With link recovery, what the link shows now: a recent high estimate of
    // how long a first answer takes, in milliseconds (each answer slower
    // than it sets it; each quicker one takes it an eighth of the way down,
    // so that one stall is forgotten).
    std::uint32_t answer_ms = 0;
    // KV_SEND_DELAY=auto (see protocol/pacing.cpp).
    PacingState pacing;
    // An answer was read since the last datagram was sent.
    bool answer_taken = false;
    // A datagram from the target was dropped before a command: one more
    // than the exchanges before it asked for (take_doubt).
    bool doubtful = false;
    // Every such datagram dropped since the channel state began (only grows).
    std::uint32_t stale_dropped = 0;
    // With link recovery, over exchanges that take the target no flash work
    // (QuickAnswers): a missing line or answer is taken for lost after a
    // window learnt from the silences seen before one of them lately
    // (gap_us: the second longest of the last kGapSamples, so that one
    // stall, or one late copy that came long after the datagram before it,
    // is not taken for the link's pace) rather than after the read time-out.
    static constexpr int kGapSamples = 32;
    bool quick_answers = false;
    std::uint32_t gap_us = 0;
    std::uint32_t gap_samples[kGapSamples] = {};
    std::uint32_t gap_count = 0;
    // The window grows with each one that ran out (x8, up to the read
    // time-out) over the runs of one exchange, and is back to 1 once the
    // exchange went through or was given up: a target slower than anything
    // seen yet (its first answers, a link that just became slower) is
    // waited for longer at each retry, also when a late answer to a run
    // given up broke the run after it.
    std::uint32_t loss_window_factor = 1;
    // With link recovery, for an exchange whose answer waits for flash work
    // of a time the driver can tell (a copy): how long a missing answer is
    // waited for before it is taken for lost (0: the read time-out), and a
    // recent high estimate of how long a copy's answer takes.
    std::uint32_t answer_window_ms = 0;
    std::uint32_t copy_ms = 0;
    std::uint32_t erase_ms = 0;  // the same for an erase's answer
    bool erase_seen = false;     // an erase has answered on this connection
    // Since the last datagram sent: the abort byte went, and the receive
    // side was flushed (a recovery then sends neither again).
    bool aborted = false;
    bool flushed = false;
    bool quiet = false;  // that flush fell quiet
    std::uint64_t last_traffic_us = 0;
    // With link recovery and a fixed send delay: the size of a write's part
    // that broke last, not
    // grown back into until write_credit parts have passed below it; each
    // time the same size breaks again the credit given doubles (from
    // write_backoff), so that a board whose receive side overflows at a size
    // is not sent that size after every success (a fixed send delay finds
    // no pace that would prevent it).
    std::uint32_t write_ceiling = 0;
    std::uint32_t write_credit = 0;
    std::uint32_t write_backoff = 0;
    // KV_GIVE_UP_AFTER: when the target was last heard (any datagram), and
    // whether it was heard since the last recovery.
    std::uint64_t last_heard_ms = 0;
    bool heard = false;
    // The target has been silent that long: the exchange runs once more, and
    // gives up if that run hears nothing either.
    bool last_try = false;
};

struct Registration {
    std::uint32_t address = 0;  // 0: none remembered
    std::uint8_t mac[6] = {};
    std::uint32_t interface_index = 0;
};

struct NeighbourService {
    plat::Library library = nullptr;
    void* init = nullptr;
    void* query = nullptr;
    bool loaded = false;
};

struct DriverState {
    std::int32_t debug_mode = 0;
    char log_path[260] = {};  // 259 characters and the NUL
    std::uint32_t send_delay_ms = 50;
    ChannelState channel;
    Registration registration;
    NeighbourService neighbour;
    double oscillator_hz = 0.0;
};

DriverState& state();

// Back to the load-time values (library load; tests between cases). Releases
// nothing: unloading is library_detach's job.
void reset_state();

}  // namespace kv
