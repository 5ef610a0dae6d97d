// The bootloader model: command line handling, memories, flash rules and the
// fault switches applied to what it sends.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "catalogue.h"
#include "lpcsim.h"
#include "rng.h"
#include "uu.h"

namespace lpcsim {
namespace {

constexpr std::uint32_t kRamBase = 0x40000000u;
constexpr std::uint32_t kBootRamSize = 0x1000u;      // the bootloader's own working RAM
constexpr std::uint32_t kWindowFirst = 0x40000120u;  // RAM that "W" may never touch ...
constexpr std::uint32_t kWindowEnd = 0x40000200u;    // ... up to here (exclusive)
constexpr std::uint32_t kWorkArea = 0x40001000u;     // where the vector-mapping stub runs
constexpr std::uint32_t kBootBlock = 0x7FFFE000u;    // the boot block, at the top of the map
constexpr std::uint32_t kBootBlockSize = 0x2000u;
constexpr std::uint32_t kVectorBytes = 64;           // what the memory mapping switches
constexpr std::uint32_t kCrpWord = 0x1FC;
constexpr std::uint32_t kPage = 256;                 // programmed as one
constexpr std::size_t kLinesPerBlock = 20;           // a checksum after this many UU lines
constexpr std::uint32_t kEraseMs = 400;              // per erase command, its sectors together
constexpr std::uint32_t kProgramMsPerPage = 1;
constexpr char kAbort = 0x1B;

enum Code : int {
    kSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kCrpEnabled = 19,
};

// The mapping stub's words; the second is MOV r1, #value.
constexpr std::array<std::uint32_t, 6> kStub = {0xE59F000Cu, 0xE3A01000u, 0xE5801000u,
                                                0xE181E00Eu, 0xE12FFF1Eu, 0xE01FC040u};

enum class Sync { none, awaiting_word, awaiting_frequency, done };
enum class Mode { command, write_data, read_answer };
enum class Region { none, flash, ram, boot_block };

struct Out {
    std::string text;
    bool uu = false;          // a data line, which the corruption fault may alter
    std::uint32_t at_ms = 0;  // when it is ready, after the datagram came in
};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool decimal(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

std::uint32_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

int crp_level_of(std::uint32_t word) {
    switch (word) {
        case 0x12345678u: return 1;
        case 0x87654321u: return 2;
        case 0x43218765u: return 3;
        default: return 0;
    }
}

std::vector<std::uint8_t> make_boot_block() {
    std::vector<std::uint8_t> rom(kBootBlockSize);
    Rng fill(0x6B6F6F74ull);
    for (std::uint32_t i = 0; i < kBootBlockSize; i += 4) {
        std::uint32_t w;
        if (i < 32) {
            w = 0xE59FF018u;  // LDR pc, [pc, #24]: each vector jumps through the table after it
        } else if (i < kVectorBytes) {
            w = kBootBlock + 0x40u + (i - 32) * 8;
        } else {
            w = static_cast<std::uint32_t>(fill.next());
        }
        for (int k = 0; k < 4; ++k) rom[i + static_cast<std::uint32_t>(k)] = static_cast<std::uint8_t>(w >> (8 * k));
    }
    return rom;
}

}  // namespace

std::uint32_t draw_delay_us(const Faults::Delays& delays, Rng& rng) {
    if (!delays.list_us.empty()) {
        return delays.list_us[rng.upto(static_cast<std::uint32_t>(delays.list_us.size() - 1))];
    }
    if (delays.to_us <= delays.from_us) return delays.from_us;
    return delays.from_us + rng.upto(delays.to_us - delays.from_us);
}

struct Target::Impl {
    explicit Impl(const Config& c) : config(c), rng(c.seed) {
        if (!find_part(config.device_id, part)) find_part(7003, part);
        part_text = config.part_id.empty() ? std::to_string(part.part_id) : config.part_id;
        const std::size_t space = config.unlock.find(' ');
        unlock_word = config.unlock.substr(0, space);
        unlock_code = space == std::string::npos ? std::string() : config.unlock.substr(space + 1);
        flash.assign(part.flash_size, 0xFF);
        ram.assign(part.ram_size, 0x00);
        boot_block = make_boot_block();
        prepared.assign(part.sectors.size(), false);
        page_programmed.assign((part.flash_size + kPage - 1) / kPage, false);
        reset();
    }

