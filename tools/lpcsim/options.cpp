#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "catalogue.h"

namespace lpcsim {
namespace {

bool unsigned_value(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

template <typename T>
bool unsigned_as(const std::string& text, std::uint64_t max, T& out) {
    std::uint64_t v = 0;
    if (!unsigned_value(text, max, v)) return false;
    out = static_cast<T>(v);
    return true;
}

bool probability(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    value = v;
    return true;
}

// "MS" or "MS:JITTER"
bool delay_spec(const std::string& text, std::uint32_t& delay, std::uint32_t& jitter) {
    const std::size_t colon = text.find(':');
    jitter = 0;
    if (!unsigned_as(text.substr(0, colon), 3600000, delay)) return false;
    return colon == std::string::npos || unsigned_as(text.substr(colon + 1), 3600000, jitter);
}

// "CMD=CODE" or "CMD=CODE:COUNT"
bool refusal_spec(const std::string& text, Faults::Refusal& r) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    r.command = text.substr(0, eq);
    const std::string rest = text.substr(eq + 1);
    const std::size_t colon = rest.find(':');
    if (!unsigned_as(rest.substr(0, colon), 255, r.code)) return false;
    r.count = -1;
    return colon == std::string::npos || (unsigned_as(rest.substr(colon + 1), 1000000000, r.count) && r.count > 0);
}

// Milliseconds with an optional fraction ("0.5") as microseconds, at most an hour.
bool milliseconds_us(const std::string& text, std::uint32_t& us) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0.0 && v <= 3600000.0)) return false;
    us = static_cast<std::uint32_t>(v * 1000.0 + 0.5);
    return true;
}

// "P:MS", "P:FROM-TO" or "P:MS,MS,..." (milliseconds, fractions allowed)
bool late_spec(const std::string& text, double& p, Faults::Delays& delays) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || !probability(text.substr(0, colon), p)) return false;
    const std::string rest = text.substr(colon + 1);
    delays = Faults::Delays{};
    if (rest.find(',') != std::string::npos) {
        std::size_t at = 0;
        for (;;) {
            const std::size_t comma = rest.find(',', at);
            std::uint32_t us = 0;
            if (!milliseconds_us(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at), us)) {
                return false;
            }
            delays.list_us.push_back(us);
            if (comma == std::string::npos) return true;
            at = comma + 1;
        }
    }
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos) {
        if (!milliseconds_us(rest, delays.from_us)) return false;
        delays.to_us = delays.from_us;
        return true;
    }
    return milliseconds_us(rest.substr(0, dash), delays.from_us) &&
           milliseconds_us(rest.substr(dash + 1), delays.to_us) && delays.from_us <= delays.to_us;
}

// "N" or "N:MS": a reset after N datagrams, down for MS
bool reset_value(const std::string& text, Faults::Reset& r) {
    const std::size_t colon = text.find(':');
    r.down_ms = kResetDownMs;
    return unsigned_as(text.substr(0, colon), 0x7FFFFFFFFFFFFFFFull, r.after) && r.after > 0 &&
           (colon == std::string::npos || unsigned_as(text.substr(colon + 1), 3600000, r.down_ms));
}

// "P:N": bursts of N datagrams lost, starting with probability P
bool burst_value(const std::string& text, double& p, std::uint32_t& length) {
    const std::size_t colon = text.find(':');
    return colon != std::string::npos && probability(text.substr(0, colon), p) &&
           unsigned_as(text.substr(colon + 1), 1000000, length) && length > 0;
}

// "AT:S": an outage of S seconds (fractions allowed) after AT datagrams
bool outage_value(const std::string& text, Faults::Outage& o) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || !unsigned_as(text.substr(0, colon), 0x7FFFFFFFFFFFFFFFull, o.after) ||
        o.after == 0) {
        return false;
    }
    std::uint32_t us = 0;
    // Seconds as milliseconds: the same form as a fraction of milliseconds.
    if (!milliseconds_us(text.substr(colon + 1), us) || us > 3600000u) return false;
    o.ms = us;
    return o.ms > 0;
}

bool version_spec(const std::string& text, int& major, int& minor) {
    const std::size_t dot = text.find('.');
    return dot != std::string::npos && unsigned_as(text.substr(0, dot), 255, major) &&
           unsigned_as(text.substr(dot + 1), 255, minor);
}

