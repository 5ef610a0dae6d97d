// Pacing against a target whose receive side is slow and small, and against
// links that lose at random.
//
// Overflow: a full 504 KB `kvflash program IMAGE --erase --verify` against
// `lpcsim --rx-queue N --line-time US --timing datasheet`, for three receive
// sides (the reference one of 4 datagrams and 300 us, a slower and a faster
// one), each at
//   - the fixed default send delay of 50 ms,
//   - the smallest fixed delay that succeeds (found here by search),
//   - a delay of 0 with link recovery (KV_LINK_RETRIES),
//   - the automatic pace (KV_SEND_DELAY=auto with link recovery, 50 ms its
//     ceiling).
// Prints each run's wall time, the datagrams the target's full queue lost
// (lpcsim's summary), the losses the driver recovered ("Link recovery: ...
// recovered" lines of its debug log), whether lpcsim's flash file holds the
// image, and the ratio of the automatic pace to the model's own limit (line
// time x datagrams of a loss-free run, plus the time of the copies and the
// erase) and to the 50 ms default.
//
// Random loss: the same program (of the full image at 0.1 % drop, of its
// first 64 KB at 1 %) against seeded `lpcsim --drop`, `--duplicate` and
// `--delay` faults, and against the reference receive side with 1 % drop as
// well: fixed delays of 0, 1, 2 and 4 ms with recovery, as kvflash runs them,
// and auto, with the ratio of auto to the best of them.
//
// A run that fails is printed as failed, with kvflash's exit code and first
// words.
//
//   build/bench/pacing_bench [--quick] [--skip-50ms] [--overflow | --random] [--only N] [--retries N]
//
// --quick (a few minutes) leaves out the 50 ms runs and the runs at 0 with
// recovery, searches the smallest fixed delay from 1 ms, and tries two fixed
// delays on each lossy link (0 and 1 ms, on the one that overflows 1 and 2); --overflow and --random run one part.
// Run it in a network namespace of its own (it listens on 127.0.0.2:41825):
//   unshare -n sh -c 'ip link set lo up; build/bench/pacing_bench --quick'
// The three 50 ms runs (about 14 minutes each) run side by side, each in a
// network namespace of its own, where `unshare -n` works; else one by one.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFlashSize = 0x7E000;  // 504 KB: all of the LPC2378's flash
constexpr std::uint32_t kWritten = 0x2000;     // the driver never writes below
const std::string kAddress = "127.0.0.2";
constexpr unsigned kImageSeed = 19;

struct Setting {
    const char* name;
    unsigned queue;
    unsigned line_time_us;
};
const Setting kSettings[] = {
    {"queue 4, 300 us", 4, 300},
    {"slower: queue 4, 2000 us", 4, 2000},
    {"faster: queue 8, 100 us", 8, 100},
};

// Links that lose at random, whatever the pace, and one that does both; each
// with the lpcsim options of its faults and the size of its image.
struct LossyLink {
    const char* name;
    std::vector<std::string> faults;
    bool small;         // the 64 KB image rather than the full one
    int quick_from_ms;  // --quick tries this fixed delay and the next
};
const LossyLink kLossyLinks[] = {
    {"drop 0.1 %", {"--drop", "0.001", "--seed", "1"}, false, 0},
    {"drop 1 %", {"--drop", "0.01", "--seed", "1"}, true, 0},
    {"drop 1 %, dup 1 %, 0-20 ms", {"--drop", "0.01", "--duplicate", "0.01", "--delay", "0:20", "--seed", "1"}, true, 0},
    {"queue 4, 300 us, drop 1 %", {"--rx-queue", "4", "--line-time", "300", "--drop", "0.01", "--seed", "1"}, true, 1},
};
constexpr std::uint32_t kSmallImage = 64 * 1024;

enum class Mode { fixed, recovery, automatic };

