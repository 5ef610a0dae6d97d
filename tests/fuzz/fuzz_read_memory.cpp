// Fuzz target of read_memory. A sound simulated target (lpcsim, in-process)
// holds memory filled from the input and answers every command; the input
// then damages what travels, as a network and a busy target do: for each
// datagram the driver sends, at most one of
//   drop it before the target sees it, drop an answer, send an answer twice,
//   cut an answer short (with or without its CR LF), alter one character,
//   join two answers in one datagram, delay the answers (first in, first
//   out: one path), or slip in a datagram of arbitrary bytes, from another
//   address or from the target's.
// Delays stay below the 50 ms of silence that end a receive flush: the
// protocol carries no request number, so an answer that comes after the
// driver gave up on its exchange and flushed cannot be told from the answer
// to the next command, by any host.
// The reads are made as verify makes them: up to six attempts at a range,
// then the same for the range after it. Whatever the damage:
//   - no crash, no access outside the destination (exactly as long as asked);
//   - a status read_memory may return, and waits only for answers;
//   - when a read returns 1, every destination byte is one the target sent
//     for that address in a data line: a read never reports bytes that it
//     did not receive for the address it asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake/fake_platform.h"
#include "fuzz_driver.h"
#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "lpcsim.h"
#include "protocol/transfer.h"
#include "uu.h"