    // --- state -------------------------------------------------------------

    Config config;
    Part part;
    std::string part_text;
    std::string unlock_word;
    std::string unlock_code;
    Rng rng;
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> boot_block;
    std::vector<bool> prepared;
    std::vector<bool> page_programmed;

    Sync sync = Sync::none;
    Mode mode = Mode::command;
    bool locked = true;
    bool echo = true;
    int mapping = 0;
    int crp = 0;
    bool running = false;
    std::uint64_t started_firmware_at = 0;

    // The transfer in progress ("W" data or "R" answer).
    struct Transfer {
        std::uint32_t address = 0;
        std::uint32_t total = 0;
        std::uint32_t done = 0;             // bytes confirmed by a checksum
        std::vector<std::uint8_t> block;    // "W": bytes since the last checksum
        std::size_t lines = 0;              // "W": lines since the last checksum
        std::uint32_t block_count = 0;      // "R": bytes of the block last sent
    } transfer;

    std::vector<std::string> lines;
    Stats stats;
    void (*flash_changed)(void*) = nullptr;
    void* flash_changed_context = nullptr;

    // Per datagram.
    std::uint64_t now = 0;
    std::uint32_t work_ms = 0;
    std::vector<Out> out;
    std::uint64_t last_due = 0;  // replies leave in order, never before this
    std::optional<Reply> held_out;       // reorder: the reply held back
    std::optional<std::string> held_in;  // reorder_in: the datagram held back

    // Faults over time.
    std::vector<std::string> fault_notes;
    std::uint64_t down_until = 0;        // after a reset: nothing handled before this
    struct Window {
        std::uint64_t from;
        std::uint64_t until;
    };
    std::vector<Window> outages;         // the outages begun, each [from, until)
    std::uint32_t burst_left = 0;        // datagrams still to lose of a burst

    void reset() {
        sync = Sync::none;
        mode = Mode::command;
        transfer = Transfer{};
        locked = true;
        echo = true;
        mapping = 0;
        running = false;
        std::fill(prepared.begin(), prepared.end(), false);
        for (std::uint32_t i = 0; i < kBootRamSize && i < ram.size(); ++i) {
            const auto v = static_cast<std::uint8_t>(i * 151u + 0x3Bu);
            ram[i] = v == 0 ? 0x5A : v;
        }
        crp = config.crp >= 0 ? config.crp : crp_level_of(word_at(&flash[kCrpWord]));
    }

    // --- memory ------------------------------------------------------------

    std::uint64_t ram_end() const { return std::uint64_t{kRamBase} + ram.size(); }

    bool in_ram(std::uint32_t address, std::uint32_t count) const {
        return address >= kRamBase && std::uint64_t{address} + count <= ram_end();
    }

    Region region_of(std::uint32_t address, std::uint32_t count) const {
        const std::uint64_t end = std::uint64_t{address} + count;
        if (end <= flash.size()) return Region::flash;
        if (in_ram(address, count)) return Region::ram;
        if (address >= kBootBlock && end <= std::uint64_t{kBootBlock} + kBootBlockSize) return Region::boot_block;
        return Region::none;
    }

    // A byte as a read sees it: the memory mapping decides what the first 64
    // bytes of the map show. The address must lie in a region.
    std::uint8_t view(std::uint32_t address) const {
        if (address < flash.size()) {
            if (address < kVectorBytes && mapping == 0) return boot_block[address];
            if (address < kVectorBytes && mapping == 2) return ram[address];
            return flash[address];
        }
        if (address >= kRamBase && address < ram_end()) return ram[address - kRamBase];
        return boot_block[address - kBootBlock];
    }

    std::uint32_t view_word(std::uint32_t address) const {
        const std::uint8_t b[4] = {view(address), view(address + 1), view(address + 2), view(address + 3)};
        return word_at(b);
    }

    int sector_of(std::uint32_t address) const {
        for (std::size_t i = 0; i < part.sectors.size(); ++i) {
            if (address >= part.sectors[i].first && address <= part.sectors[i].second) return static_cast<int>(i);
        }
        return -1;
    }

    void notify_flash_changed() {
        if (flash_changed != nullptr) flash_changed(flash_changed_context);
    }

