#include "fake/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace kv::real {
using plat::RunResult;
RunResult run_program(const char* program, const char* argument, std::uint32_t timeout_ms,
                      std::uint32_t* exit_code);
std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity,
                           const plat::CaptureBound& bound, plat::CaptureEnd* end);
bool temp_directory(char* buffer, std::size_t capacity);
bool temp_file_name(const char* directory, const char* prefix, char* buffer, std::size_t capacity);
bool delete_file(const char* path);
std::FILE* open_file(const char* path, const char* mode);
void file_error_text(char* buffer, std::size_t capacity);
}  // namespace kv::real

namespace kv::fake {
namespace {

constexpr int kEmsgsize = 90;
constexpr plat::Socket kFakeSocket = 7;

struct Pending {
    std::uint64_t at;
    std::uint64_t order;
    std::uint32_t from;
    std::string bytes;
};

struct World {
    std::uint64_t clock = 0;
    std::uint64_t clock_us_part = 0;  // microseconds past clock, from sleep_us
    std::uint64_t order = 0;
    Switches switches;
    Counters counters;
    std::vector<SentDatagram> sent;
    std::vector<std::string> commands;
    std::vector<std::string> events;
    std::vector<Pending> pending;
    std::map<std::uint32_t, Responder> responders;
    std::function<void(const std::string&)> observer;
    fake::Link link;
#if defined(KV_FAKE_HAS_TARGET)
    std::map<std::uint32_t, std::unique_ptr<lpcsim::Target>> targets;
#endif
    std::uint32_t peer = 0;
    std::uint32_t bound_interface = 0;
    std::uint32_t claim = 0;
    std::uint32_t claim_interface = 0;
    int sends = 0;
    int send_attempts = 0;
    int last_error = 0;
};

World& world() {
    static World w;
    return w;
}

void queue(std::uint32_t from, std::string bytes, std::uint32_t delay_ms) {
    World& w = world();
    w.pending.push_back(Pending{w.clock + delay_ms, w.order++, from, std::move(bytes)});
}

// The earliest datagram due, by arrival time and then by order of sending.
std::vector<Pending>::iterator earliest() {
    World& w = world();
    return std::min_element(w.pending.begin(), w.pending.end(), [](const Pending& a, const Pending& b) {
        return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
}

#if defined(KV_FAKE_HAS_TARGET)
// The virtual clock counts milliseconds: a late copy's microseconds round up.
std::uint32_t delay_of(const lpcsim::Reply& reply) { return reply.delay_ms + (reply.extra_us + 999u) / 1000u; }
#endif

int KV_SYSCALL fake_init(std::uint32_t, void**, void*) {
    ++world().counters.init_calls;
    return world().switches.init_returns_zero ? 0 : 1;
}
int KV_SYSCALL fake_query(int, void*, void*, void*) { return 0; }
char g_agent;

}  // namespace

void reset() { world() = World{}; }
std::uint64_t clock_ms() { return world().clock; }
void advance(std::uint64_t ms) { world().clock += ms; }
Switches& switches() { return world().switches; }
const std::vector<SentDatagram>& sent() { return world().sent; }
void clear_sent() {
    world().sent.clear();
    world().send_attempts = 0;
}
const std::vector<std::string>& commands() { return world().commands; }
std::uint32_t connected_peer() { return world().peer; }
std::uint32_t claimed_target() { return world().claim; }
std::uint32_t claimed_interface() { return world().claim_interface; }
std::uint32_t bound_interface() { return world().bound_interface; }
const Counters& counters() { return world().counters; }
const std::vector<std::string>& events() { return world().events; }

std::vector<std::string> sent_lines() {
    std::vector<std::string> lines;
    for (const SentDatagram& d : world().sent) {
        std::string s = d.bytes;
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) s.resize(s.size() - 2);
        lines.push_back(s);
    }
    return lines;
}

void inject(std::uint32_t from, const std::string& bytes, std::uint32_t delay_ms) {
    queue(from, bytes, delay_ms);
}

void set_link(Link link) { world().link = std::move(link); }

void set_observer(std::function<void(const std::string& sent)> observer) {
    world().observer = std::move(observer);
}

void set_responder(std::uint32_t address, Responder responder) {
    world().responders[address] = std::move(responder);
}

#if defined(KV_FAKE_HAS_TARGET)
lpcsim::Target& add_target(std::uint32_t address, const lpcsim::Config& config) {
    auto& slot = world().targets[address];
    slot = std::make_unique<lpcsim::Target>(config);
    return *slot;
}

lpcsim::Target* target_at(std::uint32_t address) {
    auto it = world().targets.find(address);
    return it == world().targets.end() ? nullptr : it->second.get();
}
#endif

}  // namespace kv::fake

namespace kv::plat {

using fake::world;

bool socket_layer_start() {
    ++world().counters.socket_layer_starts;
    return !world().switches.socket_layer_fails;
}
void socket_layer_stop() {
    ++world().counters.socket_layer_stops;
    world().events.push_back("stop");
}

Socket udp_open() {
    if (world().switches.socket_create_fails) return no_socket;
    ++world().counters.sockets_opened;
    return fake::kFakeSocket;
}

bool udp_bind_any(Socket, std::uint16_t) { return !world().switches.bind_fails; }

// Every index names an interface "eth<index>" with the address 10.0.<index>.1
// (interface 1 is the loopback, 127.0.0.1), unless the switches say otherwise.
bool interface_info(std::uint32_t index, InterfaceInfo* out) {
    const auto& s = world().switches;
    *out = InterfaceInfo{};
    if (index == 0 || std::find(s.unknown_interfaces.begin(), s.unknown_interfaces.end(), index) != s.unknown_interfaces.end()) {
        return false;
    }
    std::snprintf(out->name, sizeof out->name, index == 1 ? "lo" : "eth%u", static_cast<unsigned>(index));
    const auto& bare = s.interfaces_without_ipv4;
    if (std::find(bare.begin(), bare.end(), index) == bare.end()) {
        out->ipv4 = index == 1 ? fake::ip(127, 0, 0, 1) : fake::ip(10, 0, static_cast<int>(index & 0xFFu), 1);
    }
    return true;
}

BindResult udp_bind_interface(Socket, std::uint32_t interface_index, std::uint32_t, std::uint16_t) {
    auto& w = world();
    if (w.switches.interface_bind_fails) {
        w.last_error = 19;  // as ENODEV
        return BindResult::interface_refused;
    }
    w.bound_interface = interface_index;
    return w.switches.bind_fails ? BindResult::port_refused : BindResult::bound;
}

// Recorded, not enforced: datagrams from other addresses still arrive, so that
// the driver's own source check stays in view of the tests.
bool udp_connect(Socket, std::uint32_t address, std::uint16_t) {
    auto& w = world();
    w.events.push_back("connect");
    w.peer = w.switches.connect_fails ? 0 : address;
    return !w.switches.connect_fails;
}

int udp_send_to(Socket, std::uint32_t address, std::uint16_t port, const void* data, int count) {
    auto& w = world();
    const int attempt = w.send_attempts++;
    const auto& failing = w.switches.failing_sends;
    if ((w.switches.sends_before_failure >= 0 && w.sends >= w.switches.sends_before_failure) ||
        std::find(failing.begin(), failing.end(), attempt) != failing.end() ||
        (!w.switches.failing_prefix.empty() &&
         std::string(static_cast<const char*>(data), static_cast<std::size_t>(count)).rfind(w.switches.failing_prefix, 0) == 0)) {
        w.last_error = 10051;
        return -1;
    }
    ++w.sends;
    std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(count));
    w.sent.push_back(fake::SentDatagram{w.clock, address, port, bytes, w.clock * 1000u + w.clock_us_part});
    if (w.observer) w.observer(bytes);
    if (auto r = w.responders.find(address); r != w.responders.end()) {
        std::vector<fake::ScriptedReply> replies;
        r->second(bytes, replies);
        for (auto& reply : replies) fake::queue(address, std::move(reply.bytes), reply.delay_ms);
    }
#if defined(KV_FAKE_HAS_TARGET)
    else if (auto t = w.targets.find(address); t != w.targets.end()) {
        std::vector<lpcsim::Reply> replies;
        t->second->receive(bytes.data(), bytes.size(), w.clock, replies);
        if (w.link) {
            std::vector<fake::ScriptedReply> answers;
            for (const auto& reply : replies) {
                if (!reply.stray) answers.push_back(fake::ScriptedReply{reply.bytes, fake::delay_of(reply)});
            }
            w.link(bytes, answers);
            replies.clear();
            for (auto& answer : answers) replies.push_back(lpcsim::Reply{std::move(answer.bytes), answer.delay_ms, false, 0});
        }
        for (auto& reply : replies) {
            fake::queue(reply.stray ? address + 1 : address, std::move(reply.bytes), fake::delay_of(reply));
        }
    }
#endif
    return w.switches.send_short ? count - 1 : count;
}

WaitResult udp_wait_readable(Socket, std::uint32_t timeout_ms) {
    auto& w = world();
    if (w.switches.wait_error) {
        w.last_error = 10038;
        return WaitResult::error;
    }
    if (w.switches.wait_not_readable) return WaitResult::not_readable;
    auto it = fake::earliest();
    if (it != w.pending.end() && it->at <= w.clock + timeout_ms) {
        w.clock = std::max(w.clock, it->at);
        return WaitResult::readable;
    }
    w.clock += timeout_ms;
    return WaitResult::timed_out;
}

int udp_receive_from(Socket, void* buffer, int capacity, std::uint32_t* from_address) {
    auto& w = world();
    auto it = fake::earliest();
    if (it == w.pending.end() || it->at > w.clock) {
        w.last_error = 10035;
        return -1;
    }
    const fake::Pending d = *it;
    w.pending.erase(it);
    if (d.bytes.size() > static_cast<std::size_t>(capacity)) {
        w.last_error = fake::kEmsgsize;
        return -1;
    }
    std::memcpy(buffer, d.bytes.data(), d.bytes.size());
    if (from_address != nullptr) *from_address = d.from;
    return static_cast<int>(d.bytes.size());
}

int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    if (udp_wait_readable(s, 0) != WaitResult::readable) return kNothingQueued;
    return udp_receive_from(s, buffer, capacity, from_address);
}

