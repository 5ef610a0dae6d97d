#include "link/channel.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::uint32_t kFlushTimeoutMs = 50;
constexpr int kFlushBufferBytes = 500;
constexpr int kDrainLimit = 1000;

ChannelState& channel() { return state().channel; }

bool usable() { return channel().open && state().registration.address != 0; }

void put_short_timeout_in_force() {
    channel().read_timeout_ms = channel().short_timeout_ms;
    log_line("timeouts set to short");
}

}  // namespace

void aim_at_target() {
    ChannelState& c = channel();
    const std::uint32_t target = state().registration.address;
    if (c.socket == plat::no_socket || target == c.peer) return;
    c.peer = plat::udp_connect(c.socket, target, kBootloaderPort) ? target : 0;
}

namespace {

unsigned octet(std::uint32_t address, int shift) { return (address >> shift) & 0xFFu; }

// A fresh socket on port 41825, tied to the interface with this index, or
// (0) on every local address: the guard of an operation before any connect.
// False, logged with the interface and the reason, when the interface does
// not exist, has no IPv4 address or cannot be bound to: a socket that talks
// through whichever card the routing table picks would reach another board
// at the same address.
bool open_socket(std::uint32_t interface_index) {
    ChannelState& c = channel();
    plat::InterfaceInfo info;
    if (interface_index != 0) {
        if (!plat::interface_info(interface_index, &info)) {
            log_format("Interface %u: this host has no network interface with this index\n",
                       static_cast<unsigned>(interface_index));
            return false;
        }
        if (info.ipv4 == 0) {
            log_format("Interface %u (%s) has no IPv4 address: no target can be reached through it\n",
                       static_cast<unsigned>(interface_index), info.name);
            return false;
        }
    }
    c.socket = plat::udp_open();
    if (c.socket == plat::no_socket) return false;
    c.peer = 0;
    c.bound_interface = 0;
    if (interface_index == 0) {
        plat::udp_bind_any(c.socket, kBootloaderPort);  // a failing bind is not an error
        return true;
    }
    const unsigned index = interface_index;
    const std::uint32_t a = info.ipv4;
    switch (plat::udp_bind_interface(c.socket, interface_index, info.ipv4, kBootloaderPort)) {
        case plat::BindResult::bound:
            break;
        case plat::BindResult::bound_address_only:
            log_format("The system cannot set the outgoing interface (error %d); datagrams leave from %u.%u.%u.%u, "
                       "the address of interface %u (%s)\n",
                       plat::last_socket_error(), octet(a, 24), octet(a, 16), octet(a, 8), octet(a, 0), index, info.name);
            break;
        case plat::BindResult::port_refused:
            // As on every address: not an error, the system picks a port.
            log_format("Port 41825 on interface %u (%s) is held by another program (error %d)\n", index, info.name,
                       plat::last_socket_error());
            break;
        case plat::BindResult::interface_refused:
            log_format("The socket cannot be bound to interface %u (%s, %u.%u.%u.%u): error %d\n", index, info.name,
                       octet(a, 24), octet(a, 16), octet(a, 8), octet(a, 0), plat::last_socket_error());
            plat::udp_close(c.socket);
            c.socket = plat::no_socket;
            return false;
    }
    c.bound_interface = interface_index;
    return true;
}

}  // namespace

int open_channel() {
    ChannelState& c = channel();
    const Registration& r = state().registration;
    // The socket talks through the interface of the registered target only:
    // a connect that names another interface gets a socket of its own there.
    const bool elsewhere = r.address != 0 && r.interface_index != c.bound_interface;
    if (c.open && !elsewhere) {
        aim_at_target();
        return 1;
    }
    const bool rebinding = c.open;
    if (!rebinding) {
        if (!plat::socket_layer_start()) return 0;
        c.socket_layer_started = true;
    } else {
        plat::udp_close(c.socket);
        c.socket = plat::no_socket;
        c.open = false;
    }
    if (!open_socket(r.address != 0 ? r.interface_index : 0)) return 0;
    aim_at_target();
    if (!rebinding) put_short_timeout_in_force();
    c.open = true;
    return 1;
}