    // --- faults ------------------------------------------------------------

    // A fault injected: counted and noted.
    void injected(std::string note) {
        ++stats.faults_injected;
        fault_notes.push_back(std::move(note));
    }

    bool in_outage(std::uint64_t at) const {
        return std::any_of(outages.begin(), outages.end(), [at](const Window& w) { return at >= w.from && at < w.until; });
    }

    // Whether this datagram, either way, is lost to a burst.
    bool burst_takes() {
        if (burst_left > 0) {
            --burst_left;
            return true;
        }
        const Faults& f = config.faults;
        if (f.burst_length == 0 || !rng.chance(f.burst)) return false;
        burst_left = f.burst_length - 1;
        return true;
    }

    // An outage begins as soon as its datagram has come in: the answer to it
    // is the first thing lost.
    void begin_outages() {
        for (const Faults::Outage& o : config.faults.outages) {
            if (o.after != stats.datagrams_in) continue;
            outages.push_back(Window{now, now + o.ms});
            injected("outage: nothing passes for " + std::to_string(o.ms) + " ms");
        }
    }

    // A reset comes once its datagram has been handled and answered.
    void begin_resets() {
        for (const Faults::Reset& r : config.faults.resets) {
            if (r.after != stats.datagrams_in) continue;
            std::fill(ram.begin(), ram.end(), std::uint8_t{0});
            held_out.reset();
            held_in.reset();
            reset();
            down_until = now + r.down_ms;
            ++stats.resets;
            injected("reset-at: down for " + std::to_string(r.down_ms) + " ms");
        }
    }

    // --- replies -----------------------------------------------------------

    void say(std::string text, bool uu = false) { out.push_back(Out{std::move(text), uu, work_ms}); }
    void answer(int code) { say(std::to_string(code)); }

    // Alters one character of a UU line so that a data bit changes: the top
    // bit of a six-bit value that carries a real data bit.
    void corrupt(std::string& line) {
        const std::size_t count = uu::announced_count(line);
        const std::size_t carrying = (count * 8 + 5) / 6;
        if (count == 0 || line.size() < 1 + carrying) return;
        const std::size_t pos = 1 + rng.upto(static_cast<std::uint32_t>(carrying - 1));
        const unsigned value = ((static_cast<unsigned char>(line[pos]) - 0x20u) & 0x3Fu) ^ 0x20u;
        line[pos] = value == 0 ? '`' : static_cast<char>(0x20 + value);
        injected("corrupt: character " + std::to_string(pos) + " of a data line altered");
    }

    // Sends a datagram of an answer: at_ms into the handling of the datagram
    // that caused it, after the fixed delay (replies keep their order) and
    // the answer's scatter (which does not).
    void send(std::string bytes, std::uint32_t at_ms, std::uint32_t delay, std::uint32_t scatter, bool stray,
              std::vector<Reply>& replies) {
        const Faults& f = config.faults;
        const std::uint64_t due = std::max(now + at_ms + delay, last_due);
        last_due = due;
        if (!stray && (f.delay_ms != 0 || f.jitter_ms != 0)) injected("delay: " + std::to_string(due - now) + " ms");
        if (!stray && scatter != 0) injected("jitter: " + std::to_string(scatter) + " ms more");
        Reply r{std::move(bytes), static_cast<std::uint32_t>(due - now + scatter), stray};
        if (stray) {
            put(std::move(r), replies);
            return;
        }
        if (held_out.has_value()) {
            // The datagram held back goes right behind this one.
            Reply held = std::move(*held_out);
            held_out.reset();
            held.delay_ms = r.delay_ms;
            held.extra_us = 0;
            late_copy(r, replies);
            put(std::move(r), replies);
            put(std::move(held), replies);
            return;
        }
        if (rng.chance(f.reorder)) {
            injected("reorder: held back until the next has gone");
            held_out = std::move(r);
            return;
        }
        late_copy(r, replies);
        put(std::move(r), replies);
    }

    // A copy of r sent later, out of the order of the replies.
    void late_copy(const Reply& r, std::vector<Reply>& replies) {
        const Faults& f = config.faults;
        if (!rng.chance(f.late_duplicate)) return;
        Reply copy = r;
        copy.extra_us = draw_delay_us(f.late_delays, rng);
        injected("late-duplicate: a copy " + std::to_string(copy.extra_us) + " us later");
        put(std::move(copy), replies);
    }