struct Row {
    int exit_code = -2;  // -1: stopped at its time limit; -2: not run
    double seconds = 0;
    long long lost = -1;
    long long recovered = -1;
    long long datagrams = -1;
    long long work_ms = -1;
    std::string flash = "-";
    std::string note;
    bool ok() const { return exit_code == 0 && flash == "ok"; }
};

struct Context {
    std::string self;
    std::string dir;
    std::string hex;
    std::string hex_small;  // the first 64 KB of the image
    std::vector<std::uint8_t> image;
    int retries = 10;
    bool kvflash_delay_auto = false;  // kvflash takes --delay auto itself
};

// One run against a fresh, blank target.
Row run_link(const Context& c, const std::vector<std::string>& faults, bool small, Mode mode, int delay_ms,
             double limit_s, const std::string& tag);

Row run_row(const Context& c, const Setting& s, Mode mode, int delay_ms, double limit_s, const std::string& tag) {
    return run_link(c, {"--rx-queue", std::to_string(s.queue), "--line-time", std::to_string(s.line_time_us)}, false,
                    mode, delay_ms, limit_s, tag);
}

Row run_link(const Context& c, const std::vector<std::string>& faults, bool small, Mode mode, int delay_ms,
             double limit_s, const std::string& tag) {
    Row row;
    const std::string base = c.dir + "/" + tag;
    const std::string flash = base + ".flash";
    const std::string log = base + ".log";
    fs::remove(flash);
    fs::remove(log);
    std::vector<std::string> sim_args = {"--timing", "datasheet", "--flash", flash};
    sim_args.insert(sim_args.end(), faults.begin(), faults.end());
    kvbench::Lpcsim sim(kAddress, sim_args, base + ".sim");
    if (!sim.ready()) {
        row.note = "lpcsim did not start";
        return row;
    }
    std::vector<std::string> env = {"KV_ERASE_RUNS=1", "KV_SEND_DELAY=", "KV_LINK_RETRIES="};
    std::string delay = std::to_string(delay_ms);
    if (mode != Mode::fixed) env.push_back("KV_LINK_RETRIES=" + std::to_string(c.retries));
    if (mode == Mode::automatic) {
        env.push_back("KV_SEND_DELAY=auto");
        if (c.kvflash_delay_auto) delay = "auto";
    }
    const kvbench::KvflashRun k = kvbench::run_kvflash(
        kAddress,
        {"--delay", delay, "--retries", mode == Mode::fixed ? "0" : std::to_string(c.retries), "--log", log, "program",
         small ? c.hex_small : c.hex, "--erase", "--verify"},
        env, base + ".out", limit_s);
    const std::string summary = sim.stop();
    row.exit_code = k.exit_code;
    row.seconds = k.seconds;
    row.lost = kvbench::number_after(summary, "receive queue: lost ");
    row.datagrams = kvbench::number_after(summary, "datagrams in ");
    row.work_ms = kvbench::number_after(summary, "of which copies and erases ");
    row.recovered = kvbench::log_lines(kvbench::decoded_log(log), "Link recovery: ", " recovered");
    const auto first = c.image.begin() + kWritten;
    row.flash = kvbench::check_flash(flash, std::vector<std::uint8_t>(first, small ? first + kSmallImage : c.image.end()),
                                     kWritten);
    if (k.exit_code == -1) {
        char text[64];
        std::snprintf(text, sizeof text, "stopped after %.0f s", limit_s);
        row.note = text;
    } else if (k.exit_code != 0) {
        // kvflash's own line about what failed.
        const std::size_t at = k.output.find("kvflash: ");
        const std::string said = at == std::string::npos ? k.output : k.output.substr(at + 9);
        row.note = "kvflash exit " + std::to_string(k.exit_code) + ": " + said.substr(0, std::min<std::size_t>(90, said.find('\n')));
    }
    fs::remove(flash);
    return row;
}

// --- one row in a process (and network namespace) of its own --------------

void write_row(const std::string& path, const Row& r) {
    std::ofstream out(path);
    out << r.exit_code << "\n" << r.seconds << "\n" << r.lost << "\n" << r.recovered << "\n" << r.datagrams << "\n"
        << r.work_ms << "\n" << r.flash << "\n" << r.note << "\n";
}