bool listen_spec(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    const std::size_t colon = text.find(':');
    if (!parse_ipv4(text.substr(0, colon), address)) return false;
    return colon == std::string::npos || (unsigned_as(text.substr(colon + 1), 65535, port) && port != 0);
}

// --- the options, one row each ----------------------------------------------

bool set_device(const std::string& v, Options& o) {
    o.config.device_id = device_id_from_text(v);
    return o.config.device_id != 0;
}
bool set_part_id(const std::string& v, Options& o) {
    std::uint64_t id = 0;
    const bool ok = unsigned_value(v, 0xFFFFFFFFull, id);
    o.config.part_id = std::to_string(id);
    return ok;
}
bool set_unlock(const std::string& v, Options& o) {
    const std::size_t space = v.find(' ');
    std::uint64_t code = 0;
    o.config.unlock = v;
    return space != std::string::npos && space > 0 && unsigned_value(v.substr(space + 1), 0xFFFFFFFFull, code);
}
bool set_timing(const std::string& v, Options& o) {
    o.config.datasheet_timing = v == "datasheet";
    return v == "datasheet" || v == "none";
}
bool add_refusal(const std::string& v, Options& o) {
    Faults::Refusal r;
    const bool ok = refusal_spec(v, r);
    o.config.faults.refuse.push_back(r);
    return ok;
}
// "CMD" or "CMD:N": a refusal that answers nothing
bool add_loss(const std::string& v, Options& o) {
    Faults::Refusal r;
    const std::size_t colon = v.find(':');
    r.command = v.substr(0, colon);
    r.lose = true;
    const bool ok = !r.command.empty() &&
                    (colon == std::string::npos || (unsigned_as(v.substr(colon + 1), 1000000000, r.count) && r.count > 0));
    o.config.faults.refuse.push_back(r);
    return ok;
}
bool add_reset(const std::string& v, Options& o) {
    Faults::Reset r;
    const bool ok = reset_value(v, r);
    o.config.faults.resets.push_back(r);
    return ok;
}
bool add_outage(const std::string& v, Options& o) {
    Faults::Outage out;
    const bool ok = outage_value(v, out);
    o.config.faults.outages.push_back(out);
    return ok;
}
// "P": a fault's probability
template <double Faults::*field>
bool set_probability(const std::string& v, Options& o) {
    return probability(v, o.config.faults.*field);
}
bool set_exit_after_idle(const std::string& v, Options& o) {
    char* end = nullptr;
    o.exit_after_idle_s = std::strtod(v.c_str(), &end);
    return !v.empty() && *end == '\0' && o.exit_after_idle_s > 0;
}

// The groups of the help, in its order.
constexpr const char* kTarget = "Target:";
constexpr const char* kFaults = "Faults (reproducible with --seed N):";
constexpr const char* kReceive = "Receive side (off by default):";
constexpr const char* kServer = "Server:";

