// kv_soak: the fault soak. The parent hands cycles to worker processes, each
// with the driver loaded once, watches every call against its bound, counts
// crashes, and prints one table at the end.
//
//   kv_soak --cycles 1000 --drop 0.02 --corrupt 0.01 --duplicate 0.01 --jobs 12
//   kv_soak --seed S --only N ...     runs cycle N of the run with seed S again
//
// Exit status 0 when no call lied, hung or crashed and the driver always
// answered the next call; 1 otherwise; 2 for a harness problem.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "soak.h"

namespace {

namespace fs = std::filesystem;
using soak::CycleOutcome;
using soak::Settings;

// A call still running this long after its bound is taken for a hang.
constexpr std::uint64_t kWatchdogGraceMs = 30000;

const char* const kUsage =
    "usage: kv_soak [options]\n"
    "  --cycles N           cycles to run (default 20)\n"
    "  --seed S             seed of the run (default: drawn and printed)\n"
    "  --only N             run cycle N of the run alone\n"
    "  --drop P --corrupt P --duplicate P   fault rates of every cycle's target\n"
    "  --reorder P          datagrams held back until the next of their direction, both ways\n"
    "  --late-duplicate P[:MS]  late copies of datagrams, both ways (MS: 0.5-60 by default)\n"
    "  --duplicate-in P     commands handled twice by the target\n"
    "  --no-specials        no cycle gets a further fault (delay, RESEND storm, refusal,\n"
    "                       silence, stray datagrams, two lines in one datagram, babble,\n"
    "                       a reset of the target, an outage of the link, answers that\n"
    "                       overtake each other)\n"
    "  --segments N         up to N data segments per image (default 3)\n"
    "  --segment-bytes N    up to N bytes per segment (default 1024)\n"
    "  --jobs N             workers in parallel (default 1; more need --isolate)\n"
    "  --isolate auto|on|off  each worker on a loopback of its own (network namespace)\n"
    "  --address A          where the simulated targets listen (default 127.0.0.77)\n"
    "  --budget S           start no cycle after S seconds (default: no limit)\n"
    "  --no-control         no fault-free cycle first (it must fully succeed)\n"
    "  --retries N          KV_LINK_RETRIES=N for every worker's driver (default 0: unset)\n"
    "  --send-delay MS      the send delay the workers connect with (default 0)\n"
    "  --delay-jitter MS    every target delays each answer by up to MS, in order (lpcsim --delay 0:MS)\n"
    "  --jitter MS          every target delays each answer by 0..MS drawn anew, so that\n"
    "                       answers overtake each other (lpcsim --jitter MS)\n"
    "  --burst P:N          bursts of N datagrams lost in a row, either way, each starting\n"
    "                       with probability P (lpcsim --burst P:N)\n"
    "  --reset-at N[:MS]    every target resets after N datagrams, silent for MS (default 200)\n"
    "                       and back unsynchronised and locked, RAM cleared (repeatable)\n"
    "  --outage N:S         nothing passes for S seconds after N datagrams (repeatable)\n"
    "  --full-segments      every image has exactly --segments segments of --segment-bytes\n"
    "  --log-dir DIR        each worker's driver writes its debug log there; with --only\n"
    "                       also the target's trace, its flash file and the image\n";

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool parse(int argc, char** argv, Settings& s) {
    s.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&]() -> std::string { return argv[++i]; };
        if (a == "--no-specials") {
            s.specials = false;
        } else if (a == "--no-control") {
            s.control = false;
        } else if (a == "--full-segments") {
            s.full_segments = true;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (!has_value) {
            std::fprintf(stderr, "kv_soak: %s needs a value or is unknown\n%s", a.c_str(), kUsage);
            return false;
        } else if (a == "--cycles") {
            s.cycles = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--seed") {
            s.seed = std::strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--only") {
            s.only = true;
            s.first_cycle = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--drop") {
            s.drop = std::atof(value().c_str());
        } else if (a == "--corrupt") {
            s.corrupt = std::atof(value().c_str());
        } else if (a == "--duplicate") {
            s.duplicate = std::atof(value().c_str());
        } else if (a == "--reorder") {
            s.reorder = std::atof(value().c_str());
        } else if (a == "--late-duplicate") {
            // P or P:MS
            const std::string v = value();
            const std::size_t colon = v.find(':');
            s.late_duplicate = std::atof(v.substr(0, colon).c_str());
            if (colon != std::string::npos) s.late_delays = v.substr(colon + 1);
        } else if (a == "--duplicate-in") {
            s.duplicate_in = std::atof(value().c_str());
        } else if (a == "--segments") {
            s.max_segments = std::atoi(value().c_str());
        } else if (a == "--segment-bytes") {
            s.max_segment_bytes = std::atoi(value().c_str());
        } else if (a == "--jobs") {
            s.jobs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--isolate") {
            s.isolate = value();
        } else if (a == "--address") {
            s.address = value();
        } else if (a == "--budget") {
            s.budget_seconds = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--send-delay") {
            s.send_delay_ms = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--delay-jitter") {
            s.delay_jitter_ms = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--jitter") {
            s.jitter_ms = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--burst") {
            const std::string v = value();
            char* end = nullptr;
            s.burst = std::strtod(v.c_str(), &end);
            if (*end != ':' || !(s.burst >= 0 && s.burst <= 1)) {
                std::fprintf(stderr, "kv_soak: --burst takes P:N\n");
                return false;
            }
            s.burst_length = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
            if (*end != '\0' || s.burst_length == 0) {
                std::fprintf(stderr, "kv_soak: --burst takes P:N\n");
                return false;
            }
        } else if (a == "--reset-at" || a == "--outage") {
            // N[:MS] for a reset (200 ms by default), N:S for an outage
            const std::string v = value();
            const bool reset = a == "--reset-at";
            char* end = nullptr;
            Settings::Stall stall{std::strtoull(v.c_str(), &end, 10), reset ? 200u : 0u};
            if (*end == ':') {
                const double amount = std::strtod(end + 1, &end);
                stall.ms = static_cast<std::uint32_t>(reset ? amount : amount * 1000.0 + 0.5);
            }
            if (*end != '\0' || stall.after == 0 || (!reset && stall.ms == 0)) {
                std::fprintf(stderr, "kv_soak: %s takes %s\n", a.c_str(), reset ? "N[:MS]" : "N:S");
                return false;
            }
            (reset ? s.resets : s.outages).push_back(stall);
        } else if (a == "--retries") {
            s.retries = std::atoi(value().c_str());
        } else if (a == "--log-dir") {
            s.log_dir = value();
        } else {
            std::fprintf(stderr, "kv_soak: unknown option %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    if (s.isolate != "auto" && s.isolate != "on" && s.isolate != "off") {
        std::fprintf(stderr, "kv_soak: --isolate takes auto, on or off\n");
        return false;
    }
    if (s.max_segment_bytes < 1 || s.max_segment_bytes > 16384 || s.max_segments < 1 || s.max_segments > 16) {
        std::fprintf(stderr, "kv_soak: segments 1..16 of 1..16384 bytes\n");
        return false;
    }
    if (s.only) {
        // A replay is for looking at one cycle: its failures are the point.
        s.cycles = 1;
        s.jobs = 1;
        s.control = false;
    }
    return true;
}

// --- a worker process ----------------------------------------------------------

FILE* g_report = nullptr;

void report_line(const std::string& line) {
    std::fprintf(g_report, "%s\n", line.c_str());
    std::fflush(g_report);
}

[[noreturn]] void worker_main(const Settings& settings, const soak::Device& device, int number, bool isolated,
                              int commands, int reports) {
    // Its own process group, so that the watchdog can stop it together with
    // its lpcsim processes.
    setpgid(0, 0);
    // Nothing of the parent's other workers stays open here, and nothing of
    // this worker's own pipes goes on to the lpcsim processes it starts.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != commands && fd != reports) close(fd);
    }
    fcntl(commands, F_SETFD, FD_CLOEXEC);
    fcntl(reports, F_SETFD, FD_CLOEXEC);
    g_report = fdopen(reports, "w");
    if (g_report == nullptr) _exit(2);
    if (isolated && !soak::enter_isolation()) {
        report_line("error network namespace refused");
        _exit(2);
    }
    FILE* in = fdopen(commands, "r");
    // The driver reads its settings when it is loaded, in the worker.
    if (settings.retries > 0) setenv("KV_LINK_RETRIES", std::to_string(settings.retries).c_str(), 1);
    {
        soak::Worker worker(settings, device, number);
        if (!worker.ready()) {
            report_line("error driver library not loaded");
            _exit(2);
        }
        report_line("ready");
        char line[64];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            if (std::strncmp(line, "control", 7) == 0) {
                report_line("control " + soak::encode(worker.run_cycle(0, false, report_line)));
                continue;
            }
            if (std::strncmp(line, "run ", 4) != 0) break;
            const std::uint64_t index = std::strtoull(line + 4, nullptr, 10);
            report_line(soak::encode(worker.run_cycle(index, true, report_line)));
        }
    }
    // A normal exit, so that a leak checker looks at what the unloaded
    // driver left behind.
    std::exit(0);
}