Row read_row(const std::string& path) {
    Row r;
    std::ifstream in(path);
    if (!(in >> r.exit_code >> r.seconds >> r.lost >> r.recovered >> r.datagrams >> r.work_ms)) {
        r = Row{};
        r.note = "the run left no result";
        return r;
    }
    in.ignore();
    std::getline(in, r.flash);
    std::getline(in, r.note);
    return r;
}

// The 50 ms runs of the chosen settings, side by side where each can have a
// network namespace of its own.
std::map<int, Row> default_delay_rows(const Context& c, const std::vector<int>& settings) {
    std::map<int, Row> rows;
    kvbench::Child probe({"unshare", "-n", "true"}, {}, c.dir + "/probe.out");
    const bool parallel = probe.wait(10) == 0 && settings.size() > 1;
    if (!parallel) {
        for (int i : settings) rows[i] = run_row(c, kSettings[i], Mode::fixed, 50, 3600, "fixed50_" + std::to_string(i));
        return rows;
    }
    std::vector<std::unique_ptr<kvbench::Child>> children;
    for (int i : settings) {
        const std::string result = c.dir + "/fixed50_" + std::to_string(i) + ".row";
        children.push_back(std::make_unique<kvbench::Child>(
            std::vector<std::string>{"unshare", "-n", c.self, "--row", std::to_string(i), "--dir", c.dir, "--hex",
                                     c.hex, "--result", result},
            std::vector<std::string>{}, result + ".out"));
    }
    for (auto& child : children) child->wait(3700);
    for (int i : settings) rows[i] = read_row(c.dir + "/fixed50_" + std::to_string(i) + ".row");
    return rows;
}

// In a fresh network namespace: bring loopback up, run the 50 ms row.
int row_main(Context& c, int setting, const std::string& result) {
    kvbench::Child lo({"ip", "link", "set", "lo", "up"}, {}, result + ".ip");
    lo.wait(10);
    c.image = kvbench::random_bytes(kFlashSize, kImageSeed);  // as the parent wrote it
    write_row(result, run_row(c, kSettings[setting], Mode::fixed, 50, 3600, "fixed50_" + std::to_string(setting)));
    return 0;
}

// --- the table --------------------------------------------------------------

