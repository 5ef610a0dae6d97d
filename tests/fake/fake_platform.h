// The test platform: a virtual clock (sleeps and read time-outs advance it,
// nothing really waits), datagrams delivered to in-process simulated targets,
// and switches that make each system call fail on demand. Processes, temporary
// files and deletion are the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

#if defined(KV_FAKE_HAS_TARGET)
#include "lpcsim.h"
#endif

namespace kv::fake {

struct Switches {
    bool socket_layer_fails = false;
    bool socket_create_fails = false;
    bool bind_fails = false;
    bool connect_fails = false;
    // Boards that another program on this computer holds (claim_target):
    // {interface index, address}, index 0 for every interface.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> claimed_elsewhere;
    // Interface indices that name no interface, and interfaces without an
    // IPv4 address (interface_info); a bind to an interface that fails.
    std::vector<std::uint32_t> unknown_interfaces;
    std::vector<std::uint32_t> interfaces_without_ipv4;
    bool interface_bind_fails = false;
    int sends_before_failure = -1;   // -1: sends never fail
    std::vector<int> failing_sends;  // send attempts that fail, counted from 0 since clear_sent()
    std::string failing_prefix;      // sends of datagrams that begin with this fail
    bool send_short = false;         // sends report one byte less than asked
    bool wait_error = false;
    bool wait_not_readable = false;
    bool library_missing = false;
    bool init_missing = false;
    bool query_missing = false;
    bool init_returns_zero = false;
    plat::RunResult command_result = plat::RunResult::ended;
    std::uint32_t command_exit_code = 0;
    std::uint32_t command_duration_ms = 10;
    bool os_version_fails = false;
};

struct SentDatagram {
    std::uint64_t at = 0;
    std::uint32_t to = 0;
    std::uint16_t port = 0;
    std::string bytes;
    std::uint64_t at_us = 0;  // the same in microseconds
};

// Fresh platform: clock 0, no targets, no queued datagrams, default switches,
// empty records.
void reset();

std::uint64_t clock_ms();
void advance(std::uint64_t ms);
Switches& switches();

// Every datagram the driver sent, in order.
const std::vector<SentDatagram>& sent();
// The same as text lines, CR LF removed (the abort byte shows as "\x1b").
std::vector<std::string> sent_lines();
// Also restarts the count of send attempts that failing_sends refers to.
void clear_sent();

// The peer the socket is connected to (udp_connect), 0 for none.
std::uint32_t connected_peer();
// The board this process holds a claim on (claim_target): its address (0
// for none) and its interface.
std::uint32_t claimed_target();
std::uint32_t claimed_interface();
// The interface the socket was last bound to (udp_bind_interface), 0 for none.
std::uint32_t bound_interface();

// Every system command run (neighbour table), in order.
const std::vector<std::string>& commands();

// A datagram that arrives from `from` (port 41825) delay_ms from now.
void inject(std::uint32_t from, const std::string& bytes, std::uint32_t delay_ms = 0);

// A scripted peer at an address: called with each datagram sent to it; what it
// appends is delivered. Only for answers no sound target would give.
struct ScriptedReply {
    std::string bytes;
    std::uint32_t delay_ms = 0;
};
using Responder = std::function<void(const std::string& sent, std::vector<ScriptedReply>& replies)>;
void set_responder(std::uint32_t address, Responder responder);

// Called with every datagram the driver sends, before it is delivered; a test
// may switch the target's faults on at a chosen point of an exchange.
void set_observer(std::function<void(const std::string& sent)> observer);
// Called with the simulated target's answers to each datagram, in order,
// before they are on their way: the link may lose, repeat, alter or delay them.
using Link = std::function<void(const std::string& sent, std::vector<ScriptedReply>& answers)>;
void set_link(Link link);

#if defined(KV_FAKE_HAS_TARGET)
// A simulated target at an address; replaces any there before.
lpcsim::Target& add_target(std::uint32_t address, const lpcsim::Config& config = {});
lpcsim::Target* target_at(std::uint32_t address);
#endif

// Counters for release checks.
struct Counters {
    int socket_layer_starts = 0;
    int socket_layer_stops = 0;
    int sockets_opened = 0;
    int sockets_closed = 0;
    int library_loads = 0;
    int library_frees = 0;
    int init_calls = 0;
};
const Counters& counters();

// The sequence of platform events that the unload order test reads
// ("close", "stop", "command:...", "free").
const std::vector<std::string>& events();

inline constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

}  // namespace kv::fake