void udp_close(Socket) {
    ++world().counters.sockets_closed;
    world().events.push_back("close");
}

int last_socket_error() { return world().last_error; }

void sleep_ms(std::uint32_t ms) { world().clock += ms; }
void sleep_us(std::uint32_t us) {
    auto& w = world();
    w.clock_us_part += us;
    w.clock += w.clock_us_part / 1000u;
    w.clock_us_part %= 1000u;
}
std::uint64_t now_ms() { return world().clock; }
std::uint64_t now_us() { return world().clock * 1000u + world().clock_us_part; }
void pause_until_us(std::uint64_t deadline_us) {
    const std::uint64_t now = now_us();
    if (deadline_us > now) sleep_us(static_cast<std::uint32_t>(deadline_us - now));
}

RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms, std::uint32_t* exit_code) {
    auto& w = world();
    w.commands.emplace_back(command_line);
    w.events.push_back(std::string("command:") + command_line);
    w.clock += std::min(w.switches.command_duration_ms, timeout_ms);
    if (w.switches.command_duration_ms > timeout_ms) return RunResult::timed_out;
    *exit_code = w.switches.command_exit_code;
    return w.switches.command_result;
}

bool start_system_command(const char* command_line) {
    auto& w = world();
    w.commands.emplace_back(command_line);
    w.events.push_back(std::string("start:") + command_line);
    return w.switches.command_result != RunResult::start_failed;
}

