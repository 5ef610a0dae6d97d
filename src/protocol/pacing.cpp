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
// below it has lost significantly more often, or while a loss below has not
// yet been made up for (below): where the losses come at random every pace
// loses alike, and the pace comes back down to none after every loss that
// took it up; where they come from going too fast, the paces below the one
// that prevents them show it.
//
// A receive side fills only with a run of datagrams sent without an answer
// between them (the lines of a write block): a loss anywhere else came
// whatever the pace. And a loss costs far more time than a pause: a window in
// which the answer is waited for, the abort byte and a settle window, some
// 100 to 300 ms, where one step of the pace saves a few tens of microseconds
// per datagram. A pace just below the one that the blocks need may lose only
// now and then (a block that broke runs again in smaller parts, which pass
// even with no pause), so that its losses take long to become significant,
// and each of them costs more than its shorter pause saved in thousands of
// datagrams. So a loss in such a run, while the datagrams sent in runs are
// lost more than kRandomRatio times as often as the others sent (else the
// losses in runs are as random as the rest), leaves the pace that lost
// owing it: a step down to that pace waits until the pause paid at the pace
// above since then, datagram by datagram, has made up what a loss costs, as
// measured on this connection (from the last datagram before the loss to the
// first after it), twice that for a pace that loses again once it has made
// up for a loss, and so on (up to kMostDoublings). A pace below that loses
// whenever it is tried is tried that rarely, and the pace above collects its
// own record meanwhile. A loss
// at the pace that a loss below took the pace up to, about as often as below
// (within the spread that chance gives), shows that the losses come whatever
// the pace: the pace below owes nothing more, and the pace stays.
//
// The paces form a ladder, four steps to a doubling from 0.1 ms (0, 0.1,
// 0.118, 0.141, 0.168, 0.2, ...), up to the connect options' send delay. A
// loss that may be an overflow (in a run, while runs lose more often than
// the rest) moves the pace one step up (a doubling to a pace never tried),
// unless the pace above has been tried and lost as often (a plain
// comparison: trying a pace costs little); one that looks random does so
// only at its second at the present pace, so that where every pace loses
// alike the pace climbs more slowly than it steps down. Every kWeighEvery
// datagrams the pace moves one step down, unless the pace below still owes
// a loss or has lost significantly more often than this one (among
// kWeighEvery datagrams at least). A loss that may be an overflow, of the
// exchange that is being run again after a loss, doubles the pace at once: a
// receive side that overflows at a pace loses the repeat as well, and the
// call must not run out of retries while the pace climbs step by step.
constexpr std::uint32_t kFirstPaceUs = 100;
constexpr int kStepsPerDoubling = 4;
// The datagrams between two weighings of the pace.
constexpr std::uint32_t kWeighEvery = 32;
// Every pace's counts are halved once all of them reach this many datagrams,
// so that what a pace showed long ago weighs less than what the link shows
// now, and a pace below that lost by chance is tried again in time.
constexpr std::uint32_t kMemory = 16384;
// A loss in a run of at least this many datagrams sent without an answer
// between them may be the receive side's.
constexpr std::uint32_t kRunDatagrams = 4;
// A pace that loses again each time it has made up for a loss owes twice as
// much each time, up to this many doublings.
constexpr std::uint8_t kMostDoublings = 3;
// A loss in a run owes only while the datagrams in runs are lost more than
// this many times as often as the others.
constexpr std::uint64_t kRandomRatio = 3;
// How significant a difference in losses must be: this many times the spread
// that chance gives.
constexpr double kSignificance = 3.0;
// A loss at the pace above one that owes a loss ends the debt unless the one
// below has lost more often by this many times the spread (a hint, not a
// proof).
constexpr double kHint = 1.0;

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
        p.loose_losses = 0;
        p.at_level = 0;
        p.climbed = false;
    }
    const std::uint32_t us = pace_at(p.level);
    if (us == p.pace_us) return;
    p.pace_us = us;
    log_pace(us);
}

