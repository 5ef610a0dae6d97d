// Erase in runs, end to end: `kvflash program IMAGE --erase --verify` of a
// 496 KB image at 0x2000 against `lpcsim --timing datasheet`, with the
// erase-runs setting on and off, beside an erase of the whole device followed
// by the program (with verify) alone. Prints each run's wall time and the
// erase commands lpcsim received (from its trace), and the ratio of each
// erase-and-program run to that reference; checks lpcsim's flash file
// against the image after every run.
//
//   build/bench/erase_runs_bench [--delay MS]
//
// Run it in a network namespace of its own (it listens on 127.0.0.2:41825):
//   unshare -n sh -c 'ip link set lo up; build/bench/erase_runs_bench'
//
// The setting reaches the library through KV_ERASE_RUNS in kvflash's
// environment, or through kvflash's --erase-runs / --no-erase-runs where
// kvflash has them.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFirst = 0x2000;
constexpr std::uint32_t kEnd = 0x7E000;  // 496 KB: the LPC2378's flash above the protected 8 KB
const std::string kAddress = "127.0.0.2";

struct Result {
    std::string name;
    double seconds = 0;
    int erase_commands = 0;
    std::string outcome;  // "ok", or what failed
};

// The steps run against one fresh (blank) target; each a list of kvflash
// arguments and its environment.
struct Step {
    std::vector<std::string> args;
    std::vector<std::string> env;
};

Result run(const std::string& name, const std::vector<Step>& steps, const std::string& dir,
           const std::vector<std::uint8_t>& image) {
    Result r{name, 0, 0, "ok"};
    const std::string flash = dir + "/" + name + ".flash";
    fs::remove(flash);
    kvbench::Lpcsim sim(kAddress, {"--timing", "datasheet", "--trace", "--flash", flash}, dir + "/" + name + ".sim");
    if (!sim.ready()) return {name, 0, 0, "lpcsim did not start"};
    for (const Step& s : steps) {
        const kvbench::KvflashRun k = kvbench::run_kvflash(kAddress, s.args, s.env, dir + "/" + name + ".out", 600);
        r.seconds += k.seconds;
        if (k.exit_code != 0 && r.outcome == "ok") {
            r.outcome = "failed: kvflash exit " + std::to_string(k.exit_code) + ": " + k.output.substr(0, 200);
        }
    }
    const std::string trace = sim.stop();
    r.erase_commands = kvbench::traced_commands(trace, "E ");
    if (r.outcome == "ok") {
        const std::string flash_check = kvbench::check_flash(flash, image, kFirst);
        if (flash_check != "ok") r.outcome = "flash " + flash_check;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string delay = "0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--delay" && i + 1 < argc) {
            delay = argv[++i];
        } else {
            std::fprintf(stderr, "usage: erase_runs_bench [--delay MS]\n");
            return 2;
        }
    }
    const std::string dir = (fs::temp_directory_path() / ("kv_erase_runs_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    const std::string hex = dir + "/image.hex";
    const std::vector<std::uint8_t> image = kvbench::random_bytes(kEnd - kFirst, 20);
    kvbench::write_hex(hex, kFirst, image);

    // kvflash turns the setting on itself once it has the flag; then the
    // flag, not the environment, decides.
    const bool flag = kvbench::kvflash_knows("--no-erase-runs", dir + "/help.out");
    const std::vector<std::string> target = {"--delay", delay};
    auto program = [&](bool erase, bool runs) {
        Step s{target, {}};
        if (erase && flag) s.args.push_back(runs ? "--erase-runs" : "--no-erase-runs");
        s.env.push_back(runs ? "KV_ERASE_RUNS=1" : "KV_ERASE_RUNS=");
        s.args.insert(s.args.end(), {"program", hex});
        // kvflash's program erases by default once it has the flag.
        if (erase) {
            s.args.push_back("--erase");
        } else if (flag) {
            s.args.push_back("--no-erase");
        }
        s.args.push_back("--verify");
        return s;
    };
    Step erase_all{target, {"KV_ERASE_RUNS="}};
    erase_all.args.insert(erase_all.args.end(), {"erase", "--all"});

    std::printf("kvflash program IMAGE --erase --verify, 496 KB at 0x2000, lpcsim --timing datasheet, --delay %s\n",
                delay.c_str());
    std::printf("(setting given through %s)\n\n", flag ? "kvflash --erase-runs / --no-erase-runs" : "KV_ERASE_RUNS");
    const Result on = run("runs_on", {program(true, true)}, dir, image);
    const Result off = run("runs_off", {program(true, false)}, dir, image);
    const Result reference = run("reference", {erase_all, program(false, false)}, dir, image);

    std::printf("%-44s %10s %15s %12s  %s\n", "run", "wall s", "erase commands", "x reference", "flash / outcome");
    for (const Result* r : {&on, &off, &reference}) {
        const char* label = r == &on    ? "erase runs on  (program --erase --verify)"
                            : r == &off ? "erase runs off (program --erase --verify)"
                                        : "reference: erase --all, then program --verify";
        char ratio[16] = "-";
        if (r != &reference && reference.seconds > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r->seconds / reference.seconds);
        std::printf("%-44s %10.2f %15d %12s  %s\n", label, r->seconds, r->erase_commands, ratio, r->outcome.c_str());
    }
    std::printf("\ngoal: one erase command with the setting on, and within 1.1x of the reference\n");
    fs::remove_all(dir);
    return on.outcome == "ok" && off.outcome == "ok" && reference.outcome == "ok" ? 0 : 1;
}