    // A datagram on its way, unless an outage takes it.
    void put(Reply r, std::vector<Reply>& replies) {
        if (in_outage(now + r.delay_ms + r.extra_us / 1000u)) {
            fault_notes.emplace_back("outage: lost on the way out");
            return;
        }
        ++stats.datagrams_out;
        replies.push_back(std::move(r));
    }

    void emit(std::vector<Reply>& replies) {
        Faults& f = config.faults;
        for (Out& o : out) {
            if (o.uu && rng.chance(f.corrupt)) corrupt(o.text);
        }
        // One delay for the whole answer: jitter that reordered its lines
        // would make a target no bootloader is.
        const std::uint32_t delay = f.delay_ms + rng.upto(f.jitter_ms);
        const std::uint32_t scatter = rng.upto(f.scatter_ms);
        bool first = true;
        for (std::size_t i = 0; i < out.size();) {
            std::string bytes = out[i].text + "\r\n";
            std::uint32_t at = out[i].at_ms;
            ++i;
            if (f.split && i < out.size()) {
                bytes += out[i].text + "\r\n";
                at = out[i].at_ms;
                ++i;
                injected("split: two lines in one datagram");
            }
            if (first && f.stray) {
                // A wrong answer from a neighbour, just before the real one.
                send("1\r\n", at, delay, 0, true, replies);
                injected("stray: a wrong answer from another address");
            }
            first = false;
            if (burst_takes()) {
                injected("burst: lost on the way out");
                continue;
            }
            if (rng.chance(f.drop)) {
                injected("drop: lost on the way out");
                continue;
            }
            const bool twice = rng.chance(f.duplicate);
            if (twice) {
                send(bytes, at, delay, scatter, false, replies);
                injected("duplicate: sent twice");
            }
            send(std::move(bytes), at, delay, scatter, false, replies);
        }
    }

    // --- input -------------------------------------------------------------

    void receive(const std::uint8_t* data, std::size_t count, std::uint64_t now_ms, std::vector<Reply>& replies) {
        Faults& f = config.faults;
        if (!held_in.has_value() && rng.chance(f.reorder_in)) {
            // Held back: handled once the next datagram has been.
            injected("reorder-in: held back until the next has been handled");
            held_in = std::string(reinterpret_cast<const char*>(data), count);
            return;
        }
        take(data, count, now_ms, replies);
        if (rng.chance(f.duplicate_in)) {
            injected("duplicate-in: handled twice");
            take(data, count, now_ms, replies);
        }
        if (held_in.has_value()) {
            const std::string held = std::move(*held_in);
            held_in.reset();
            take(reinterpret_cast<const std::uint8_t*>(held.data()), held.size(), now_ms, replies);
        }
    }

    void take(const std::uint8_t* data, std::size_t count, std::uint64_t now_ms, std::vector<Reply>& replies) {
        now = now_ms;
        work_ms = 0;
        ++stats.datagrams_in;
        const bool link_down = in_outage(now);
        begin_outages();
        handle_datagram(data, count, link_down, replies);
        begin_resets();
    }

    void handle_datagram(const std::uint8_t* data, std::size_t count, bool link_down, std::vector<Reply>& replies) {
        Faults& f = config.faults;
        if (f.silent_after >= 0 && stats.datagrams_in > static_cast<std::uint64_t>(f.silent_after)) {
            injected("silent-after: not answered");
            return;
        }
        if (now < down_until) {
            fault_notes.emplace_back("reset-at: lost, the target is down");
            return;
        }
        if (link_down) {
            fault_notes.emplace_back("outage: lost on the way in");
            return;
        }
        if (burst_takes()) {
            injected("burst: lost on the way in");
            return;
        }
        if (running) {
            if (config.reset_after_ms == 0 || now < started_firmware_at + config.reset_after_ms) return;
            reset();
        }
        if (rng.chance(f.drop)) {
            injected("drop: lost on the way in");
            return;
        }
        out.clear();
        std::string line;
        bool after_cr = false;
        for (std::size_t i = 0; i < count && !running; ++i) {
            const char c = static_cast<char>(data[i]);
            if (c == kAbort) {
                lines.emplace_back(1, kAbort);
                abort_transfer();
                line.clear();
            } else if (c == '\r' || c == '\n') {
                if (!(c == '\n' && after_cr)) handle(line);
                line.clear();
            } else {
                line.push_back(c);
            }
            after_cr = c == '\r';
        }
        // The end of the datagram ends a line too: "?" comes without one.
        if (!running) handle(line);
        emit(replies);
    }