// --- the parent ------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int number = 0;
    FILE* commands = nullptr;
    int reports = -1;
    std::string pending_text;
    bool ready = false;
    bool busy = false;
    bool control = false;  // busy with the fault-free cycle
    std::uint64_t cycle = 0;
    bool in_call = false;
    std::string call_step;
    std::uint64_t call_started = 0;
    std::uint64_t call_bound = 0;
};

Child spawn(const Settings& settings, const soak::Device& device, int number, bool isolated) {
    int to_child[2];
    int from_child[2];
    Child c;
    c.number = number;
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return c;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        worker_main(settings, device, number, isolated, to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid < 0) {
        close(to_child[1]);
        close(from_child[0]);
        return c;
    }
    setpgid(pid, pid);
    c.pid = pid;
    c.commands = fdopen(to_child[1], "w");
    c.reports = from_child[0];
    return c;
}

void release(Child& c) {
    if (c.commands != nullptr) std::fclose(c.commands);
    if (c.reports >= 0) close(c.reports);
    c.commands = nullptr;
    c.reports = -1;
}

// Stops a worker and all it started, and reaps it.
void stop(Child& c) {
    if (c.pid > 0) {
        kill(-c.pid, SIGKILL);
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
    }
    release(c);
}

std::string describe_exit(int status) {
    char text[64];
    if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "worker killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
        std::snprintf(text, sizeof text, "worker exited with status %d", WEXITSTATUS(status));
    }
    return text;
}

