#include "protocol/pacing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {
namespace {

// The automatic pace, in microseconds, since a small receive side may take a
// datagram every few hundred.
//
// A datagram can be lost for two reasons: the target's receive side was full
// because the datagrams came too fast, or the network lost it, whatever the
// pace. A longer pause prevents the first kind and only slows the second. So
// the pace keeps, for each pace it has tried, the datagrams sent and received
// at it and the losses among them, and a pause is kept only while the pace
// below it has lost significantly more often: where the losses come at random
// every pace loses alike, and the pace comes back down to none after every
// loss that took it up; where they come from going too fast, the paces below
// the one that prevents them soon show it.
//
// The paces form a ladder, four steps to a doubling from 0.1 ms (0, 0.1,
// 0.118, 0.141, 0.168, 0.2, ...), up to the connect options' send delay. A
// loss moves the pace one step up, unless the pace above has been tried and
// lost as often (a plain comparison: trying a pace costs little). Every
// kWeighEvery datagrams the pace moves one step down, unless the pace below
// has lost significantly more often than this one or a step down to it lost
// at once not long ago: a step down is on trial, a loss within its trial
// takes the pace straight back up, and the next trial of that step waits
// twice as long. A loss of the exchange that is being run
// again after a loss doubles the pace at once: a receive side that overflows
// at a pace loses the repeat as well, and the call must not run out of
// retries while the pace climbs step by step.
constexpr std::uint32_t kFirstPaceUs = 100;
constexpr int kStepsPerDoubling = 4;
// The datagrams between two weighings of the pace.
constexpr std::uint32_t kWeighEvery = 32;
// Every pace's counts are halved once all of them reach this many datagrams,
// so that what a pace showed long ago weighs less than what the link shows
// now, and a pace below that lost by chance is tried again in time.
constexpr std::uint32_t kMemory = 16384;
// A step down is on trial for kTrialDatagrams: a loss within them takes the
// pace back up at once, and the step waits twice as long (in weighings at the
// pace above, at most kLongestBackoff) before it is tried again.
constexpr std::uint32_t kTrialDatagrams = 64;
constexpr std::uint32_t kLongestBackoff = 1024;
// How significant a difference in losses must be: this many times the spread
// that chance gives.
constexpr double kSignificance = 3.0;

PacingState& pacing() { return state().channel.pacing; }

// The ladder's pace at a level, before the ceiling.
std::uint64_t ladder_us(int level) {
    if (level <= 0) return 0;
    static constexpr std::uint64_t kStep[kStepsPerDoubling] = {1000, 1189, 1414, 1682};  // 2^(i/4), thousandths
    const int doublings = (level - 1) / kStepsPerDoubling;
    return (kFirstPaceUs * kStep[(level - 1) % kStepsPerDoubling] << doublings) / 1000u;
}

std::uint64_t ceiling_us() {
    const std::uint64_t ceiling = std::uint64_t{state().send_delay_ms} * 1000u;
    return ceiling > 0xFFFFFFFFu ? 0xFFFFFFFFu : ceiling;
}

// The highest level: the first whose pace reaches the ceiling.
int top_level() {
    const std::uint64_t ceiling = ceiling_us();
    int level = 0;
    while (level < kPaceLevels - 1 && ladder_us(level) < ceiling) ++level;
    return level;
}

std::uint32_t pace_at(int level) {
    const std::uint64_t ladder = ladder_us(level);
    const std::uint64_t ceiling = ceiling_us();
    return static_cast<std::uint32_t>(ladder < ceiling ? ladder : ceiling);
}

void log_pace(std::uint32_t us) {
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

void set_level(int level) {
    PacingState& p = pacing();
    const int top = top_level();
    const int was = p.level;
    p.level = level < 0 ? 0 : level > top ? top : level;
    if (p.level != was) {
        p.at_level = 0;
        p.probing = false;
    }
    const std::uint32_t us = pace_at(p.level);
    if (us == p.pace_us) return;
    p.pace_us = us;
    log_pace(us);
}

// Whether the datagrams at level `faster` were lost significantly more often
// than those at level `slower`: by more than kSignificance times the spread
// that chance gives two such samples at the link's loss rate.
bool lossier(int faster, int slower) {
    const PacingState& p = pacing();
    double losses = 0;
    for (const PaceLevel& l : p.levels) losses += l.losses;
    const PaceLevel& f = p.levels[faster];
    const PaceLevel& s = p.levels[slower];
    if (f.datagrams == 0 || s.datagrams == 0) return false;
    const double rate = (losses + 1.0) / (p.datagrams + 100.0);
    const double spread = std::sqrt(rate * (1.0 / f.datagrams + 1.0 / s.datagrams));
    return static_cast<double>(f.losses) / f.datagrams - static_cast<double>(s.losses) / s.datagrams > kSignificance * spread;
}

// Every few datagrams: one step down unless the pace below has lost
// significantly more than this one.
void weigh() {
    PacingState& p = pacing();
    p.since_decision = 0;
    const int c = p.level;
    if (p.probing && p.at_level >= kTrialDatagrams) {
        // The step down went through: it may be tried again soon.
        p.probing = false;
        p.levels[c].backoff = 1;
    }
    if (c > 0 && p.at_level >= p.levels[c - 1].backoff * kWeighEvery && !lossier(c - 1, c)) {
        set_level(c - 1);
        p.probing = true;
    }
}

void count_datagram() {
    PacingState& p = pacing();
    ++p.levels[p.level].datagrams;
    ++p.at_level;
    if (++p.datagrams >= kMemory) {
        p.datagrams = 0;
        for (PaceLevel& l : p.levels) {
            l.datagrams /= 2;
            l.losses /= 2;
            p.datagrams += l.datagrams;
        }
    }
    if (++p.since_decision >= kWeighEvery) weigh();
}

}  // namespace

bool pacing_on() { return settings().send_delay_auto && settings().link_retries > 0; }

// The pause after each datagram sent: the connect options' send delay, or
// with automatic pacing the pace found so far.
void pause_after_datagram() {
    if (pacing_on()) {
        count_datagram();
        plat::sleep_us(pacing().pace_us);
    } else {
        plat::sleep_ms(state().send_delay_ms);
    }
}

std::uint32_t datagram_pause_ms() { return pacing_on() ? pacing().pace_us / 1000u : state().send_delay_ms; }

void reset_pace() {
    pacing() = PacingState{};
}

void note_received() {
    if (pacing_on()) count_datagram();
}

void note_recovery_done() {
    if (pacing_on()) pacing().losses_since_clean = 0;
}

void note_loss() {
    if (!pacing_on()) return;
    PacingState& p = pacing();
    ++p.levels[p.level].losses;
    p.since_decision = 0;
    if (++p.losses_since_clean >= 2) {
        set_level(p.level == 0 ? 1 : p.level + kStepsPerDoubling);
        return;
    }
    const int c = p.level;
    if (p.probing) {
        // A step down that lost at once: back up, and it waits twice as long
        // before it is tried again.
        PaceLevel& l = p.levels[c];
        l.backoff = l.backoff < kLongestBackoff ? 2 * l.backoff : kLongestBackoff;
        set_level(c + 1);
        return;
    }
    // A loss tries the pace above, unless it has been tried and lost as
    // often as this one.
    if (c >= top_level()) return;
    const PaceLevel& here = p.levels[c];
    const PaceLevel& above = p.levels[c + 1];
    const bool as_often = above.datagrams >= kWeighEvery &&
                          std::uint64_t{above.losses} * here.datagrams >= std::uint64_t{here.losses} * above.datagrams;
    if (!as_often) set_level(c + 1);
}

}  // namespace kv