    void abort_transfer() {
        mode = Mode::command;
        transfer = Transfer{};
    }

    void handle(const std::string& line) {
        if (line.empty()) return;
        lines.push_back(line);
        switch (mode) {
            case Mode::write_data: write_line(line); break;
            case Mode::read_answer: read_answer(line); break;
            case Mode::command: command(line); break;
        }
    }

    // The autobaud handshake of the serial bootloader, kept over UDP: true
    // when the line belonged to it.
    bool handshake(const std::string& line) {
        switch (sync) {
            case Sync::none:
                if (line != "?") return false;
                say("Synchronized");
                sync = Sync::awaiting_word;
                return true;
            case Sync::awaiting_word:
                if (line == "?") {
                    say("Synchronized");
                    return true;
                }
                if (line == "Synchronized") {
                    say("OK");
                    sync = Sync::awaiting_frequency;
                    return true;
                }
                sync = Sync::none;
                return false;
            case Sync::awaiting_frequency: {
                sync = Sync::done;
                std::uint32_t khz = 0;
                if (!decimal(line, khz)) return false;
                say("OK");
                return true;
            }
            case Sync::done: return false;
        }
        return false;
    }

    bool refused(std::string_view word) {
        for (Faults::Refusal& r : config.faults.refuse) {
            if (r.count != 0 && r.command == word) {
                if (r.count > 0) --r.count;
                if (r.lose) {
                    injected("lose: " + r.command + " not answered");
                } else {
                    injected("refuse: " + r.command + " answered " + std::to_string(r.code));
                    answer(r.code);
                }
                return true;
            }
        }
        return false;
    }

    void command(const std::string& line) {
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) return;
        if (refused(w[0])) return;
        if (sync != Sync::done && handshake(line)) return;
        const std::string_view name = w[0];
        if (name == unlock_word) return unlock(w);
        if (name.size() != 1) return answer(kInvalidCommand);
        switch (name[0]) {
            case 'A': return echo_command(w);
            case 'J':
                if (w.size() != 1) return answer(kParamError);
                answer(kSuccess);
                return say(part_text);
            case 'K':
                if (w.size() != 1) return answer(kParamError);
                answer(kSuccess);
                say(std::to_string(config.boot_minor));
                return say(std::to_string(config.boot_major));
            case 'W': return write_command(w);
            case 'R': return read_command(w);
            case 'P': return prepare_command(w);
            case 'C': return copy_command(w);
            case 'E': return erase_command(w);
            case 'I': return blank_check_command(w);
            case 'G': return go_command(w);
            case 'M': return compare_command(w);
            default: return answer(kInvalidCommand);
        }
    }

    // Parses the arguments after the command word; false when their number
    // or form is wrong.
    template <std::size_t N>
    static bool arguments(const std::vector<std::string_view>& w, std::array<std::uint32_t, N>& values) {
        if (w.size() != N + 1) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (!decimal(w[i + 1], values[i])) return false;
        }
        return true;
    }

    void unlock(const std::vector<std::string_view>& w) {
        std::uint32_t given = 0;
        std::uint32_t expected = 0;
        if (w.size() != 2 || !decimal(w[1], given)) return answer(kParamError);
        if (!decimal(unlock_code, expected) || given != expected) return answer(kInvalidCode);
        locked = false;
        answer(kSuccess);
    }

    void echo_command(const std::vector<std::string_view>& w) {
        std::array<std::uint32_t, 1> a{};
        if (!arguments(w, a) || a[0] > 1) return answer(kParamError);
        echo = a[0] == 1;  // kept, but nothing is ever echoed over UDP
        answer(kSuccess);
    }

    // --- "W" ---------------------------------------------------------------

