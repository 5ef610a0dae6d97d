// kvflash with its defaults against lpcsim processes, as a person at a
// terminal runs it:
//   - a full chip (496 KB above the protected first 8 KB, `program --erase
//     --verify`) on the datasheet board (`lpcsim --timing datasheet`): the
//     wall time against the board's own flash work (lpcsim's copies and
//     erases) plus the time the same datagrams take on the wire of 100 Mbit
//     Ethernet (every datagram of the debug log with its UDP, IP and Ethernet
//     framing, preamble and gap, at least a minimal frame);
//   - the cost of the driver's debug log, which kvflash always keeps: a clean
//     full program at delay 0 with the log against the same run where
//     kvflash cannot make its log file (TMPDIR names no folder), best of
//     three each;
//   - kvflash's peak memory (the child's maximum resident set) for that
//     program against an idle `kvflash version`.
//
//   build/bench/kvflash_bench [--quick]
//
// --quick makes one run of each instead of three. Run it in a network
// namespace of its own (it listens on 127.0.0.2:41825):
//   unshare -n sh -c 'ip link set lo up; build/bench/kvflash_bench --quick'
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFlashSize = 0x7E000;  // 504 KB: all of the LPC2378's flash
constexpr std::uint32_t kWritten = 0x2000;
const std::string kAddress = "127.0.0.2";

// The kvflash command line against the target (as run_kvflash builds it).
std::vector<std::string> kvflash_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KV_KVFLASH_PATH, "--library", KV_DRIVER_PATH, "--ip",     kAddress, "--mac",
                                     "00:00:00:00:00:00", "--if", "lo",           "--device", "LPC2378", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct Measured {
    int exit_code = -1;
    double seconds = 0;
    long max_rss_kb = 0;
};

// Runs argv to its end with the environment changes (as kvbench::Child
// takes them); the child's own peak memory from wait4.
Measured run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& out_file) {
    Measured m;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : env) replaced = replaced || entry.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    for (const std::string& x : env) {
        if (x.back() != '=') env_text.push_back(x);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    std::vector<char*> args;
    for (auto& a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return m;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return m;
    m.seconds = kvbench::seconds_since(start);
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.max_rss_kb = usage.ru_maxrss;
    return m;
}

// The bytes of one logged datagram: each character, an escape ("\d", "\1b")
// counting as one byte. A backslash of the data followed by a hexadecimal
// digit is taken for an escape, so the count is close, not exact.
std::size_t logged_bytes(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i, ++n) {
        if (text[i] != '\\' || i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) continue;
        ++i;
        if (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) && text[i] != 'd' &&
            text[i] != 'a') {
            ++i;
        }
    }
    return n;
}