// Whether the datagrams at level `faster` were lost significantly more often
// than those at level `slower`: by more than kSignificance times the spread
// that chance gives two such samples at the link's loss rate.
bool lossier(int faster, int slower, double significance = kSignificance) {
    const PacingState& p = pacing();
    double losses = 0;
    for (const PaceLevel& l : p.levels) losses += l.losses;
    const PaceLevel& f = p.levels[faster];
    const PaceLevel& s = p.levels[slower];
    // A loss among a handful of datagrams proves nothing.
    if (f.datagrams < kWeighEvery || s.datagrams == 0) return false;
    const double rate = (losses + 1.0) / (p.datagrams + 100.0);
    const double spread = std::sqrt(rate * (1.0 / f.datagrams + 1.0 / s.datagrams));
    return static_cast<double>(f.losses) / f.datagrams - static_cast<double>(s.losses) / s.datagrams > significance * spread;
}

// Whether the datagrams at level `a` were lost at least as often as those at
// level `b` (a plain comparison).
bool as_often(int a, int b) {
    const PaceLevel& x = pacing().levels[a];
    const PaceLevel& y = pacing().levels[b];
    return std::uint64_t{x.losses} * y.datagrams >= std::uint64_t{y.losses} * x.datagrams;
}

// The pause a pace that lost owes: what a loss costs, twice that for a pace
// that lost again once it had made up for a loss, and so on.
std::uint64_t owed_us(const PaceLevel& l) {
    return (std::uint64_t{pacing().loss_cost_ms} * 1000u) << l.doublings;
}

// Whether a step down is still held back after a loss at the pace below:
// until the pause paid over that pace since has made up what a loss costs.
bool owed_below() {
    const PacingState& p = pacing();
    if (p.level == 0) return false;
    const PaceLevel& below = p.levels[p.level - 1];
    return below.owes && below.paid_us < owed_us(below);
}

// Every few datagrams: one step down unless the pace below still owes a loss
// or has lost significantly more often than this one.
void weigh() {
    PacingState& p = pacing();
    p.since_decision = 0;
    const int c = p.level;
    if (c > 0 && !owed_below() && !lossier(c - 1, c)) set_level(c - 1);
}

void count_datagram() {
    PacingState& p = pacing();
    const std::uint64_t now = plat::now_ms();
    if (p.measuring_loss) {
        // The first datagram after a loss: the time since the last one before
        // it is what the loss cost.
        p.measuring_loss = false;
        const std::uint64_t cost = now - p.last_datagram_ms;
        const std::uint32_t took = cost > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cost);
        p.loss_cost_ms = p.loss_cost_ms == 0 ? took : static_cast<std::uint32_t>((3ull * p.loss_cost_ms + took) / 4u);
    }
    p.last_datagram_ms = now;
    // Only a datagram that follows one sent waits for the pace: one received
    // has no pause, and one sent after an answer left a round trip later.
    if (p.sent_in_a_row >= 2 && p.level > 0 && p.levels[p.level - 1].owes) {
        p.levels[p.level - 1].paid_us += pace_at(p.level) - pace_at(p.level - 1);
    }
    ++p.levels[p.level].datagrams;
    ++p.at_level;
    if (++p.datagrams >= kMemory) {
        p.datagrams = 0;
        for (PaceLevel& l : p.levels) {
            // A single loss stays: halved away, it would leave the pace
            // that lost it looking clean to the next weighing.
            l.datagrams /= 2;
            l.losses = (l.losses + 1) / 2;
            p.datagrams += l.datagrams;
        }
        p.run_datagrams /= 2;
        p.run_losses /= 2;
        p.other_datagrams /= 2;
        p.other_losses /= 2;
    }
    if (++p.since_decision >= kWeighEvery) weigh();
}

}  // namespace

bool pacing_on() { return settings().send_delay_auto && settings().link_retries > 0; }