int send_datagram(const void* data, int count) {
    if (!usable()) return 0;
    const int sent = plat::udp_send_to(channel().socket, state().registration.address, kBootloaderPort,
                                       data, count);
    if (sent < 0) {
        log_line("Write - socket error");
        return 0;
    }
    if (sent != count) {
        log_line("Write - not enough or too many bytes written");
        char line[80];
        std::snprintf(line, sizeof line, "wanted to write %d bytes, written %d bytes", count, sent);
        log_line(line);
        log_data(kLogSent, data, static_cast<std::size_t>(sent));
        return 0;
    }
    log_data(kLogSent, data, static_cast<std::size_t>(count));
    channel().last_traffic_us = plat::now_us();
    return 1;
}

namespace {

// Why receive_one got no datagram.
constexpr int kTimedOut = -1;
constexpr int kWaitFailed = -2;
constexpr int kReceiveFailed = -3;  // a receive error, a datagram too long among them (consumed)

// One datagram from the registered target within timeout_ms: its length, 0
// for an empty datagram; one of the codes above when none came (logged).
int receive_one(void* buffer, int capacity, bool quiet, std::uint32_t timeout_ms) {
    if (!usable()) return kWaitFailed;
    ChannelState& c = channel();
    const std::uint64_t deadline = plat::now_ms() + timeout_ms;
    std::uint32_t wait_ms = timeout_ms;
    for (;;) {
        // The lines of an answer leave the target back to back: most are
        // already waiting when the one before has been handled, and are
        // taken without a wait (one system call, not two).
        std::uint32_t from = 0;
        int n = plat::udp_receive_queued(c.socket, buffer, capacity, &from);
        if (n == plat::kNothingQueued) {
            switch (plat::udp_wait_readable(c.socket, wait_ms)) {
                case plat::WaitResult::error:
                    log_line("Read - socket error");
                    return kWaitFailed;
                case plat::WaitResult::timed_out:
                    log_line("Read - timeout, read 0 bytes");
                    return kTimedOut;
                case plat::WaitResult::not_readable: {
                    log_line("Read - not enough or too many bytes read");
                    char line[80];
                    std::snprintf(line, sizeof line, "wanted up to %d bytes, read 0 bytes", capacity);
                    log_line(line);
                    return kWaitFailed;
                }
                case plat::WaitResult::readable:
                    break;
            }
            n = plat::udp_receive_from(c.socket, buffer, capacity, &from);
        }
        if (n < 0) {
            char line[80];
            std::snprintf(line, sizeof line, "Read - recvfrom error. WSAGetLastError = %d",
                          plat::last_socket_error());
            log_line(line);
            return kReceiveFailed;
        }
        if (from == state().registration.address) {
            if (!quiet) log_data(kLogReceived, buffer, static_cast<std::size_t>(n));
            c.last_heard_ms = plat::now_ms();
            c.heard = true;
            c.last_try = false;
            return n;
        }
        // Not the target's: wait again for the rest of the time-out.
        const std::uint64_t now = plat::now_ms();
        wait_ms = now >= deadline ? 0 : static_cast<std::uint32_t>(deadline - now);
    }
}

// Under QuickAnswers (link recovery on, an exchange that takes the target no
// flash work) an answer comes within a few times the silences seen lately
// before one: a missing one is taken for lost after eight times that, at
// least kLeastLossWindowMs (a round trip of a busy computer's scheduler, the
// resolution of the wait), at most the read time-out, so that a lost
// datagram costs a few round trips. A window too short costs another
// exchange, never an outcome: the confirmations tell a late answer from the
// one due.
constexpr std::uint32_t kLeastLossWindowMs = 2;
constexpr std::uint32_t kLossWindowGrowth = 8;
constexpr std::uint32_t kMostLossWindowFactor = 1u << 15;

// One more silence before a line: gap_us is the second longest of the last
// kGapSamples.
void note_gap(ChannelState& c, std::uint64_t gap_us) {
    c.gap_samples[c.gap_count++ % ChannelState::kGapSamples] =
        gap_us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(gap_us);
    std::uint32_t longest = 0;
    std::uint32_t second = 0;
    const std::uint32_t n = std::min<std::uint32_t>(c.gap_count, ChannelState::kGapSamples);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t g = c.gap_samples[i];
        if (g > longest) {
            second = longest;
            longest = g;
        } else if (g > second) {
            second = g;
        }
    }
    c.gap_us = n == 1 ? longest : second;
}

