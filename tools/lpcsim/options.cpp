#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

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
bool reset_spec(const std::string& text, Faults::Reset& r) {
    const std::size_t colon = text.find(':');
    r.down_ms = kResetDownMs;
    return unsigned_as(text.substr(0, colon), 0x7FFFFFFFFFFFFFFFull, r.after) && r.after > 0 &&
           (colon == std::string::npos || unsigned_as(text.substr(colon + 1), 3600000, r.down_ms));
}

// "P:N": bursts of N datagrams lost, starting with probability P
bool burst_spec(const std::string& text, double& p, std::uint32_t& length) {
    const std::size_t colon = text.find(':');
    return colon != std::string::npos && probability(text.substr(0, colon), p) &&
           unsigned_as(text.substr(colon + 1), 1000000, length) && length > 0;
}

// "AT:S": an outage of S seconds (fractions allowed) after AT datagrams
bool outage_spec(const std::string& text, Faults::Outage& o) {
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

}  // namespace

bool parse_ipv4(const std::string& text, std::uint32_t& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    address = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

bool parse_options(int argc, const char* const* argv, Options& o, std::string& error) {
    Config& c = o.config;
    Faults& f = c.faults;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        bool ok = true;
        // Options without a value.
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--trace") {
            o.trace = true;
            continue;
        }
        if (name == "--split") {
            f.split = true;
            continue;
        }
        if (name == "--stray") {
            f.stray = true;
            continue;
        }
        static const char* const kWithValue[] = {
            "--device", "--part-id", "--boot-version", "--flash",     "--unlock", "--crp",
            "--reset-after", "--timing", "--seed",     "--drop",      "--corrupt", "--duplicate",
            "--delay",  "--resend",  "--refuse",       "--silent-after", "--listen", "--stray-from",
            "--exit-after-idle", "--rx-queue", "--line-time", "--reorder", "--late-duplicate",
            "--reorder-in", "--duplicate-in", "--late-duplicate-in", "--babble", "--lose",
            "--reset-at", "--jitter", "--burst", "--outage",
        };
        if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue)) {
            error = (name.rfind("-", 0) == 0 ? "unknown option " : "unknown argument ") + name;
            return false;
        }
        if (i + 1 >= argc) {
            error = "option " + name + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (name == "--device") {
            c.device_id = device_id_from_text(value);
            ok = c.device_id != 0;
        } else if (name == "--part-id") {
            std::uint64_t id = 0;
            ok = unsigned_value(value, 0xFFFFFFFFull, id);
            c.part_id = std::to_string(id);
        } else if (name == "--boot-version") {
            ok = version_spec(value, c.boot_major, c.boot_minor);
        } else if (name == "--flash") {
            o.flash_file = value;
            ok = !value.empty();
        } else if (name == "--unlock") {
            const std::size_t space = value.find(' ');
            std::uint64_t code = 0;
            ok = space != std::string::npos && space > 0 &&
                 unsigned_value(value.substr(space + 1), 0xFFFFFFFFull, code);
            c.unlock = value;
        } else if (name == "--crp") {
            ok = unsigned_as(value, 3, c.crp);
        } else if (name == "--reset-after") {
            ok = unsigned_as(value, 0xFFFFFFFFull, c.reset_after_ms);
        } else if (name == "--timing") {
            ok = value == "datasheet" || value == "none";
            c.datasheet_timing = value == "datasheet";
        } else if (name == "--seed") {
            ok = unsigned_value(value, ~0ull, c.seed);
        } else if (name == "--drop") {
            ok = probability(value, f.drop);
        } else if (name == "--corrupt") {
            ok = probability(value, f.corrupt);
        } else if (name == "--duplicate") {
            ok = probability(value, f.duplicate);
        } else if (name == "--reorder") {
            ok = probability(value, f.reorder);
        } else if (name == "--late-duplicate") {
            ok = late_spec(value, f.late_duplicate, f.late_delays);
        } else if (name == "--reorder-in") {
            ok = probability(value, f.reorder_in);
        } else if (name == "--duplicate-in") {
            ok = probability(value, f.duplicate_in);
        } else if (name == "--late-duplicate-in") {
            ok = late_spec(value, f.late_duplicate_in, f.late_delays_in);
        } else if (name == "--lose") {
            // "CMD" or "CMD:N": a refusal that answers nothing
            Faults::Refusal r;
            const std::size_t colon = value.find(':');
            r.command = value.substr(0, colon);
            r.lose = true;
            ok = !r.command.empty() &&
                 (colon == std::string::npos || (unsigned_as(value.substr(colon + 1), 1000000000, r.count) && r.count > 0));
            f.refuse.push_back(r);
        } else if (name == "--reset-at") {
            Faults::Reset r;
            ok = reset_spec(value, r);
            f.resets.push_back(r);
        } else if (name == "--jitter") {
            ok = unsigned_as(value, 3600000, f.scatter_ms);
        } else if (name == "--burst") {
            ok = burst_spec(value, f.burst, f.burst_length);
        } else if (name == "--outage") {
            Faults::Outage out;
            ok = outage_spec(value, out);
            f.outages.push_back(out);
        } else if (name == "--babble") {
            ok = unsigned_as(value, 3600000, f.babble_ms) && f.babble_ms > 0;
        } else if (name == "--delay") {
            ok = delay_spec(value, f.delay_ms, f.jitter_ms);
        } else if (name == "--resend") {
            ok = unsigned_as(value, 0xFFFFFFFFull, f.resend);
        } else if (name == "--refuse") {
            Faults::Refusal r;
            ok = refusal_spec(value, r);
            f.refuse.push_back(r);
        } else if (name == "--silent-after") {
            ok = unsigned_as(value, 0x7FFFFFFFFFFFFFFFull, f.silent_after);
        } else if (name == "--listen") {
            ok = listen_spec(value, o.listen_address, o.listen_port);
        } else if (name == "--stray-from") {
            ok = parse_ipv4(value, o.stray_address);
        } else if (name == "--rx-queue") {
            ok = unsigned_as(value, 1000000, o.rx_queue);
            o.rx_model = true;
        } else if (name == "--line-time") {
            ok = unsigned_as(value, 10000000, o.line_time_us);
            o.rx_model = true;
        } else if (name == "--exit-after-idle") {
            char* end = nullptr;
            o.exit_after_idle_s = std::strtod(value.c_str(), &end);
            ok = !value.empty() && *end == '\0' && o.exit_after_idle_s > 0;
        }
        if (!ok) {
            error = "bad value for " + name + ": " + value;
            return false;
        }
    }
    return true;
}