    void write_command(const std::vector<std::string_view>& w) {
        std::array<std::uint32_t, 2> a{};
        if (!arguments(w, a)) return answer(kParamError);
        const auto [address, count] = a;
        if (crp >= 2) return answer(kCrpEnabled);
        if (address % 4 != 0) return answer(kAddrError);
        if (count % 4 != 0) return answer(kCountError);
        if (!in_ram(address, count)) return answer(kAddrNotMapped);
        if (count != 0 && address < kWindowEnd && address + count > kWindowFirst) return answer(kAddrError);
        if (crp == 1 && address < kWindowEnd) return answer(kCrpEnabled);
        begin_transfer(address, count, Mode::write_data);
    }

    // Answers "0" and enters the data phase; a count of 0 has none.
    void begin_transfer(std::uint32_t address, std::uint32_t count, Mode data_mode) {
        answer(kSuccess);
        if (count == 0) return;
        transfer = Transfer{};
        transfer.address = address;
        transfer.total = count;
        mode = data_mode;
        if (mode == Mode::read_answer) send_read_block();
    }

    bool checksum_due() const {
        return transfer.lines == kLinesPerBlock || transfer.done + transfer.block.size() >= transfer.total;
    }

    void write_line(const std::string& line) {
        if (checksum_due()) return write_checksum(line);
        std::uint8_t bytes[64];
        const std::size_t left = transfer.total - transfer.done - transfer.block.size();
        const std::size_t n = uu::decode_line(line, bytes, std::min<std::size_t>(left, sizeof bytes));
        transfer.block.insert(transfer.block.end(), bytes, bytes + n);
        ++transfer.lines;
    }

    void write_checksum(const std::string& line) {
        std::uint32_t sum = 0;
        for (std::uint8_t b : transfer.block) sum += b;
        std::uint32_t given = 0;
        bool good = decimal(line, given) && given == sum;
        if (config.faults.resend > 0) {
            --config.faults.resend;
            injected("resend: checksum answered RESEND");
            good = false;
        }
        if (good) {
            std::copy(transfer.block.begin(), transfer.block.end(),
                      ram.begin() + (transfer.address - kRamBase + transfer.done));
            transfer.done += static_cast<std::uint32_t>(transfer.block.size());
            stats.bytes_written += transfer.block.size();
        }
        transfer.block.clear();
        transfer.lines = 0;
        say(good ? "OK" : "RESEND");
        if (transfer.done >= transfer.total) abort_transfer();
    }

    // --- "R" ---------------------------------------------------------------

    void read_command(const std::vector<std::string_view>& w) {
        std::array<std::uint32_t, 2> a{};
        if (!arguments(w, a)) return answer(kParamError);
        const auto [address, count] = a;
        if (crp >= 1) return answer(kCrpEnabled);
        if (address % 4 != 0) return answer(kAddrError);
        if (count % 4 != 0) return answer(kCountError);
        if (region_of(address, count) == Region::none) return answer(kAddrNotMapped);
        begin_transfer(address, count, Mode::read_answer);
    }

    void send_read_block() {
        const std::uint32_t count = std::min<std::uint32_t>(transfer.total - transfer.done,
                                                            static_cast<std::uint32_t>(kLinesPerBlock * uu::kMaxLineBytes));
        std::uint8_t bytes[uu::kMaxLineBytes];
        std::uint32_t sum = 0;
        const std::uint32_t base = transfer.address + transfer.done;
        for (std::uint32_t off = 0; off < count; off += uu::kMaxLineBytes) {
            const std::uint32_t n = std::min<std::uint32_t>(count - off, uu::kMaxLineBytes);
            for (std::uint32_t i = 0; i < n; ++i) {
                bytes[i] = view(base + off + i);
                sum += bytes[i];
            }
            say(uu::encode_line(bytes, n), true);
        }
        say(std::to_string(sum));
        transfer.block_count = count;
        stats.bytes_read += count;
    }

    void read_answer(const std::string& line) {
        if (line == "RESEND") return send_read_block();
        if (line == "OK") {
            transfer.done += transfer.block_count;
            if (transfer.done < transfer.total) return send_read_block();
            return abort_transfer();
        }
        // Anything else gives the transfer up and is taken as a command.
        abort_transfer();
        command(line);
    }

    // --- flash -------------------------------------------------------------