std::uint32_t answer_wait_ms() {
    const ChannelState& c = channel();
    if (c.answer_window_ms == 0 && !c.quick_answers) return c.read_timeout_ms;
    const std::uint64_t window =
        c.answer_window_ms != 0 ? std::uint64_t{c.answer_window_ms} * c.loss_window_factor : loss_window_ms();
    return window < c.read_timeout_ms ? static_cast<std::uint32_t>(window) : c.read_timeout_ms;
}

}  // namespace

std::uint32_t recent_high(std::uint32_t estimate, std::uint64_t sample, std::uint32_t down) {
    if (sample >= estimate) return sample > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sample);
    return estimate - static_cast<std::uint32_t>((estimate - sample) / down);
}

std::uint64_t loss_window_ms() {
    const ChannelState& c = channel();
    std::uint64_t window = (8ull * c.gap_us + 999) / 1000;
    if (window < kLeastLossWindowMs) window = kLeastLossWindowMs;
    return window * c.loss_window_factor;
}

// The lines of one answer leave the target back to back: twice the
// silence seen lately before an answer, at least kMinLineBehindMs (a
// simulated target is a process that may be preempted between two sends),
// at most kMostLineBehindMs.
constexpr std::uint32_t kMinLineBehindMs = 2;
constexpr std::uint32_t kMostLineBehindMs = 50;

std::uint32_t line_behind_window_ms() {
    const std::uint64_t window = (2ull * channel().gap_us + 999) / 1000;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(window, kMinLineBehindMs, kMostLineBehindMs));
}

int receive_datagram(void* buffer, int capacity, bool quiet) {
    ChannelState& c = channel();
    const std::uint32_t wait_ms = answer_wait_ms();
    const int n = receive_one(buffer, capacity, quiet, wait_ms);
    if (n == kTimedOut) {
        c.answer_overdue = true;
        // A loss window that ran out: the next is longer, so that a target
        // slower than any answer seen yet is reached within a few retries.
        if ((c.quick_answers || c.answer_window_ms != 0) && wait_ms < c.read_timeout_ms &&
            c.loss_window_factor < kMostLossWindowFactor) {
            c.loss_window_factor *= kLossWindowGrowth;
        }
    }
    if (n < 0) return 0;
    const std::uint64_t now = plat::now_us();
    const std::uint64_t gap = now > c.last_traffic_us ? now - c.last_traffic_us : 0;
    if (c.quick_answers) note_gap(c, gap);
    c.last_traffic_us = now;
    return n;
}

void flush_receive() { flush_receive_for(kFlushTimeoutMs); }

