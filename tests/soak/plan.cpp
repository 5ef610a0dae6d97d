// Cycle plans: the image, the target's starting flash and the faults of one
// cycle, all drawn from the cycle's own seed.
#include <algorithm>
#include <cstdio>
#include <random>

#include "catalogue.h"
#include "soak.h"

namespace soak {
namespace {

constexpr std::uint32_t kFirstWritable = 0x2000;  // the driver never programs below

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string fixed(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", p);
    return text;
}

bool overlaps(const std::vector<Segment>& segments, std::uint32_t first, std::uint32_t end) {
    for (const Segment& s : segments) {
        const std::uint32_t s_end = s.address + static_cast<std::uint32_t>(s.bytes.size());
        if (first < s_end && s.address < end) return true;
    }
    return false;
}

// A reset (MS down) or an outage (MS as seconds) after N datagrams.
void add_stall(CyclePlan& plan, bool reset, std::uint64_t after, std::uint32_t ms) {
    const char* option = reset ? "--reset-at" : "--outage";
    char value[64];
    if (reset) {
        std::snprintf(value, sizeof value, "%llu:%u", static_cast<unsigned long long>(after), static_cast<unsigned>(ms));
    } else {
        std::snprintf(value, sizeof value, "%llu:%.3f", static_cast<unsigned long long>(after), static_cast<double>(ms) / 1000.0);
    }
    plan.lpcsim_args.insert(plan.lpcsim_args.end(), {option, value});
    plan.stall_ms += ms;
    ++plan.stalls;
}

// The commands a refusal may hit, all of them on the paths a cycle takes.
constexpr const char* kRefusable[] = {"O", "P", "E", "W", "C", "R"};

void add_special(CyclePlan& plan, std::mt19937_64& g) {
    // Most cycles carry only the run's rates; the rest one further fault each.
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(g);
    auto between = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(g);
    };
    auto add = [&](Special s, std::vector<std::string> args) {
        plan.special = s;
        for (const std::string& a : args) {
            if (!plan.special_text.empty()) plan.special_text += ' ';
            plan.special_text += a;
            plan.lpcsim_args.push_back(a);
        }
    };
    if (p < 34) return;
    if (p < 41) {
        // A reset somewhere in the cycle, as a rule in a transfer: mostly a
        // short dip, now and then seconds down.
        const std::uint64_t after = between(6, 150);
        const std::uint64_t down = between(0, 3) == 0 ? between(1000, 3000) : between(20, 400);
        add(Special::reset, {"--reset-at", std::to_string(after) + ":" + std::to_string(down)});
        plan.stall_ms += down;
        ++plan.stalls;
        return;
    }
    if (p < 44) {
        // A short outage of the link (a cable pulled and put back).
        const std::uint64_t after = between(6, 150);
        const std::uint64_t ms = between(200, 3000);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(ms) / 1000.0);
        add(Special::outage, {"--outage", std::to_string(after) + ":" + seconds});
        plan.stall_ms += ms;
        ++plan.stalls;
        return;
    }
    if (p < 48) {
        // Answers delayed at random, each on its own, so that they overtake
        // each other.
        const std::uint64_t ms = between(2, 30);
        plan.max_reply_delay_ms += static_cast<std::uint32_t>(ms);
        add(Special::scatter, {"--jitter", std::to_string(ms)});
        return;
    }
    if (p < 55) {
        const std::uint64_t delay = between(0, 20);
        const std::uint64_t jitter = between(1, 30);
        plan.max_reply_delay_ms = std::max(plan.max_reply_delay_ms, static_cast<std::uint32_t>(delay + jitter));
        add(Special::delay, {"--delay", std::to_string(delay) + ":" + std::to_string(jitter)});
    } else if (p < 65) {
        // A storm of "RESEND" on the first checksums the target sees: up to
        // two keep the write going, three or more make it give up.
        add(Special::resend, {"--resend", std::to_string(between(1, 5))});
    } else if (p < 75) {
        const char* command = kRefusable[between(0, std::size(kRefusable) - 1)];
        std::uint64_t code = between(1, 19);
        const bool for_ever = between(0, 9) == 0;
        // Appended in place: GCC 12 at -O2 reports a false -Wrestrict for "x" + std::string.
        std::string refusal = command;
        refusal += '=';
        refusal += std::to_string(code);
        if (!for_ever) {
            refusal += ':';
            refusal += std::to_string(between(1, 4));
        }
        add(Special::refuse, {"--refuse", refusal});
    } else if (p < 85) {
        add(Special::stray, {"--stray"});
    } else if (p < 93) {
        // Silence somewhere after the handshake, as a rule inside a transfer.
        add(Special::silent, {"--silent-after", std::to_string(between(6, 160))});
    } else if (p < 97) {
        add(Special::split, {"--split"});
    } else {
        // Datagrams from the target's address on their own, every few tens
        // of milliseconds: every window that waits for quiet must still end.
        add(Special::babble, {"--babble", std::to_string(between(20, 80))});
    }
}

}  // namespace

const char* special_name(Special s) {
    switch (s) {
        case Special::none: return "none";
        case Special::delay: return "delay";
        case Special::resend: return "resend";
        case Special::refuse: return "refuse";
        case Special::silent: return "silent";
        case Special::stray: return "stray";
        case Special::split: return "split";
        case Special::babble: return "babble";
        case Special::reset: return "reset";
        case Special::outage: return "outage";
        case Special::scatter: return "scatter";
    }
    return "?";
}