namespace {

using kvfuzz::Input;

constexpr std::uint32_t kTarget = kv::fake::ip(192, 168, 0, 100);
constexpr std::uint32_t kStranger = kv::fake::ip(192, 168, 0, 101);
constexpr std::uint32_t kDevice = 7012;  // 64 KB of flash, 8 KB of RAM: quick to build per input
constexpr std::uint32_t kRamBase = 0x40000000u;
constexpr std::uint32_t kUserRam = 0x40001000u;  // above the bootloader's own 4 KB
constexpr std::uint32_t kLineBytes = 45;
constexpr std::uint64_t kReadTimeoutMs = 4000;
// The pauses that may follow a datagram: after the remapping stub's write
// gives up on resends, after its go, and a flush's end.
constexpr std::uint64_t kPausesPerSendMs = 1000 + 100 + 50;
constexpr int kAttempts = 6;

[[noreturn]] void broken(const char* what, std::uint32_t address = 0) {
    std::fprintf(stderr, "read_memory invariant broken: %s (address 0x%08X)\n", what, static_cast<unsigned>(address));
    std::abort();
}

// What the target sent for each address of the ranges in its data lines,
// undamaged: the only bytes a successful read may report. Most addresses are
// sent one value; the vectors are sent twice as two (the boot block's and
// the flash's, around the remapping).
class Served {
public:
    void cover(std::uint32_t first, std::uint32_t count) {
        first_ = first;
        value_.assign(count, kNone);
        others_.clear();
    }
    void add(std::uint32_t address, std::uint8_t value) {
        if (address < first_ || address - first_ >= value_.size()) return;
        std::uint16_t& v = value_[address - first_];
        if (v == kNone) {
            v = value;
        } else if (v != value && !other(address, value)) {
            others_.emplace_back(address, value);
        }
    }
    bool has(std::uint32_t address, std::uint8_t value) const {
        if (address < first_ || address - first_ >= value_.size()) return false;
        return value_[address - first_] == value || other(address, value);
    }

private:
    static constexpr std::uint16_t kNone = 0x100;
    bool other(std::uint32_t address, std::uint8_t value) const {
        return std::find(others_.begin(), others_.end(), std::make_pair(address, value)) != others_.end();
    }
    std::uint32_t first_ = 0;
    std::vector<std::uint16_t> value_;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> others_;
};

struct World {
    lpcsim::Target* target = nullptr;
    Input* in = nullptr;
    bool damage = false;  // off while connecting
    Served served;
    std::uint32_t block_base = 0;   // address of the block the target is sending
    std::uint32_t block_left = 0;   // bytes the current "R" asked for, from block_base
    std::uint32_t block_bytes = 0;  // bytes in the block being sent
    std::uint64_t answers = 0;
    std::uint64_t last_due = 0;  // when the last answer queued arrives
    bool trace = false;          // KV_FUZZ_TRACE set: every exchange on standard error
};

World g;

std::string text_of(const std::string& datagram) {
    std::string t = datagram;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Records the data lines among the target's answers to `sent`.
void record(const std::string& sent, const std::vector<lpcsim::Reply>& replies) {
    const std::string command = text_of(sent);
    std::size_t first_line = 0;
    unsigned long address = 0;
    unsigned long count = 0;
    if (std::sscanf(command.c_str(), "R %lu %lu", &address, &count) == 2) {
        if (replies.empty() || text_of(replies[0].bytes) != "0") return;
        g.block_base = static_cast<std::uint32_t>(address);
        g.block_left = static_cast<std::uint32_t>(count);
        first_line = 1;
    } else if (command == "OK") {
        g.block_base += g.block_bytes;
        g.block_left -= std::min(g.block_left, g.block_bytes);
    } else if (command != "RESEND") {
        return;
    }
    g.block_bytes = std::min<std::uint32_t>(g.block_left, 20 * kLineBytes);
    std::uint32_t offset = 0;
    for (std::size_t i = first_line; i < replies.size() && offset < g.block_bytes; ++i) {
        std::uint8_t bytes[64];
        const std::size_t n = lpcsim::uu::decode_line(text_of(replies[i].bytes), bytes, sizeof bytes);
        for (std::size_t k = 0; k < n; ++k) g.served.add(g.block_base + offset + static_cast<std::uint32_t>(k), bytes[k]);
        offset += static_cast<std::uint32_t>(n);
    }
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string arbitrary(Input& in) {
    std::string s;
    for (int n = in.byte() % 100; n > 0 && !in.empty(); --n) s.push_back(static_cast<char>(in.byte()));
    return s;
}

void respond(const std::string& sent, std::vector<kv::fake::ScriptedReply>& out) {
    Input& in = *g.in;
    const int op = g.damage && !in.empty() ? in.byte() % 16 : 0;
    if (op == 6) return;  // lost on its way to the target

    std::vector<lpcsim::Reply> replies;
    g.target->receive(sent.data(), sent.size(), kv::fake::clock_ms(), replies);
    record(sent, replies);
    std::vector<kv::fake::ScriptedReply> r;
    for (const lpcsim::Reply& reply : replies) r.push_back({reply.bytes, reply.delay_ms});

    // The answer the damage falls on; every answer of the target ends in CR LF.
    const std::size_t j = op < 7 || r.empty() ? 0 : in.byte() % r.size();
    switch (op) {
        case 7:
            if (!r.empty()) r.erase(r.begin() + static_cast<long>(j));
            break;
        case 8:
            if (!r.empty()) r.insert(r.begin() + static_cast<long>(j), r[j]);
            break;
        case 9:  // cut short: the CR LF goes with the tail
            if (!r.empty()) r[j].bytes.resize(in.byte() % r[j].bytes.size());
            break;
        case 10: {  // characters lost from the middle, the CR LF kept
            if (r.empty()) break;
            std::string& b = r[j].bytes;
            const std::size_t text = b.size() >= 2 ? b.size() - 2 : 0;
            const std::size_t lose = text == 0 ? 0 : 1 + in.byte() % text;
            b.erase(text - lose, lose);
            break;
        }
        case 11:
            if (!r.empty()) r[j].bytes[in.byte() % r[j].bytes.size()] = static_cast<char>(in.byte());
            break;
        case 12:
            if (j + 1 < r.size()) {
                r[j].bytes += r[j + 1].bytes;
                r.erase(r.begin() + static_cast<long>(j) + 1);
            }
            break;
        case 13:
            kv::fake::inject(kStranger, arbitrary(in), r.empty() ? 0 : r[j].delay_ms);
            break;
        case 14: {  // from answer j on, later by up to 40 ms; the order is kept
            const std::uint32_t later = in.byte() % 41u;
            for (std::size_t k = j; k < r.size(); ++k) r[k].delay_ms += later;
            break;
        }
        case 15: {
            const std::uint32_t at = r.empty() ? 0 : r[j].delay_ms;
            r.insert(r.begin() + static_cast<long>(j), kv::fake::ScriptedReply{arbitrary(in), at});
            break;
        }
        default: break;
    }
    // One path, first in first out: a delayed answer holds back the ones
    // after it, as with the simulated target's own delays.
    const std::uint64_t now = kv::fake::clock_ms();
    for (auto& reply : r) {
        const std::uint64_t due = std::max(now + reply.delay_ms, g.last_due);
        g.last_due = due;
        reply.delay_ms = static_cast<std::uint32_t>(due - now);
    }
    if (g.trace) {
        std::fprintf(stderr, "sent %s  damage %d\n", printable(sent).c_str(), op);
        for (const auto& reply : r) std::fprintf(stderr, "   +%u ms %s\n", reply.delay_ms, printable(reply.bytes).c_str());
    }
    for (auto& reply : r) out.push_back(std::move(reply));
    g.answers += r.size();
}

// The memory around the ranges: random, all zero, all blank, or zero with a
// few random bytes (a sum of zero over most of a chunk is what a lenient
// checksum test lets through).
void fill(std::vector<std::uint8_t>& memory, std::uint32_t offset, std::uint32_t length, int kind, std::uint32_t seed) {
    std::uint32_t x = seed | 1u;
    for (std::uint32_t i = 0; i < length && offset + i < memory.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::uint8_t v = static_cast<std::uint8_t>(x >> 24);
        if (kind == 1) v = 0;
        if (kind == 2) v = 0xFF;
        if (kind == 3) v = (x & 0x3Fu) == 0 ? static_cast<std::uint8_t>(x >> 8) : 0;
        memory[offset + i] = v;
    }
}

// Reads start..end as verify does; checks what a success reports.
void read_range(std::uint32_t start, std::uint32_t end) {
    std::vector<std::uint8_t> destination(end - start + 1u);
    int status = 0;
    for (int attempt = 0; attempt < kAttempts && status != 1; ++attempt) {
        const std::uint64_t sends_before = kv::fake::sent().size();
        const std::uint64_t answers_before = g.answers;
        const std::uint64_t started = kv::fake::clock_ms();
        status = kv::read_memory(start, end, destination.data());
        const std::uint64_t took = kv::fake::clock_ms() - started;
        if (status != 1 && status != -2 && status != -18 && status != -21) broken("status", start);
        const std::uint64_t sends = kv::fake::sent().size() - sends_before;
        const std::uint64_t answers = g.answers - answers_before;
        if (took > (sends + 1) * (kReadTimeoutMs + kPausesPerSendMs) + answers * kReadTimeoutMs) {
            broken("waited longer than its exchanges allow", start);
        }
    }
    if (status != 1) return;
    for (std::uint32_t i = 0; i < destination.size(); ++i) {
        if (!g.served.has(start + i, destination[i])) broken("success with a byte the target never sent there", start + i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    std::uint32_t start = in.u32();
    const std::uint32_t count = 1 + in.u16() % 2000;
    const std::uint32_t seed = in.u32();

    kv::reset_state();
    kv::fake::reset();
    lpcsim::Config config;
    config.device_id = kDevice;
    lpcsim::Target target(config);
    g = World{};
    g.target = &target;
    g.in = &in;

    // Where: low flash (the vectors are remapped around the read), anywhere
    // in flash, or RAM above the bootloader's own; two ranges side by side
    // must fit.
    const int where = mode % 3;
    std::vector<std::uint8_t>& memory = where == 2 ? target.ram() : target.flash();
    const std::uint32_t base = where == 2 ? kRamBase : 0;
    const std::uint32_t low = where == 2 ? kUserRam - kRamBase : 0;
    const std::uint32_t room = static_cast<std::uint32_t>(memory.size()) - low;
    if (2 * count > room) return 0;
    start = where == 0 ? start % 64 : low + start % (room - 2 * count + 1);
    fill(memory, start & ~3u, 2 * count + 8, (mode >> 2) & 3, seed);
    start += base;
    g.served.cover(start, 2 * count);

    kv::fake::set_responder(kTarget, respond);
    // To see what an input does: KV_FUZZ_LOG=file runs it with the debug log
    // on, KV_FUZZ_TRACE=1 prints what the target answered and the damage.
    if (const char* log = std::getenv("KV_FUZZ_LOG")) _kv_select_debug_mode(1, log);
    g.trace = std::getenv("KV_FUZZ_TRACE") != nullptr;
    if (kvfuzz::connect(kDevice, kTarget)->status != 1) return 0;
    g.damage = true;
    const std::uint32_t end = start + count - 1;
    read_range(start, end);
    if ((mode & 0x10u) != 0) read_range(end + 1, end + count);
    kv::fake::reset();
    return 0;
}