RunResult run_program(const char* program, const char* argument, std::uint32_t timeout_ms,
                      std::uint32_t* exit_code) {
    return real::run_program(program, argument, timeout_ms, exit_code);
}

std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity, const CaptureBound& bound,
                           CaptureEnd* end) {
    return real::capture_output(command_line, buffer, capacity, bound, end);
}

bool temp_directory(char* buffer, std::size_t capacity) { return real::temp_directory(buffer, capacity); }
bool temp_file_name(const char* directory, const char* prefix, char* buffer, std::size_t capacity) {
    return real::temp_file_name(directory, prefix, buffer, capacity);
}
bool delete_file(const char* path) { return real::delete_file(path); }
std::FILE* open_file(const char* path, const char* mode) { return real::open_file(path, mode); }
void file_error_text(char* buffer, std::size_t capacity) { real::file_error_text(buffer, capacity); }

ClaimResult claim_target(std::uint32_t interface_index, std::uint32_t address) {
    auto& w = world();
    if (w.claim == address && w.claim_interface == interface_index) return ClaimResult::claimed;
    w.claim = 0;
    w.claim_interface = 0;
    for (const auto& [index, held] : w.switches.claimed_elsewhere) {
        if (held == address && (index == 0 || index == interface_index)) return ClaimResult::held_elsewhere;
    }
    w.claim = address;
    w.claim_interface = interface_index;
    return ClaimResult::claimed;
}
void release_target_claim(std::uint32_t interface_index, std::uint32_t address) {
    auto& w = world();
    if (w.claim == address && w.claim_interface == interface_index) {
        w.claim = 0;
        w.claim_interface = 0;
    }
}

bool os_version(OsVersion* out) {
    if (world().switches.os_version_fails) return false;
    *out = OsVersion{};
    out->major = 5;
    out->minor = 1;
    out->build = 2600;
    std::strcpy(out->service_pack, "Service Pack 3");
    return true;
}

bool interface_name(std::uint32_t index, char* buffer, std::size_t capacity) {
    std::snprintf(buffer, capacity, "eth%u", static_cast<unsigned>(index));
    return true;
}

// Interface 1 is the loopback, as on Linux.
bool interface_is_loopback(std::uint32_t index) { return index == 1; }

Library load_library(const char* name) {
    auto& w = world();
    if (w.switches.library_missing || std::strcmp(name, "inetmib1.dll") != 0) return nullptr;
    ++w.counters.library_loads;
    return &fake::g_agent;
}

void* find_symbol(Library, const char* name) {
    auto& s = world().switches;
    if (std::strcmp(name, "SnmpExtensionInit") == 0 && !s.init_missing) {
        return reinterpret_cast<void*>(&fake::fake_init);
    }
    if (std::strcmp(name, "SnmpExtensionQuery") == 0 && !s.query_missing) {
        return reinterpret_cast<void*>(&fake::fake_query);
    }
    return nullptr;
}

void free_library(Library) {
    ++world().counters.library_frees;
    world().events.push_back("free");
}

}  // namespace kv::plat