    bool sector_range(const std::vector<std::string_view>& w, std::uint32_t& first, std::uint32_t& last, int& error) {
        std::array<std::uint32_t, 2> a{};
        if (!arguments(w, a)) {
            error = kParamError;
            return false;
        }
        first = a[0];
        last = a[1];
        if (last < first || last >= part.sectors.size()) {
            error = kInvalidSector;
            return false;
        }
        return true;
    }

    bool all_prepared(std::uint32_t first, std::uint32_t last) const {
        for (std::uint32_t s = first; s <= last; ++s) {
            if (!prepared[s]) return false;
        }
        return true;
    }

    void consume_preparation() { std::fill(prepared.begin(), prepared.end(), false); }

    void prepare_command(const std::vector<std::string_view>& w) {
        if (locked) return answer(kCmdLocked);
        std::uint32_t first = 0, last = 0;
        int error = 0;
        if (!sector_range(w, first, last, error)) return answer(error);
        for (std::uint32_t s = first; s <= last; ++s) prepared[s] = true;
        answer(kSuccess);
    }

    void copy_command(const std::vector<std::string_view>& w) {
        if (locked) return answer(kCmdLocked);
        std::array<std::uint32_t, 3> a{};
        if (!arguments(w, a)) return answer(kParamError);
        const auto [dst, src, count] = a;
        if (crp >= 2) return answer(kCrpEnabled);
        if (dst % kPage != 0) return answer(kDstAddrError);
        if (std::uint64_t{dst} + count > flash.size()) return answer(kDstAddrNotMapped);
        if (src % 4 != 0) return answer(kSrcAddrError);
        if (!in_ram(src, count)) return answer(kSrcAddrNotMapped);
        if (count != 256 && count != 512 && count != 1024 && count != 4096) return answer(kCountError);
        const int first_sector = sector_of(dst);
        const int last_sector = sector_of(dst + count - 1);
        if (first_sector < 0 || last_sector < 0) return answer(kDstAddrNotMapped);
        const auto first = static_cast<std::uint32_t>(first_sector);
        const auto last = static_cast<std::uint32_t>(last_sector);
        if (crp == 1 && first == 0) return answer(kCrpEnabled);
        if (!all_prepared(first, last)) return answer(kSectorNotPrepared);
        for (std::uint32_t page = dst; page < dst + count; page += kPage) {
            const bool blank = std::all_of(flash.begin() + page, flash.begin() + page + kPage,
                                           [](std::uint8_t b) { return b == 0xFF; });
            if (page_programmed[page / kPage] || !blank) ++stats.pages_reprogrammed;
            page_programmed[page / kPage] = true;
        }
        // Programming can only clear bits.
        for (std::uint32_t i = 0; i < count; ++i) flash[dst + i] &= ram[src - kRamBase + i];
        consume_preparation();
        if (config.datasheet_timing) work_ms += count / kPage * kProgramMsPerPage;
        notify_flash_changed();
        answer(kSuccess);
    }

    void erase_command(const std::vector<std::string_view>& w) {
        if (locked) return answer(kCmdLocked);
        std::uint32_t first = 0, last = 0;
        int error = 0;
        if (!sector_range(w, first, last, error)) return answer(error);
        const bool whole = first == 0 && last + 1 == part.sectors.size();
        if ((crp == 1 && first == 0 && !whole) || (crp >= 2 && !whole)) return answer(kCrpEnabled);
        if (!all_prepared(first, last)) return answer(kSectorNotPrepared);
        const std::uint32_t begin = part.sectors[first].first;
        const std::uint32_t end = part.sectors[last].second + 1;
        std::fill(flash.begin() + begin, flash.begin() + end, 0xFF);
        std::fill(page_programmed.begin() + begin / kPage, page_programmed.begin() + end / kPage, false);
        consume_preparation();
        if (config.datasheet_timing) work_ms += kEraseMs;
        notify_flash_changed();
        answer(kSuccess);
    }

    void blank_check_command(const std::vector<std::string_view>& w) {
        std::uint32_t first = 0, last = 0;
        int error = 0;
        if (!sector_range(w, first, last, error)) return answer(error);
        const std::uint32_t begin = part.sectors[first].first;
        const std::uint32_t end = part.sectors[last].second + 1;
        for (std::uint32_t a = begin; a < end; a += 4) {
            const std::uint32_t word = view_word(a);
            if (word != 0xFFFFFFFFu) {
                answer(kSectorNotBlank);
                say(std::to_string(a - begin));
                return say(std::to_string(word));
            }
        }
        answer(kSuccess);
    }