// The seconds that the log's datagrams take on 100 Mbit Ethernet: payload,
// 8 bytes UDP, 20 IP, 14 Ethernet header and 4 FCS (at least 64 bytes a
// frame), 8 preamble and 12 gap.
double wire_seconds(const std::string& log, long* datagrams) {
    double bits = 0;
    *datagrams = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tx> ", 0) != 0 && line.rfind("rx> ", 0) != 0) continue;
        const std::size_t frame = std::max<std::size_t>(64, logged_bytes(line.substr(4)) + 8 + 20 + 14 + 4);
        bits += 8.0 * static_cast<double>(frame + 8 + 12);
        ++*datagrams;
    }
    return bits / 100e6;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (argc > 2 || (argc == 2 && !quick)) {
        std::fprintf(stderr, "usage: kvflash_bench [--quick]\n");
        return 2;
    }
    const int runs = quick ? 1 : 3;
    const std::string dir = (fs::temp_directory_path() / ("kv_kvflash_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    const std::string hex = dir + "/image.hex";
    const std::vector<std::uint8_t> image = kvbench::random_bytes(kFlashSize - kWritten, 23);
    kvbench::write_hex(hex, kWritten, image);
    int failures = 0;

    // A full chip on the datasheet board with kvflash's defaults.
    {
        const std::string flash = dir + "/datasheet.flash";
        const std::string log = dir + "/datasheet.log";
        kvbench::Lpcsim sim(kAddress, {"--timing", "datasheet", "--flash", flash}, dir + "/datasheet.sim");
        if (!sim.ready()) return 1;
        const kvbench::KvflashRun k =
            kvbench::run_kvflash(kAddress, {"--log", log, "program", hex, "--erase", "--verify"}, {}, dir + "/ds.out", 600);
        const std::string summary = sim.stop();
        const std::string checked = kvbench::check_flash(flash, image, kWritten);
        long long work_ms = kvbench::number_after(summary, "of which copies and erases ");
        // One erase of the written sectors and 1 ms per 256 bytes copied,
        // where lpcsim's summary has no figure of its own.
        if (work_ms < 0) work_ms = 400 + static_cast<long long>(image.size()) / 256;
        long datagrams = 0;
        const double wire = wire_seconds(kvbench::decoded_log(log), &datagrams);
        const double limit = static_cast<double>(work_ms) / 1e3 + wire;
        std::printf("full chip, kvflash program --erase --verify (496 KB), lpcsim --timing datasheet, kvflash's defaults:\n");
        std::printf("  %.2f s (exit %d, flash %s); flash work %.2f s + %ld datagrams on 100 Mbit Ethernet %.2f s = %.2f s; "
                    "ratio %.3f (goal 1.15)\n",
                    k.seconds, k.exit_code, checked.c_str(), work_ms / 1e3, datagrams, wire, limit, k.seconds / limit);
        failures += k.exit_code != 0 || checked != "ok";
    }

    // The debug log's cost: a clean program at delay 0, with and without it.
    {
        auto best_of = [&](bool with_log) {
            double best = 1e9;
            for (int i = 0; i < runs; ++i) {
                const std::string flash = dir + "/log.flash";
                fs::remove(flash);
                kvbench::Lpcsim sim(kAddress, {"--flash", flash}, dir + "/log.sim");
                if (!sim.ready()) return -1.0;
                std::vector<std::string> env;
                if (!with_log) env.push_back("TMPDIR=" + dir + "/no-such-folder");
                const kvbench::KvflashRun k = kvbench::run_kvflash(
                    kAddress, {"--delay", "0", "program", hex, "--erase", "--no-verify"}, env, dir + "/log.out", 600);
                sim.stop();
                if (k.exit_code != 0) return -1.0;
                best = std::min(best, k.seconds);
            }
            return best;
        };
        const double with_log = best_of(true);
        const double without = best_of(false);
        std::printf("debug log: clean program --erase --no-verify (496 KB) at delay 0, best of %d: %.3f s with kvflash's "
                    "log, %.3f s without; logging costs %.1f %% (goal at most 5 %%)\n",
                    runs, with_log, without, 100.0 * (with_log - without) / without);
        failures += with_log < 0 || without < 0;
    }

    // Peak memory of a 504 KB program against an idle kvflash.
    {
        const std::string flash = dir + "/memory.flash";
        const Measured idle = run_measured(kvflash_argv({"version"}), {}, dir + "/idle.out");
        kvbench::Lpcsim sim(kAddress, {"--flash", flash}, dir + "/memory.sim");
        if (!sim.ready()) return 1;
        const std::string full_hex = dir + "/full.hex";
        kvbench::write_hex(full_hex, kWritten, image);
        const Measured m =
            run_measured(kvflash_argv({"--delay", "0", "program", full_hex, "--erase", "--no-verify"}), {}, dir + "/memory.out");
        sim.stop();
        const double image_kb = static_cast<double>(image.size()) / 1024.0;
        std::printf("peak memory: kvflash program of %.0f KB: %ld KB, idle kvflash version: %ld KB; %.1fx the image above "
                    "idle (goal at most 4x)\n",
                    image_kb, m.max_rss_kb, idle.max_rss_kb, (m.max_rss_kb - idle.max_rss_kb) / image_kb);
        failures += m.exit_code != 0;
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