// The pause after each datagram sent: the connect options' send delay. The
// automatic pace is a spacing instead: the next datagram leaves the pace
// after this one, and the time spent meanwhile (forming it, waiting for an
// answer) is part of the pause rather than added to it.
void pause_after_datagram() {
    if (pacing_on()) {
        PacingState& p = pacing();
        ++(++p.sent_in_a_row >= kRunDatagrams ? p.run_datagrams : p.other_datagrams);
        count_datagram();
        p.next_send_us = plat::now_us() + p.pace_us;
    } else {
        plat::sleep_ms(state().send_delay_ms);
    }
}

// The abort byte is no datagram of an exchange: it is not counted, so that
// the time a loss costs runs from the last datagram before it.
void pause_after_abort() {
    if (pacing_on()) {
        pacing().next_send_us = plat::now_us() + pacing().pace_us;
    } else {
        plat::sleep_ms(state().send_delay_ms);
    }
}

void wait_for_pace() {
    if (pacing_on()) plat::pause_until_us(pacing().next_send_us);
}

std::uint32_t datagram_pause_ms() { return pacing_on() ? 0 : state().send_delay_ms; }

void reset_pace() {
    pacing() = PacingState{};
}

void note_received() {
    if (!pacing_on()) return;
    pacing().sent_in_a_row = 0;
    count_datagram();
}

void note_recovery_done() {
    if (pacing_on()) pacing().losses_since_clean = 0;
}

void note_loss() {
    if (!pacing_on()) return;
    PacingState& p = pacing();
    ++p.levels[p.level].losses;
    p.since_decision = 0;
    if (!p.measuring_loss) p.measuring_loss = true;  // from the last datagram before it
    // Only a run of datagrams sent without an answer between them can fill
    // a receive side: a loss elsewhere came whatever the pace.
    const bool in_a_run = p.sent_in_a_row >= kRunDatagrams;
    ++(in_a_run ? p.run_losses : p.other_losses);
    // And losses in runs that come no more often than elsewhere come at
    // random as well.
    const bool owing = in_a_run && std::uint64_t{p.run_losses} * p.other_datagrams >
                                       kRandomRatio * p.other_losses * std::uint64_t{p.run_datagrams};
    if (++p.losses_since_clean >= 2 && owing) {
        set_level(p.level == 0 ? 1 : p.level + kStepsPerDoubling);
        return;
    }
    const int c = p.level;
    if ((p.climbed || !owing) && c > 0 && p.levels[c - 1].owes && !lossier(c - 1, c, kHint)) {
        // The pace that a loss below took up to, or one that loses at
        // random, lost about as often: the losses come whatever the pace.
        // The pace below owes nothing more, and the pace stays.
        p.levels[c - 1].owes = false;
        p.levels[c - 1].doublings = 0;
        p.climbed = false;
        return;
    }
    // A loss that looks random (outside a run, or in runs that lose no more
    // often than elsewhere) tries the pace above only at its second at this
    // pace: where losses come at random whatever the pace, the pace then
    // climbs more slowly than it steps down, and stays near none; where a
    // pace loses everything sent too soon, it climbs at once all the same.
    if (!owing && ++p.loose_losses < 2) return;
    p.loose_losses = 0;
    // A loss tries the pace above, unless it has been tried and lost as
    // often as this one; one in a run leaves this pace owing it.
    if (c >= top_level()) return;
    if (!(p.levels[c + 1].datagrams >= kWeighEvery && as_often(c + 1, c))) {
        PaceLevel& here = p.levels[c];
        if (owing && here.owes && here.paid_us >= owed_us(here) && here.doublings < kMostDoublings) ++here.doublings;
        here.owes = owing;
        here.paid_us = 0;
        set_level(owing && p.levels[c + 1].datagrams == 0 ? c + kStepsPerDoubling : c + 1);
        p.climbed = true;
    }
}

}  // namespace kv