// A help text's lines are separated by "\n"; the later ones are indented
// under the first.
const OptionRow kOptions[] = {
    {kTarget, "--device", "ID|NAME", "part from the device catalogue (default LPC2378)", "config.device_id",
     set_device},
    {kTarget, "--part-id", "N", "identification that \"J\" answers (decimal or 0x...)", "config.part_id", set_part_id},
    {kTarget, "--boot-version", "MAJ.MIN", "boot code version that \"K\" answers (default 3.4)",
     "config.boot_major, config.boot_minor",
     [](const std::string& v, Options& o) { return version_spec(v, o.config.boot_major, o.config.boot_minor); }},
    {kTarget, "--flash", "FILE", "raw flash image: loaded at start, written back on every change", "flash_file",
     [](const std::string& v, Options& o) {
         o.flash_file = v;
         return !v.empty();
     }},
    {kTarget, "--unlock", "\"CMD CODE\"", "the unlock command and its code (default \"O 40523\")", "config.unlock",
     set_unlock},
    {kTarget, "--crp", "N", "force code read protection level 0..3 (default: from the word at 0x1FC)", "config.crp",
     [](const std::string& v, Options& o) { return unsigned_as(v, 3, o.config.crp); }},
    {kTarget, "--reset-after", "MS", "after a go to firmware, come back unsynchronised this long after",
     "config.reset_after_ms",
     [](const std::string& v, Options& o) { return unsigned_as(v, 0xFFFFFFFFull, o.config.reset_after_ms); }},
    {kTarget, "--timing", "datasheet", "erase (400 ms) and programming (1 ms per 256 bytes) take real time",
     "config.datasheet_timing", set_timing},

    {kFaults, "--seed", "N", "the seed of the fault generator (default 1)", "config.seed",
     [](const std::string& v, Options& o) { return unsigned_value(v, ~0ull, o.config.seed); }},
    {kFaults, "--drop", "P", "lose a datagram, either way, with probability P", "config.faults.drop",
     set_probability<&Faults::drop>},
    {kFaults, "--corrupt", "P", "alter one character of a UU line sent, with probability P", "config.faults.corrupt",
     set_probability<&Faults::corrupt>},
    {kFaults, "--duplicate", "P", "send a datagram twice, with probability P", "config.faults.duplicate",
     set_probability<&Faults::duplicate>},
    {kFaults, "--delay", "MS[:JITTER]", "delay every reply MS plus up to JITTER milliseconds",
     "config.faults.delay_ms, config.faults.jitter_ms",
     [](const std::string& v, Options& o) { return delay_spec(v, o.config.faults.delay_ms, o.config.faults.jitter_ms); }},
    {kFaults, "--resend", "N", "answer the next N checksums \"RESEND\"", "config.faults.resend",
     [](const std::string& v, Options& o) { return unsigned_as(v, 0xFFFFFFFFull, o.config.faults.resend); }},
    {kFaults, "--refuse", "CMD=CODE[:N]", "answer command CMD with return code CODE (N times; repeatable)",
     "config.faults.refuse", add_refusal},
    {kFaults, "--silent-after", "N", "answer nothing after N datagrams received", "config.faults.silent_after",
     [](const std::string& v, Options& o) {
         return unsigned_as(v, 0x7FFFFFFFFFFFFFFFull, o.config.faults.silent_after);
     }},
    {kFaults, "--split", nullptr, "send the lines of a multi-line answer two to a datagram", "config.faults.split",
     [](const std::string&, Options& o) { o.config.faults.split = true; return true; }},
    {kFaults, "--stray", nullptr, "also send wrong answers from another address (port 41825)", "config.faults.stray",
     [](const std::string&, Options& o) { o.config.faults.stray = true; return true; }},
    {kFaults, "--stray-from", "ADDR", "the address of the stray datagrams (default: listen address + 1)",
     "stray_address", [](const std::string& v, Options& o) { return parse_ipv4(v, o.stray_address); }},
    {kFaults, "--reorder", "P",
     "hold a datagram sent back, with probability P, until the next one\nhas gone (the two arrive swapped)",
     "config.faults.reorder", set_probability<&Faults::reorder>},
    {kFaults, "--late-duplicate", "P:MS",
     "send a datagram again MS later, with probability P; MS may be a\n"
     "range FROM-TO or a list A,B,C of milliseconds (0.5-60, 0.5,5,60)",
     "config.faults.late_duplicate, config.faults.late_delays",
     [](const std::string& v, Options& o) {
         return late_spec(v, o.config.faults.late_duplicate, o.config.faults.late_delays);
     }},
    {kFaults, "--reorder-in", "P",
     "hold a datagram from the host back, with probability P, until the\nnext one has been handled",
     "config.faults.reorder_in",
     set_probability<&Faults::reorder_in>},
    {kFaults, "--duplicate-in", "P", "handle a datagram from the host twice (a command answered twice)",
     "config.faults.duplicate_in",
     set_probability<&Faults::duplicate_in>},
    {kFaults, "--late-duplicate-in", "P:MS", "handle a datagram from the host again MS later (as above)",
     "config.faults.late_duplicate_in, config.faults.late_delays_in",
     [](const std::string& v, Options& o) {
         return late_spec(v, o.config.faults.late_duplicate_in, o.config.faults.late_delays_in);
     }},
    {kFaults, "--lose", "CMD[:N]", "ignore command CMD, as if lost on its way (N times; repeatable)",
     "config.faults.refuse", add_loss},
    {kFaults, "--babble", "MS", "every MS milliseconds send a copy of the last datagram sent, on its own",
     "config.faults.babble_ms",
     [](const std::string& v, Options& o) {
         return unsigned_as(v, 3600000, o.config.faults.babble_ms) && o.config.faults.babble_ms > 0;
     }},
    {kFaults, "--reset-at", "N[:MS]",
     "after N datagrams reset: answer nothing for MS (default 200) ms, then\n"
     "come back unsynchronised, locked, RAM cleared, flash kept (repeatable)",
     "config.faults.resets", add_reset},
    {kFaults, "--jitter", "MS", "delay each answer 0..MS ms more at random; answers overtake each other",
     "config.faults.scatter_ms",
     [](const std::string& v, Options& o) { return unsigned_as(v, 3600000, o.config.faults.scatter_ms); }},
    {kFaults, "--burst", "P:N", "lose N datagrams in a row, either way; a burst starts with probability P",
     "config.faults.burst, config.faults.burst_length",
     [](const std::string& v, Options& o) {
         return burst_value(v, o.config.faults.burst, o.config.faults.burst_length);
     }},
    {kFaults, "--outage", "AT:S", "after AT datagrams nothing passes either way for S seconds (repeatable)",
     "config.faults.outages", add_outage},

    {kReceive, "--rx-queue", "N", "keep at most N datagrams waiting; one arriving to a full queue is lost",
     "rx_queue, rx_model",
     [](const std::string& v, Options& o) {
         o.rx_model = true;
         return unsigned_as(v, 1000000, o.rx_queue);
     }},
    {kReceive, "--line-time", "US",
     "handle one datagram every US microseconds (a copy or an erase also\n"
     "holds the target for its own time under --timing datasheet)",
     "line_time_us, rx_model",
     [](const std::string& v, Options& o) {
         o.rx_model = true;
         return unsigned_as(v, 10000000, o.line_time_us);
     }},

    {kServer, "--listen", "ADDR[:PORT]", "where to listen (default 127.0.0.2:41825)", "listen_address, listen_port",
     [](const std::string& v, Options& o) { return listen_spec(v, o.listen_address, o.listen_port); }},
    {kServer, "--trace", nullptr, "print every datagram both ways, and every fault injected", "trace",
     [](const std::string&, Options& o) { o.trace = true; return true; }},
    {kServer, "--exit-after-idle", "S", "exit when no datagram has come for S seconds", "exit_after_idle_s",
     set_exit_after_idle},
    {kServer, "--help", nullptr, "this text (also -h)", "help",
     [](const std::string&, Options& o) { o.help = true; return true; }},
};

