#include "protocol/pacing.h"

#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {
namespace {

// Adaptive pacing, in microseconds, since a small receive side may take a
// datagram every few hundred. A loss at no pause starts the pause at
// kFirstPaceUs; every later loss doubles it, up to the connect options' send
// delay. After kCleanRunToShorten exchanges without a loss it is shortened by
// a quarter.
constexpr std::uint32_t kFirstPaceUs = 100;
constexpr std::uint32_t kCleanRunToShorten = 64;
// A loss marks its pace as too fast: the pause is not shortened below a
// quarter above that pace until this many exchanges have passed without a
// loss, so that a receive side that overflows at a pace is not driven into
// loss after loss, while a loss the network made by chance is forgotten in
// time (the mark comes down by an eighth).
constexpr std::uint32_t kCleanRunToForget = 1024;

// A pace of microseconds, at most the connect options' send delay (and what
// 32 bits hold).
void set_pace(std::uint64_t wanted) {
    ChannelState& c = state().channel;
    std::uint64_t ceiling = std::uint64_t{state().send_delay_ms} * 1000u;
    if (ceiling > 0xFFFFFFFFu) ceiling = 0xFFFFFFFFu;
    const auto us = static_cast<std::uint32_t>(wanted < ceiling ? wanted : ceiling);
    if (us == c.pace_us) return;
    c.pace_us = us;
    // Milliseconds, with the fraction only when there is one: "0.35", "2".
    char ms[24];
    std::snprintf(ms, sizeof ms, "%lu.%03lu", static_cast<unsigned long>(us / 1000u),
                  static_cast<unsigned long>(us % 1000u));
    char* end = ms + std::strlen(ms) - 1;
    while (*end == '0') *end-- = '\0';
    if (*end == '.') *end = '\0';
    char line[64];
    std::snprintf(line, sizeof line, "Pace: send delay %s ms", ms);
    log_line(line);
}

}  // namespace

bool pacing_on() { return settings().send_delay_auto && settings().link_retries > 0; }

// The pause after each datagram sent: the connect options' send delay, or
// with automatic pacing the pace found so far.
void pause_after_datagram() {
    if (pacing_on()) {
        plat::sleep_us(state().channel.pace_us);
    } else {
        plat::sleep_ms(state().send_delay_ms);
    }
}

std::uint32_t datagram_pause_ms() { return pacing_on() ? state().channel.pace_us / 1000u : state().send_delay_ms; }

void note_clean_exchange() {
    if (!pacing_on()) return;
    ChannelState& c = state().channel;
    if (++c.clean_since_loss >= kCleanRunToForget && c.pace_floor_us > 0) {
        c.clean_since_loss = 0;
        c.pace_floor_us -= c.pace_floor_us / 8 > 0 ? c.pace_floor_us / 8 : c.pace_floor_us;
    }
    if (++c.clean_exchanges < kCleanRunToShorten || c.pace_us <= c.pace_floor_us) return;
    c.clean_exchanges = 0;
    const std::uint32_t step = c.pace_us / 4 > 0 ? c.pace_us / 4 : 1;
    set_pace(c.pace_us - step < c.pace_floor_us ? c.pace_floor_us : c.pace_us - step);
}

void note_loss() {
    if (!pacing_on()) return;
    ChannelState& c = state().channel;
    c.clean_exchanges = 0;
    c.clean_since_loss = 0;
    const std::uint64_t floor = std::uint64_t{c.pace_us} + (c.pace_us / 4 > 0 ? c.pace_us / 4 : 1);
    if (floor > c.pace_floor_us) c.pace_floor_us = floor > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(floor);
    set_pace(c.pace_us == 0 ? kFirstPaceUs : 2 * std::uint64_t{c.pace_us});
}

void reset_pace() {
    ChannelState& c = state().channel;
    c.pace_us = 0;
    c.clean_exchanges = 0;
    c.pace_floor_us = 0;
    c.clean_since_loss = 0;
}

}  // namespace kv