    void compare_command(const std::vector<std::string_view>& w) {
        std::array<std::uint32_t, 3> a{};
        if (!arguments(w, a)) return answer(kParamError);
        const auto [dst, src, count] = a;
        if (crp >= 1) return answer(kCrpEnabled);
        if (dst % 4 != 0) return answer(kDstAddrError);
        if (src % 4 != 0) return answer(kSrcAddrError);
        if (count % 4 != 0) return answer(kCountError);
        if (region_of(dst, count) == Region::none) return answer(kDstAddrNotMapped);
        if (region_of(src, count) == Region::none) return answer(kSrcAddrNotMapped);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (view(dst + i) != view(src + i)) {
                answer(kCompareError);
                return say(std::to_string(i));
            }
        }
        answer(kSuccess);
    }

    // --- "G" ---------------------------------------------------------------

    // The MOV value of a vector-mapping stub at the work area, or -1 when the
    // work area holds something else.
    int stub_value() const {
        const std::uint8_t* p = &ram[kWorkArea - kRamBase];
        for (std::size_t i = 0; i < kStub.size(); ++i) {
            const std::uint32_t word = word_at(p + 4 * i);
            if (i == 1) {
                if ((word & ~0xFFu) != kStub[1] || (word & 0xFFu) > 2) return -1;
            } else if (word != kStub[i]) {
                return -1;
            }
        }
        return static_cast<int>(word_at(p + 4) & 0xFFu);
    }

    void go_command(const std::vector<std::string_view>& w) {
        if (locked) return answer(kCmdLocked);
        std::uint32_t address = 0;
        if (w.size() != 3 || !decimal(w[1], address) || (w[2] != "A" && w[2] != "T")) return answer(kParamError);
        const bool thumb = w[2] == "T";
        if (address % (thumb ? 2 : 4) != 0) return answer(kAddrError);
        const Region r = region_of(address, 4);
        if (r != Region::flash && r != Region::ram) return answer(kAddrNotMapped);
        if (address == kWorkArea && !thumb && ram.size() >= kWorkArea - kRamBase + 24) {
            const int value = stub_value();
            if (value >= 0) {
                mapping = value;  // the stub writes the mapping register and returns
                return answer(kSuccess);
            }
        }
        answer(kSuccess);
        running = true;
        started_firmware_at = now;
        mode = Mode::command;
    }
};

Target::Target(const Config& config) : impl_(std::make_shared<Impl>(config)) {}

void Target::receive(const void* data, std::size_t count, std::uint64_t now_ms, std::vector<Reply>& replies) {
    impl_->receive(static_cast<const std::uint8_t*>(data), count, now_ms, replies);
}

std::vector<std::uint8_t>& Target::flash() { return impl_->flash; }
std::vector<std::uint8_t>& Target::ram() { return impl_->ram; }
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& Target::sectors() const { return impl_->part.sectors; }
const std::string& Target::part_id() const { return impl_->part_text; }

void Target::on_flash_changed(void (*callback)(void* context), void* context) {
    impl_->flash_changed = callback;
    impl_->flash_changed_context = context;
}

void Target::reset() { impl_->reset(); }
bool Target::synchronised() const {
    return impl_->sync == Sync::awaiting_frequency || impl_->sync == Sync::done;
}
bool Target::unlocked() const { return !impl_->locked; }
int Target::memory_mapping() const { return impl_->mapping; }
int Target::crp_level() const { return impl_->crp; }
bool Target::running_firmware() const { return impl_->running; }
const std::vector<std::string>& Target::lines() const { return impl_->lines; }
void Target::clear_lines() { impl_->lines.clear(); }
Faults& Target::faults() { return impl_->config.faults; }
const Stats& Target::stats() const { return impl_->stats; }
const std::vector<std::string>& Target::fault_notes() const { return impl_->fault_notes; }
void Target::clear_fault_notes() { impl_->fault_notes.clear(); }
bool Target::quiet_at(std::uint64_t now_ms) const { return now_ms < impl_->down_until || impl_->in_outage(now_ms); }
std::uint32_t Target::last_work_ms() const { return impl_->work_ms; }

}  // namespace lpcsim