bool find_device(std::uint32_t device_id, Device& out) {
    lpcsim::Part part;
    if (!lpcsim::find_part(device_id, part)) return false;
    out.flash_size = part.flash_size;
    out.sectors = part.sectors;
    out.part_id = std::to_string(part.part_id);
    return true;
}

CyclePlan make_plan(const Settings& settings, const Device& device, std::uint64_t index) {
    CyclePlan plan;
    plan.index = index;
    plan.seed = splitmix(settings.seed ^ splitmix(index + 1));
    std::mt19937_64 g(plan.seed);

    const int count = settings.full_segments ? settings.max_segments
                                             : std::uniform_int_distribution<int>(1, std::max(1, settings.max_segments))(g);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int k = 0; k < count; ++k) {
        const auto drawn = static_cast<std::uint32_t>(
            std::uniform_int_distribution<int>(1, std::max(1, settings.max_segment_bytes))(g));
        const auto length = settings.full_segments ? static_cast<std::uint32_t>(settings.max_segment_bytes) : drawn;
        std::uniform_int_distribution<std::uint32_t> where(kFirstWritable, device.flash_size - length);
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::uint32_t first = where(g);
            if (overlaps(plan.segments, first, first + length)) continue;
            Segment s;
            s.address = first;
            s.bytes.resize(length);
            for (auto& b : s.bytes) b = static_cast<std::uint8_t>(byte(g));
            plan.segments.push_back(std::move(s));
            break;
        }
    }
    std::sort(plan.segments.begin(), plan.segments.end(),
              [](const Segment& a, const Segment& b) { return a.address < b.address; });

    plan.lpcsim_args = {"--device", std::to_string(settings.device_id), "--seed", std::to_string(plan.seed)};
    if (settings.drop > 0) plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--drop", fixed(settings.drop)});
    if (settings.corrupt > 0) plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--corrupt", fixed(settings.corrupt)});
    if (settings.duplicate > 0) {
        plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--duplicate", fixed(settings.duplicate)});
    }
    if (settings.reorder > 0) {
        plan.lpcsim_args.insert(plan.lpcsim_args.end(),
                                {"--reorder", fixed(settings.reorder), "--reorder-in", fixed(settings.reorder)});
    }
    if (settings.late_duplicate > 0) {
        const std::string late = fixed(settings.late_duplicate) + ":" + settings.late_delays;
        plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--late-duplicate", late, "--late-duplicate-in", late});
    }
    if (settings.duplicate_in > 0) {
        plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--duplicate-in", fixed(settings.duplicate_in)});
    }
    if (settings.delay_jitter_ms > 0) {
        // A cycle's own delay, when it has one, comes later and wins.
        plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--delay", "0:" + std::to_string(settings.delay_jitter_ms)});
        plan.max_reply_delay_ms = settings.delay_jitter_ms;
    }
    if (settings.jitter_ms > 0) {
        plan.lpcsim_args.insert(plan.lpcsim_args.end(), {"--jitter", std::to_string(settings.jitter_ms)});
    }
    if (settings.burst > 0) {
        plan.lpcsim_args.insert(plan.lpcsim_args.end(),
                                {"--burst", fixed(settings.burst) + ":" + std::to_string(settings.burst_length)});
    }
    for (const Settings::Stall& r : settings.resets) add_stall(plan, true, r.after, r.ms);
    for (const Settings::Stall& o : settings.outages) add_stall(plan, false, o.after, o.ms);
    if (settings.specials) add_special(plan, g);
    // The scattered delay adds to any other.
    plan.max_reply_delay_ms += settings.jitter_ms;
    return plan;
}

std::vector<std::uint8_t> initial_flash(const CyclePlan& plan, const Device& device) {
    std::vector<std::uint8_t> flash(device.flash_size, 0xFF);
    std::mt19937_64 g(splitmix(plan.seed ^ 0x666C617368ull));
    for (std::uint32_t a = kFirstWritable; a < device.flash_size; a += 8) {
        const std::uint64_t w = g();
        for (std::uint32_t k = 0; k < 8 && a + k < device.flash_size; ++k) flash[a + k] = static_cast<std::uint8_t>(w >> (8 * k));
    }
    return flash;
}

std::string hex_text(const std::vector<Segment>& segments) {
    std::string out;
    char line[64];
    auto record = [&](int type, std::uint32_t offset, const std::uint8_t* data, int n) {
        unsigned sum = static_cast<unsigned>(n) + ((offset >> 8) & 0xFFu) + (offset & 0xFFu) + static_cast<unsigned>(type);
        int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", n, static_cast<unsigned>(offset & 0xFFFFu), type);
        for (int i = 0; i < n; ++i) {
            at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X", data[i]);
            sum += data[i];
        }
        std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        out += line;
    };
    std::uint32_t upper = 0xFFFFFFFFu;
    for (const Segment& s : segments) {
        std::size_t i = 0;
        while (i < s.bytes.size()) {
            const std::uint32_t a = s.address + static_cast<std::uint32_t>(i);
            if ((a >> 16) != upper) {
                upper = a >> 16;
                const std::uint8_t base[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                record(0x04, 0, base, 2);
            }
            // A record never crosses a 64 KB boundary.
            std::size_t n = std::min<std::size_t>(16, s.bytes.size() - i);
            n = std::min<std::size_t>(n, 0x10000u - (a & 0xFFFFu));
            record(0x00, a, s.bytes.data() + i, static_cast<int>(n));
            i += n;
        }
    }
    record(0x01, 0, nullptr, 0);
    return out;
}

}  // namespace soak