bool flush_receive_for(std::uint32_t window_ms) {
    log_line("Starting receive flush...");
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFlushBufferBytes]);
    if (!buffer) return true;
    ChannelState& c = channel();
    // An empty datagram, and one too long for the buffer, is dropped like any
    // other; only silence (or a socket that cannot be waited on) ends the
    // flush, or, when datagrams keep coming, one read time-out after the
    // window would have ended: a peer that never falls quiet cannot hold the
    // caller for ever.
    const std::uint64_t deadline = plat::now_ms() + window_ms + c.short_timeout_ms;
    int n = 0;
    bool quiet = false;
    for (;;) {
        const std::uint64_t now = plat::now_ms();
        if (now >= deadline) break;
        const std::uint64_t left = deadline - now;
        const std::uint32_t wait = left < window_ms ? static_cast<std::uint32_t>(left) : window_ms;
        n = receive_one(buffer.get(), kFlushBufferBytes, false, wait);
        if (n >= 0 || n == kReceiveFailed) continue;
        quiet = n == kTimedOut && wait == window_ms;
        if (n == kTimedOut && !quiet) continue;  // the deadline's own short wait: checked at the top
        break;
    }
    if (!quiet && n != kWaitFailed) log_line("Receive flush ended at the read time-out: datagrams kept arriving");
    // Quiet for a whole read time-out: nothing sent before can still come.
    if (quiet && window_ms >= c.short_timeout_ms) c.answer_overdue = false;
    log_line("End of receive flush");
    return quiet || n == kWaitFailed;
}

bool drain_receive() {
    ChannelState& c = channel();
    if (!usable()) return true;
    if (c.answer_overdue) {
        log_line("Waiting for late answers to an earlier command");
        const bool quiet = flush_receive_for(c.short_timeout_ms);
        c.answer_overdue = false;
        return quiet;
    }
    char buffer[kFlushBufferBytes];
    // Bounded: a peer that never stops sending cannot hold the command back for ever.
    for (int dropped = 0; dropped < kDrainLimit && plat::udp_wait_readable(c.socket, 0) == plat::WaitResult::readable;
         ++dropped) {
        std::uint32_t from = 0;
        const int n = plat::udp_receive_from(c.socket, buffer, sizeof buffer, &from);
        if (n < 0 || from != state().registration.address) {
            if (n < 0) log_line("Stale datagram dropped (too long or unreadable)");
            continue;
        }
        log_data(kLogReceived, buffer, static_cast<std::size_t>(n));
        log_line("Stale datagram dropped");
        // One datagram more than the exchanges before asked for: one of
        // their answers may have been another's.
        c.doubtful = true;
        ++c.stale_dropped;
    }
    return true;
}

bool take_doubt() {
    ChannelState& c = channel();
    const bool was = c.doubtful;
    c.doubtful = false;
    return was;
}

bool datagram_arrives_within(std::uint32_t ms) {
    return usable() && plat::udp_wait_readable(channel().socket, ms) == plat::WaitResult::readable;
}

void close_channel() {
    ChannelState& c = channel();
    if (c.socket != plat::no_socket) {
        plat::udp_close(c.socket);
        c.socket = plat::no_socket;
        c.peer = 0;
        c.bound_interface = 0;
    }
    if (c.socket_layer_started) {
        plat::socket_layer_stop();
        c.socket_layer_started = false;
    }
    c.open = false;
}

}  // namespace kv

namespace kv {
namespace {

void apply_timeouts(std::uint32_t short_ms, std::uint32_t long_ms) {
    ChannelState& c = state().channel;
    char line[80];
    c.short_timeout_ms = short_ms;
    std::snprintf(line, sizeof line, "Short timeouts set to %lu milliseconds", static_cast<unsigned long>(short_ms));
    log_line(line);
    put_short_timeout_in_force();
    c.long_timeout_ms = long_ms;
    std::snprintf(line, sizeof line, "Long timeouts set to %lu milliseconds", static_cast<unsigned long>(long_ms));
    log_line(line);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KV_API void KV_CALL _kv_set_timeouts(uint32_t short_seconds, uint32_t long_seconds) {
    const std::uint32_t short_ms = short_seconds * 1000u;
    const std::uint32_t long_ms = long_seconds * 1000u;
    apply_timeouts(short_ms < 4000 ? 4000 : short_ms, long_ms < 15000 ? 15000 : long_ms);
}

KV_API void KV_CALL _kv_set_default_timeouts(void) { apply_timeouts(4000, 60000); }

}  // extern "C"
