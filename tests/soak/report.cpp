// Outcomes between worker and parent, the totals and the table at the end.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "soak.h"

namespace soak {
namespace {

constexpr const char* kStepNames[kStepCount] = {"connect", "erase", "program", "blank", "verify", "read-back", "probe"};

struct Flag {
    const char* name;
    bool CycleOutcome::*member;
};
constexpr Flag kFlags[] = {
    {"silent_verify", &CycleOutcome::silent_verify}, {"silent_read", &CycleOutcome::silent_read},
    {"blind_read", &CycleOutcome::blind_read},
    {"program_differs", &CycleOutcome::program_differs}, {"erase_not_blank", &CycleOutcome::erase_not_blank},
    {"blank_check_wrong", &CycleOutcome::blank_check_wrong},
    {"over_bound", &CycleOutcome::over_bound},
    {"unresponsive", &CycleOutcome::unresponsive},   {"harness_error", &CycleOutcome::harness_error},
};

std::string seconds(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string rate(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%g %%", p * 100.0);
    return text;
}

// Bursts, resets and outages of every target, when the run has them.
std::string stalls_text(const Settings& s) {
    std::string text;
    char part[96];
    if (s.burst > 0) {
        std::snprintf(part, sizeof part, ", bursts of %u lost at %g %%", static_cast<unsigned>(s.burst_length), s.burst * 100.0);
        text += part;
    }
    for (const Settings::Stall& r : s.resets) {
        std::snprintf(part, sizeof part, ", a reset after %llu datagrams (%u ms down)", static_cast<unsigned long long>(r.after),
                      static_cast<unsigned>(r.ms));
        text += part;
    }
    for (const Settings::Stall& o : s.outages) {
        std::snprintf(part, sizeof part, ", an outage of %.1f s after %llu datagrams", static_cast<double>(o.ms) / 1000.0,
                      static_cast<unsigned long long>(o.after));
        text += part;
    }
    return text;
}

}  // namespace

const char* step_name(int step) { return step >= 0 && step < kStepCount ? kStepNames[step] : "?"; }

std::string encode(const CycleOutcome& o) {
    std::ostringstream s;
    s << "outcome " << o.index << ' ' << o.seed << ' ' << static_cast<int>(o.special);
    for (const StepOutcome& step : o.steps) {
        s << ' ' << (step.ran ? 1 : 0) << ':' << step.status << ':' << step.ms << ':' << step.bound_ms;
    }
    unsigned flags = 0;
    for (std::size_t i = 0; i < std::size(kFlags); ++i) {
        if (o.*kFlags[i].member) flags |= 1u << i;
    }
    s << ' ' << flags << ' ' << o.probe_attempts << ' ' << o.over_bound_step << ' ' << o.difference_at << ' ' << o.faults_injected << ' '
      << o.cycle_ms << ' ' << o.note;
    return s.str();
}

bool decode(const std::string& line, CycleOutcome& o) {
    std::istringstream s(line);
    std::string word;
    int special = 0;
    if (!(s >> word) || word != "outcome" || !(s >> o.index >> o.seed >> special)) return false;
    o.special = static_cast<Special>(special);
    for (StepOutcome& step : o.steps) {
        int ran = 0;
        char colon = 0;
        if (!(s >> ran >> colon >> step.status >> colon >> step.ms >> colon >> step.bound_ms)) return false;
        step.ran = ran != 0;
    }
    unsigned flags = 0;
    if (!(s >> flags >> o.probe_attempts >> o.over_bound_step >> o.difference_at >> o.faults_injected >> o.cycle_ms)) return false;
    for (std::size_t i = 0; i < std::size(kFlags); ++i) o.*kFlags[i].member = (flags >> i) & 1u;
    std::getline(s >> std::ws, o.note);
    return true;
}

void Totals::add(const CycleOutcome& o) {
    ++cycles;
    if (o.fully_successful()) ++successes;
    for (int step = 0; step < kStepCount; ++step) {
        const StepOutcome& s = o.steps[static_cast<std::size_t>(step)];
        if (!s.ran) {
            ++skipped[static_cast<std::size_t>(step)];
            continue;
        }
        ++statuses[static_cast<std::size_t>(step)][s.status];
        if (s.ms > longest_call_ms) {
            longest_call_ms = s.ms;
            longest_call_bound_ms = s.bound_ms;
            longest_call_step = step;
            longest_call_cycle = o.index;
        }
    }
    ++specials[special_name(o.special)];
    silent_verify += o.silent_verify;
    silent_read += o.silent_read;
    blind_read += o.blind_read;
    program_differs += o.program_differs;
    erase_not_blank += o.erase_not_blank;
    blank_check_wrong += o.blank_check_wrong;
    over_bound += o.over_bound;
    unresponsive += o.unresponsive;
    probe_retried += o.probe_attempts > 1;
    probe_attempts_max = std::max(probe_attempts_max, o.probe_attempts);
    harness_errors += o.harness_error;
    faults_injected += o.faults_injected;
    cycle_ms_sum += o.cycle_ms;
    if (o.cycle_ms > cycle_ms_max) cycle_ms_max = o.cycle_ms;

    std::string why;
    if (o.silent_verify || o.silent_read || o.over_bound || o.unresponsive || o.harness_error) {
        why = o.over_bound ? std::string(step_name(o.over_bound_step)) + " over its bound" : o.note;
    } else if (o.erase_not_blank) {
        why = "erase said 1, sector kept old bytes";
    } else if (o.blank_check_wrong) {
        why = o.note;
    } else if (o.program_differs) {
        why = "program said 1, flash differs";
    } else if (o.blind_read) {
        why = "read-back said 1, its bytes differ by bit flips of the target that keep the block sum";
    }
    if (!why.empty()) {
        char address[32] = "";
        if (o.difference_at != 0) std::snprintf(address, sizeof address, " (first difference 0x%08" PRIX32 ")", o.difference_at);
        notable.push_back("cycle " + std::to_string(o.index) + " [" + special_name(o.special) + "]: " + why + address);
    }
}

void Totals::add_lost(std::uint64_t index, bool hang, const std::string& why) {
    ++cycles;
    if (hang) {
        ++hangs;
    } else {
        ++crashes;
    }
    notable.push_back("cycle " + std::to_string(index) + ": " + why);
}

bool Totals::failed() const {
    return contradicted() != 0 || over_bound != 0 || hangs != 0 || crashes != 0 || unresponsive != 0 ||
           harness_errors != 0 || (control_ran && !control_passed);
}

std::string replay_command(const Settings& s, const std::string& index) {
    char text[600];
    std::snprintf(text, sizeof text,
                  "kv_soak --seed %" PRIu64 " --only %s --drop %g --corrupt %g --duplicate %g --segments %d "
                  "--segment-bytes %d%s%s --retries %d --send-delay %u --delay-jitter %u --jitter %u --reorder %g "
                  "--late-duplicate %g:%.40s --duplicate-in %g",
                  s.seed, index.c_str(), s.drop, s.corrupt, s.duplicate, s.max_segments, s.max_segment_bytes,
                  s.specials ? "" : " --no-specials", s.full_segments ? " --full-segments" : "", s.retries,
                  static_cast<unsigned>(s.send_delay_ms), static_cast<unsigned>(s.delay_jitter_ms),
                  static_cast<unsigned>(s.jitter_ms), s.reorder, s.late_duplicate, s.late_delays.c_str(), s.duplicate_in);
    std::string command = text;
    if (s.burst > 0) {
        std::snprintf(text, sizeof text, " --burst %g:%u", s.burst, static_cast<unsigned>(s.burst_length));
        command += text;
    }
    for (const Settings::Stall& r : s.resets) command += " --reset-at " + std::to_string(r.after) + ":" + std::to_string(r.ms);
    for (const Settings::Stall& o : s.outages) {
        std::snprintf(text, sizeof text, " --outage %llu:%.3f", static_cast<unsigned long long>(o.after),
                      static_cast<double>(o.ms) / 1000.0);
        command += text;
    }
    return command;
}

std::string table(const Totals& t, const Settings& s, double wall_seconds, int jobs, bool isolated) {
    std::ostringstream out;
    char line[200];
    out << "\nsoak: seed " << s.seed << ", drop " << rate(s.drop) << ", corruption " << rate(s.corrupt)
        << ", duplicates " << rate(s.duplicate) << ", reordering " << rate(s.reorder) << ", late duplicates "
        << rate(s.late_duplicate) << " (" << s.late_delays << " ms), commands twice " << rate(s.duplicate_in)
        << ", specials " << (s.specials ? "on" : "off") << ", up to "
        << s.max_segments << " segments of up to " << s.max_segment_bytes << " bytes" << (s.full_segments ? " (all full)" : "") << ", delays up to " << s.delay_jitter_ms
        << " ms in order, jitter " << s.jitter_ms << " ms" << stalls_text(s) << "; send delay " << s.send_delay_ms << " ms, link retries " << s.retries << "; " << jobs << " worker"
        << (jobs == 1 ? "" : "s") << (isolated ? " (each on its own loopback)" : "") << "\n";
    auto row = [&](const char* name, const std::string& value) {
        std::snprintf(line, sizeof line, "  %-52s %s\n", name, value.c_str());
        out << line;
    };
    if (t.control_ran) row("control cycle without faults", t.control_passed ? "passed" : "FAILED");
    row("cycles", std::to_string(t.cycles));
    row("fully successful cycles", std::to_string(t.successes));
    out << "  failure statuses, by step:\n";
    for (int step = 0; step < kStepCount; ++step) {
        std::string failures;
        for (const auto& [status, count] : t.statuses[static_cast<std::size_t>(step)]) {
            if (status == 1) continue;
            failures += (failures.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
        }
        const auto ok = t.statuses[static_cast<std::size_t>(step)].count(1) ? t.statuses[static_cast<std::size_t>(step)].at(1) : 0;
        std::snprintf(line, sizeof line, "    %-10s ok %6" PRIu64 "   not run %6" PRIu64 "   failed: %s\n", step_name(step),
                      ok, t.skipped[static_cast<std::size_t>(step)], failures.empty() ? "none" : failures.c_str());
        out << line;
    }
    std::string mix;
    for (const auto& [name, count] : t.specials) mix += (mix.empty() ? "" : ", ") + name + " " + std::to_string(count);
    row("cycles by further fault", mix);
    row("faults injected by the targets", std::to_string(t.faults_injected));
    row("REPORTS THE FLASH CONTRADICTS (must be 0)", std::to_string(t.contradicted()));
    row("  verify said 1, flash differs (silent corruption)", std::to_string(t.silent_verify));
    row("  read-back said 1, bytes differ (silent corruption)", std::to_string(t.silent_read));
    row("  program said 1, flash differs", std::to_string(t.program_differs));
    row("  erase said 1, sector kept old bytes", std::to_string(t.erase_not_blank));
    row("  blank check said blank for data, or not blank", std::to_string(t.blank_check_wrong));
    row("read-back said 1, target's bit flips kept the sum", std::to_string(t.blind_read));
    row("calls over their bound", std::to_string(t.over_bound));
    row("hangs (worker stopped by the watchdog)", std::to_string(t.hangs));
    row("crashes", std::to_string(t.crashes));
    row("driver unresponsive after a cycle", std::to_string(t.unresponsive));
    row("cycles after which connect failed on stale answers",
        std::to_string(t.probe_retried) + " (most connects needed: " + std::to_string(t.probe_attempts_max) + ")");
    row("harness errors", std::to_string(t.harness_errors));
    if (t.longest_call_step >= 0) {
        row("longest call", std::string(step_name(t.longest_call_step)) + " " + seconds(t.longest_call_ms) + " (cycle " +
                                std::to_string(t.longest_call_cycle) + ", bound " + seconds(t.longest_call_bound_ms) + ")");
    }
    if (t.cycles != 0) {
        row("time per cycle", "mean " + seconds(t.cycle_ms_sum / t.cycles) + ", longest " + seconds(t.cycle_ms_max));
    }
    std::snprintf(line, sizeof line, "%.1f s (%.2f s per cycle with %d worker%s)", wall_seconds,
                  t.cycles ? wall_seconds / static_cast<double>(t.cycles) : 0.0, jobs, jobs == 1 ? "" : "s");
    row("wall time", line);
    if (!t.notable.empty()) {
        out << "  cycles to look at (replay one with: " << replay_command(s, "CYCLE") << "):\n";
        for (const std::string& n : t.notable) out << "    " << n << "\n";
    }
    return out.str();
}

}  // namespace soak