const OptionRow* find_option(const std::string& name) {
    if (name == "-h") return find_option("--help");
    for (const OptionRow& row : kOptions) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// "  --name VALUE" and the help beside it, from column 26; the help's later
// lines under its first.
void usage_row(const OptionRow& row, std::string& text) {
    std::string left = std::string("  ") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
    left += left.size() < 26 ? std::string(26 - left.size(), ' ') : std::string("  ");
    std::string help = row.help;
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
        help.insert(at + 1, std::string(26, ' '));
    }
    text += left + help + "\n";
}

}  // namespace

bool parse_ipv4(const std::string& text, std::uint32_t& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    address = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

std::span<const OptionRow> option_table() { return kOptions; }

bool parse_options(int argc, const char* const* argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const OptionRow* row = find_option(name);
        if (row == nullptr) {
            error = (name.rfind("-", 0) == 0 ? "unknown option " : "unknown argument ") + name;
            return false;
        }
        if (row->value != nullptr && i + 1 >= argc) {
            error = "option " + name + " needs a value";
            return false;
        }
        const std::string value = row->value != nullptr ? argv[++i] : std::string();
        if (!row->apply(value, o)) {
            error = "bad value for " + name + ": " + value;
            return false;
        }
    }
    return true;
}

std::string usage() {
    std::string text =
        "usage: lpcsim [options]\n"
        "A simulated LPC23xx/LPC24xx Ethernet bootloader: ISP commands, one line per UDP datagram.\n";
    const char* group = nullptr;
    for (const OptionRow& row : kOptions) {
        if (row.group != group) {
            group = row.group;
            text += std::string("\n") + group + "\n";
        }
        usage_row(row, text);
    }
    text +=
        "\n"
        "On exit (SIGINT, SIGTERM or idle) a summary is printed.\n"
        "Devices:";
    for (const Part& p : all_parts()) text += " " + p.name + "(" + std::to_string(p.device_id) + ")";
    return text + "\n";
}

}  // namespace lpcsim