std::string usage() {
    std::string text =
        "usage: lpcsim [options]\n"
        "A simulated LPC23xx/LPC24xx Ethernet bootloader: ISP commands, one line per UDP datagram.\n"
        "\n"
        "Target:\n"
        "  --device ID|NAME        part from the device catalogue (default LPC2378)\n"
        "  --part-id N             identification that \"J\" answers (decimal or 0x...)\n"
        "  --boot-version MAJ.MIN  boot code version that \"K\" answers (default 3.4)\n"
        "  --flash FILE            raw flash image: loaded at start, written back on every change\n"
        "  --unlock \"CMD CODE\"     the unlock command and its code (default \"O 40523\")\n"
        "  --crp N                 force code read protection level 0..3 (default: from the word at 0x1FC)\n"
        "  --reset-after MS        after a go to firmware, come back unsynchronised this long after\n"
        "  --timing datasheet      erase (400 ms) and programming (1 ms per 256 bytes) take real time\n"
        "\n"
        "Faults (reproducible with --seed N):\n"
        "  --drop P                lose a datagram, either way, with probability P\n"
        "  --corrupt P             alter one character of a UU line sent, with probability P\n"
        "  --duplicate P           send a datagram twice, with probability P\n"
        "  --delay MS[:JITTER]     delay every reply MS plus up to JITTER milliseconds\n"
        "  --resend N              answer the next N checksums \"RESEND\"\n"
        "  --refuse CMD=CODE[:N]   answer command CMD with return code CODE (N times; repeatable)\n"
        "  --silent-after N        answer nothing after N datagrams received\n"
        "  --split                 send the lines of a multi-line answer two to a datagram\n"
        "  --stray                 also send wrong answers from another address (port 41825)\n"
        "  --stray-from ADDR       the address of the stray datagrams (default: listen address + 1)\n"
        "  --reorder P             hold a datagram sent back, with probability P, until the next one\n"
        "                          has gone (the two arrive swapped)\n"
        "  --late-duplicate P:MS   send a datagram again MS later, with probability P; MS may be a\n"
        "                          range FROM-TO or a list A,B,C of milliseconds (0.5-60, 0.5,5,60)\n"
        "  --reorder-in P          hold a datagram from the host back, with probability P, until the\n"
        "                          next one has been handled\n"
        "  --duplicate-in P        handle a datagram from the host twice (a command answered twice)\n"
        "  --late-duplicate-in P:MS  handle a datagram from the host again MS later (as above)\n"
        "  --lose CMD[:N]          ignore command CMD, as if lost on its way (N times; repeatable)\n"
        "  --babble MS             every MS milliseconds send a copy of the last datagram sent, on its own\n"
        "  --reset-at N[:MS]       after N datagrams reset: answer nothing for MS (default 200) ms, then\n"
        "                          come back unsynchronised, locked, RAM cleared, flash kept (repeatable)\n"
        "  --jitter MS             delay each answer 0..MS ms more at random; answers overtake each other\n"
        "  --burst P:N             lose N datagrams in a row, either way; a burst starts with probability P\n"
        "  --outage AT:S           after AT datagrams nothing passes either way for S seconds (repeatable)\n"
        "\n"
        "Receive side (off by default):\n"
        "  --rx-queue N            keep at most N datagrams waiting; one arriving to a full queue is lost\n"
        "  --line-time US          handle one datagram every US microseconds (a copy or an erase also\n"
        "                          holds the target for its own time under --timing datasheet)\n"
        "\n"
        "Server:\n"
        "  --listen ADDR[:PORT]    where to listen (default 127.0.0.2:41825)\n"
        "  --trace                 print every datagram both ways\n"
        "  --exit-after-idle S     exit when no datagram has come for S seconds\n"
        "  --help                  this text\n"
        "\n"
        "On exit (SIGINT, SIGTERM or idle) a summary is printed.\n"
        "Devices:";
    for (const Part& p : all_parts()) text += " " + p.name + "(" + std::to_string(p.device_id) + ")";
    return text + "\n";
}

}  // namespace lpcsim