void print_row(const char* setting, const std::string& what, const Row& r) {
    auto count = [](long long v) { return v < 0 ? std::string("-") : std::to_string(v); };
    char wall[16] = "-";
    if (r.exit_code != -2) std::snprintf(wall, sizeof wall, "%.1f", r.seconds);
    const std::string outcome = r.exit_code == -2 ? r.note : r.ok() ? "ok" : "FAILED" + (r.note.empty() ? "" : ": " + r.note);
    std::printf("%-26s %-22s %8s %6s %10s  %-19s %s\n", setting, what.c_str(), wall, count(r.lost).c_str(),
                count(r.recovered).c_str(), r.flash.c_str(), outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Context c;
    c.self = fs::absolute(argv[0]).string();
    bool skip_default = false;
    bool quick = false;
    bool overflow_rows = true;
    bool lossy_rows = true;
    std::vector<int> settings = {0, 1, 2};
    int row_setting = -1;
    std::string result;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--skip-50ms") {
            skip_default = true;
        } else if (a == "--quick") {
            quick = true;
            skip_default = true;
        } else if (a == "--overflow") {
            lossy_rows = false;
        } else if (a == "--random") {
            overflow_rows = false;
        } else if (a == "--only" && value) {
            settings = {std::atoi(argv[++i])};
            if (settings[0] < 0 || settings[0] > 2) return 2;
        } else if (a == "--retries" && value) {
            c.retries = std::atoi(argv[++i]);
        } else if (a == "--row" && value) {
            row_setting = std::atoi(argv[++i]);
        } else if (a == "--dir" && value) {
            c.dir = argv[++i];
        } else if (a == "--hex" && value) {
            c.hex = argv[++i];
        } else if (a == "--result" && value) {
            result = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: pacing_bench [--quick] [--skip-50ms] [--overflow | --random] [--only 0|1|2] [--retries N]\n");
            return 2;
        }
    }
    if (row_setting >= 0) return row_main(c, row_setting, result);

    c.dir = (fs::temp_directory_path() / ("kv_pacing_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(c.dir);
    c.hex = c.dir + "/image.hex";
    c.image = kvbench::random_bytes(kFlashSize, kImageSeed);
    // The image holds all of flash; its file starts where the driver writes, since
    // kvflash refuses bytes of the protected first 8 KB that it would drop.
    kvbench::write_hex(c.hex, kWritten, std::vector<std::uint8_t>(c.image.begin() + kWritten, c.image.end()));
    c.hex_small = c.dir + "/image64.hex";
    kvbench::write_hex(c.hex_small, kWritten,
                       std::vector<std::uint8_t>(c.image.begin() + kWritten, c.image.begin() + kWritten + kSmallImage));
    c.kvflash_delay_auto = kvbench::kvflash_knows("auto", c.dir + "/help.out");

    std::printf("kvflash program IMAGE --erase --verify, 504 KB, lpcsim --rx-queue N --line-time US --timing datasheet\n");
    std::printf("recovery: KV_LINK_RETRIES=%d; auto: KV_SEND_DELAY=auto%s, ceiling 50 ms; KV_ERASE_RUNS=1 throughout\n\n",
                c.retries, c.kvflash_delay_auto ? " (kvflash --delay auto)" : "");
    std::fflush(stdout);

    int failures = 0;
    std::map<int, Row> fixed50;
    if (!overflow_rows) settings.clear();
    if (skip_default) {
        for (int i : settings) fixed50[i].note = "skipped (--skip-50ms)";
    } else {
        fixed50 = default_delay_rows(c, settings);
    }

    if (!settings.empty()) {
        std::printf("%-26s %-22s %8s %6s %10s  %-19s %s\n", "receive side", "send delay", "wall s", "lost", "recovered",
                    "flash", "outcome");
    }
    for (int i : settings) {
        const Setting& s = kSettings[i];
        const std::string tag = std::to_string(i);
        print_row(s.name, "fixed 50 ms", fixed50[i]);

        // The smallest fixed delay that succeeds: doubling from 0, then
        // halving the gap between the last failure and the first success.
        int low = -1;  // the largest delay seen to fail
        int high = -1;
        Row found;
        for (int d : quick ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{0, 1, 2, 4, 8, 16, 32, 50}) {
            const Row r = run_row(c, s, Mode::fixed, d, 300, "search" + tag + "_" + std::to_string(d));
            if (r.ok()) {
                high = d;
                found = r;
                break;
            }
            low = d;
        }
        while (high > 0 && high - low > 1) {
            const int mid = (low + high) / 2;
            const Row r = run_row(c, s, Mode::fixed, mid, 300, "search" + tag + "_" + std::to_string(mid));
            if (r.ok()) {
                high = mid;
                found = r;
            } else {
                low = mid;
            }
        }
        if (high < 0) found.note = "no delay up to 50 ms succeeded";
        print_row("", high < 0 ? std::string("smallest fixed: none") : "smallest fixed: " + std::to_string(high) + " ms",
                  found);

        const double limit_s = found.ok() ? std::max(120.0, 3 * found.seconds) : 600.0;
        Row recovery;
        recovery.note = "skipped (--quick)";
        if (!quick) recovery = run_row(c, s, Mode::recovery, 0, limit_s, "recovery" + tag);
        print_row("", "0 with recovery", recovery);
        const Row automatic = run_row(c, s, Mode::automatic, 50, limit_s, "auto" + tag);
        print_row("", "auto", automatic);

        // The model's own limit: its line time for every datagram of a
        // loss-free run, and the time its copies and its erase held it.
        const Row* clean = found.ok() && found.lost == 0         ? &found
                           : fixed50[i].ok() && fixed50[i].lost == 0 ? &fixed50[i]
                                                                      : nullptr;
        if (clean != nullptr && clean->datagrams > 0 && clean->work_ms >= 0) {
            const double limit = static_cast<double>(clean->datagrams) * s.line_time_us / 1e6 +
                                 static_cast<double>(clean->work_ms) / 1e3;
            std::printf("%-26s model limit %.2f s (%lld datagrams x %u us + %lld ms copies and erase)", "", limit,
                        clean->datagrams, s.line_time_us, clean->work_ms);
            if (automatic.ok()) std::printf("; auto %.2fx the limit", automatic.seconds / limit);
            if (automatic.ok() && fixed50[i].ok()) std::printf(", %.1fx faster than 50 ms", fixed50[i].seconds / automatic.seconds);
            std::printf("\n");
            // Link recovery's confirmations (every block read back, every
            // chunk read twice) send more datagrams than the run above: the
            // same limit for auto's own datagrams.
            if (automatic.ok() && automatic.datagrams > 0 && automatic.work_ms >= 0) {
                const double own = static_cast<double>(automatic.datagrams) * s.line_time_us / 1e6 +
                                   static_cast<double>(automatic.work_ms) / 1e3;
                std::printf("%-26s model limit for auto's own %lld datagrams %.2f s; auto %.2fx that limit\n", "",
                            automatic.datagrams, own, automatic.seconds / own);
            }
        }
        std::fflush(stdout);
        for (const Row& r : {fixed50[i], found, recovery, automatic}) failures += r.exit_code != -2 && !r.ok();
    }
    if (!settings.empty()) {
        std::printf("\ngoal: auto within 1.5x of the model limit and at least 20x faster than 50 ms, the flash identical "
                    "to the image in every run\n\n");
    }

    // Links that lose at random (and one that overflows too): each fixed
    // delay with recovery as kvflash runs it (--retries and KV_LINK_RETRIES
    // as above), against auto. The faults are seeded, so every run of a link
    // meets the same losses as long as it sends the same datagrams.
    if (lossy_rows) {
        std::printf("%-26s %-22s %8s %6s %10s  %-19s %s\n", "lossy link", "send delay", "wall s", "lost",
                    "recovered", "flash", "outcome");
    }
    for (std::size_t i = 0; lossy_rows && i < std::size(kLossyLinks); ++i) {
        const LossyLink& link = kLossyLinks[i];
        const std::string tag = "lossy" + std::to_string(i);
        const char* size = link.small ? "64 KB" : "496 KB";
        double best = 0;
        int best_delay = -1;
        const std::vector<int> delays =
            quick ? std::vector<int>{link.quick_from_ms, link.quick_from_ms + 1} : std::vector<int>{0, 1, 2, 4};
        for (int d : delays) {
            const Row r = run_link(c, link.faults, link.small, Mode::recovery, d, 900, tag + "_" + std::to_string(d));
            print_row(d == delays.front() ? link.name : "", "fixed " + std::to_string(d) + " ms, " + size, r);
            if (r.ok() && (best_delay < 0 || r.seconds < best)) {
                best = r.seconds;
                best_delay = d;
            }
            failures += !r.ok();
        }
        const Row automatic = run_link(c, link.faults, link.small, Mode::automatic, 50,
                                       best_delay >= 0 ? std::max(120.0, 5 * best) : 900, tag + "_auto");
        print_row("", std::string("auto, ") + size, automatic);
        failures += !automatic.ok();
        if (automatic.ok() && best_delay >= 0) {
            std::printf("%-26s auto %.2fx the best fixed delay (%d ms, %.1f s)\n", "", automatic.seconds / best, best_delay,
                        best);
        }
        std::fflush(stdout);
    }
    if (lossy_rows) {
        std::printf("\ngoal: on each lossy link auto within 1.3x of the best fixed delay, the flash identical to the "
                    "image in every run\n");
    }
    fs::remove_all(c.dir);
    return failures == 0 ? 0 : 1;
}