std::string progress_line(const CycleOutcome& o) {
    std::string s = "cycle " + std::to_string(o.index) + " [" + soak::special_name(o.special) + "]";
    for (int step = 0; step < soak::kStepCount; ++step) {
        const soak::StepOutcome& st = o.steps[static_cast<std::size_t>(step)];
        s += std::string(" ") + soak::step_name(step) + " " + (st.ran ? std::to_string(st.status) : "-");
    }
    char tail[64];
    if (o.probe_attempts > 1) {
        std::snprintf(tail, sizeof tail, " (after %d connects)", o.probe_attempts);
        s += tail;
    }
    std::snprintf(tail, sizeof tail, "  %.1f s", static_cast<double>(o.cycle_ms) / 1000.0);
    s += tail;
    if (o.fatal() || o.harness_error) s += "  <-- " + o.note;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parse(argc, argv, settings)) return 2;
    signal(SIGPIPE, SIG_IGN);
    soak::Device device;
    if (!soak::find_device(settings.device_id, device)) {
        std::fprintf(stderr, "kv_soak: no device %u\n", static_cast<unsigned>(settings.device_id));
        return 2;
    }

    bool isolated = false;
    if (settings.isolate != "off") {
        isolated = soak::isolation_available();
        if (!isolated && settings.isolate == "on") {
            std::fprintf(stderr, "kv_soak: no network namespace for the workers (needs CAP_SYS_ADMIN)\n");
            return 2;
        }
    }
    int jobs = settings.jobs;
    if (!isolated && jobs > 1) {
        // Every driver binds port 41825 on all addresses: two in one network
        // would take each other's answers.
        std::printf("kv_soak: workers cannot be isolated here; running 1 worker instead of %d\n", jobs);
        jobs = 1;
    }
    jobs = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(jobs), settings.cycles));
    if (jobs < 1) jobs = 1;

    const fs::path work = fs::temp_directory_path() / ("kv_soak_" + std::to_string(getpid()));
    fs::create_directories(work);
    settings.work_dir = work.string();
    if (!settings.log_dir.empty()) fs::create_directories(settings.log_dir);

    std::printf("kv_soak: seed %" PRIu64 ", %" PRIu64 " cycle%s, %d worker%s%s\n", settings.seed, settings.cycles,
                settings.cycles == 1 ? "" : "s", jobs, jobs == 1 ? "" : "s",
                isolated ? ", each on a loopback of its own" : "");
    std::fflush(stdout);

    std::deque<std::uint64_t> queue;
    for (std::uint64_t i = 0; i < settings.cycles; ++i) queue.push_back(settings.first_cycle + i);

    soak::Totals totals;
    std::vector<Child> children;
    for (int n = 0; n < jobs; ++n) children.push_back(spawn(settings, device, n, isolated));
    const std::uint64_t started = now_ms();
    bool stop_now = false;
    bool harness_failure = false;
    bool control_pending = settings.control;

    auto active = [&] {
        for (const Child& c : children) {
            if (c.pid > 0) return true;
        }
        return false;
    };
    // A worker that ended (or was stopped) while a cycle was its own loses
    // that cycle; one is started in its place while cycles remain.
    auto lost = [&](Child& c, bool hang, const std::string& why) {
        if (c.busy && c.control) {
            totals.control_ran = true;
            totals.control_passed = false;
            std::printf("control cycle: %s\n", why.c_str());
        } else if (c.busy) {
            totals.add_lost(c.cycle, hang, why + " (seed of the cycle: replay with --only " + std::to_string(c.cycle) + ")");
            std::printf("cycle %" PRIu64 ": %s\n", c.cycle, why.c_str());
        } else if (!c.ready) {
            std::printf("kv_soak: worker %d did not start: %s\n", c.number, why.c_str());
            harness_failure = true;
        }
        const int number = c.number;
        const bool was_ready = c.ready;
        c = Child{};
        if (!queue.empty() && !stop_now && was_ready) c = spawn(settings, device, number, isolated);
    };

    while (active()) {
        if (settings.budget_seconds != 0 && !queue.empty() && now_ms() - started > settings.budget_seconds * 1000) {
            std::printf("kv_soak: %" PRIu64 " s budget spent; %zu cycle%s not started\n", settings.budget_seconds,
                        queue.size(), queue.size() == 1 ? "" : "s");
            queue.clear();
        }
        // Work for idle workers, or their leave.
        for (Child& c : children) {
            if (c.pid <= 0 || !c.ready || c.busy || c.commands == nullptr) continue;
            if (control_pending && !stop_now) {
                control_pending = false;
                c.busy = c.control = true;
                std::fprintf(c.commands, "control\n");
                std::fflush(c.commands);
            } else if (!queue.empty() && !stop_now) {
                c.cycle = queue.front();
                queue.pop_front();
                c.busy = true;
                std::fprintf(c.commands, "run %" PRIu64 "\n", c.cycle);
                std::fflush(c.commands);
            } else {
                std::fclose(c.commands);  // the worker reads end of input and leaves
                c.commands = nullptr;
            }
        }

        std::vector<pollfd> fds;
        for (const Child& c : children) fds.push_back(pollfd{c.pid > 0 ? c.reports : -1, POLLIN, 0});
        poll(fds.data(), fds.size(), 500);

        for (std::size_t k = 0; k < children.size(); ++k) {
            Child& c = children[k];
            if (c.pid <= 0) continue;
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                const ssize_t n = read(c.reports, buffer, sizeof buffer);
                if (n > 0) {
                    c.pending_text.append(buffer, static_cast<std::size_t>(n));
                } else {
                    int status = 0;
                    waitpid(c.pid, &status, 0);
                    kill(-c.pid, SIGKILL);  // what it left running
                    c.pid = -1;
                    release(c);
                    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    if (c.busy || !c.ready) {
                        lost(c, false, describe_exit(status));
                    } else if (!clean) {
                        // Its cycles are done, but it did not end well (a
                        // memory checker's verdict, for one).
                        std::printf("kv_soak: worker %d: %s\n", c.number, describe_exit(status).c_str());
                        harness_failure = true;
                    }
                    continue;
                }
            }
            std::size_t eol;
            while ((eol = c.pending_text.find('\n')) != std::string::npos) {
                const std::string line = c.pending_text.substr(0, eol);
                c.pending_text.erase(0, eol + 1);
                if (line == "ready") {
                    c.ready = true;
                } else if (line.rfind("error ", 0) == 0) {
                    std::printf("kv_soak: worker %d: %s\n", c.number, line.c_str() + 6);
                    harness_failure = true;
                } else if (line.rfind("call ", 0) == 0) {
                    char step[32] = "";
                    unsigned long long bound = 0;
                    std::sscanf(line.c_str() + 5, "%31s %llu", step, &bound);
                    c.in_call = true;
                    c.call_step = step;
                    c.call_bound = bound;
                    c.call_started = now_ms();
                } else if (line == "end") {
                    c.in_call = false;
                } else if (line.rfind("control ", 0) == 0) {
                    CycleOutcome o;
                    c.busy = c.control = c.in_call = false;
                    totals.control_ran = true;
                    totals.control_passed = soak::decode(line.substr(8), o) && o.fully_successful();
                    std::printf("control %s%s\n", progress_line(o).c_str(),
                                totals.control_passed ? "" : "  <-- a cycle without faults failed");
                } else {
                    CycleOutcome o;
                    if (!soak::decode(line, o)) {
                        std::printf("kv_soak: worker %d said: %s\n", c.number, line.c_str());
                        continue;
                    }
                    c.busy = false;
                    c.in_call = false;
                    totals.add(o);
                    std::printf("%s\n", progress_line(o).c_str());
                    if (o.silent_verify || o.silent_read) {
                        std::printf("SILENT CORRUPTION in cycle %" PRIu64 ": %s\n  replay: %s\n", o.index, o.note.c_str(),
                                    soak::replay_command(settings, std::to_string(o.index)).c_str());
                        stop_now = true;
                    }
                }
            }
            if (c.pid > 0 && c.in_call && now_ms() - c.call_started > c.call_bound + kWatchdogGraceMs) {
                const std::string why = c.call_step + " still running " +
                                        std::to_string((now_ms() - c.call_started) / 1000) + " s after its start (bound " +
                                        std::to_string(c.call_bound / 1000) + " s)";
                stop(c);
                lost(c, true, why);
            }
        }
        if (stop_now) {
            for (Child& c : children) stop(c);
        }
        std::fflush(stdout);
    }

    const double wall = static_cast<double>(now_ms() - started) / 1000.0;
    std::printf("%s", soak::table(totals, settings, wall, jobs, isolated).c_str());
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (harness_failure) {
        std::printf("kv_soak: FAILED (harness)\n");
        return 2;
    }
    const bool failed = totals.failed();
    std::printf("kv_soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
