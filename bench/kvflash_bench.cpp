// kvflash with its defaults against lpcsim processes, as a person at a
// terminal runs it:
//   - a full chip (496 KB above the protected first 8 KB, `program --erase
//     --verify`) on the datasheet board (`lpcsim --timing datasheet`): the
//     wall time against the board's own flash work (lpcsim's copies and
//     erases) plus the time the same datagrams take on the wire of 100 Mbit
//     Ethernet (every datagram of the debug log with its UDP, IP and Ethernet
//     framing, preamble and gap, at least a minimal frame);
//   - the cost of the driver's debug log, which kvflash always keeps: a clean
//     full program at delay 0 with the log against the same run where the
//     driver refuses the log's path (kvflash's temporary folder is one whose
//     log path is longer than 259 characters), in turn,
//     best of nine each (three with --quick);
//   - kvflash's peak memory (its maximum resident set, as /usr/bin/time
//     reports it) for that program against an idle `kvflash version`.
//
//   build/bench/kvflash_bench [--quick]
//
// --quick runs three of the log's pairs instead of nine. Run it in a network
// namespace of its own (it listens on 127.0.0.2:41825):
//   unshare -n sh -c 'ip link set lo up; build/bench/kvflash_bench --quick'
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
    const int log_runs = quick ? 3 : 9;  // the log's cost is a few per cent of 0.2 s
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

    // The debug log's cost: a clean program at delay 0, with and without it,
    // the two in turn, so that a busy moment of the machine weighs on both
    // alike; the best of each.
    {
        auto one = [&](bool with_log) {
            const std::string flash = dir + "/log.flash";
            fs::remove(flash);
            kvbench::Lpcsim sim(kAddress, {"--flash", flash}, dir + "/log.sim");
            if (!sim.ready()) return -1.0;
            std::vector<std::string> env;
            // Without the log: a temporary folder whose log file path is
            // longer than the driver keeps (259 characters), so that the
            // driver writes no log and kvflash keeps its other temporary
            // files (the image it hands the driver) as always.
            if (!with_log) {
                const std::string folder = dir + "/" + std::string(250, 'n');
                std::filesystem::create_directories(folder);
                env.push_back("TMPDIR=" + folder);
            }
            const kvbench::KvflashRun k = kvbench::run_kvflash(
                kAddress, {"--delay", "0", "program", hex, "--erase", "--no-verify"}, env, dir + "/log.out", 600);
            sim.stop();
            return k.exit_code == 0 ? k.seconds : -1.0;
        };
        double with_log = 1e9;
        double without = 1e9;
        for (int i = 0; i < log_runs && with_log > 0 && without > 0; ++i) {
            const double a = one(true);
            const double b = one(false);
            with_log = a < 0 ? a : std::min(with_log, a);
            without = b < 0 ? b : std::min(without, b);
        }
        std::printf("debug log: clean program --erase --no-verify (496 KB) at delay 0, best of %d in turn: %.3f s with "
                    "kvflash's log, %.3f s without; logging costs %.1f %% (goal at most 5 %%)\n",
                    log_runs, with_log, without, 100.0 * (with_log - without) / without);
        failures += with_log < 0 || without < 0;
    }

    // Peak memory of a 504 KB program against an idle kvflash, as
    // /usr/bin/time reports it (a child's own ru_maxrss would carry over the
    // maximum of this benchmark, which spawns it, across exec).
    if (fs::exists("/usr/bin/time")) {
        const std::vector<std::string> timed = {"/usr/bin/time", "-f", "max-rss-kb %M"};
        const auto peak_kb = [](const kvbench::KvflashRun& r) {
            const auto at = r.output.rfind("max-rss-kb ");
            return at == std::string::npos ? -1L : std::atol(r.output.c_str() + at + 11);
        };
        const std::string flash = dir + "/memory.flash";
        const kvbench::KvflashRun idle = kvbench::run_kvflash(kAddress, {"version"}, {}, dir + "/idle.out", 60, timed);
        kvbench::Lpcsim sim(kAddress, {"--flash", flash}, dir + "/memory.sim");
        if (!sim.ready()) return 1;
        const std::string full_hex = dir + "/full.hex";
        kvbench::write_hex(full_hex, kWritten, image);
        const kvbench::KvflashRun m = kvbench::run_kvflash(
            kAddress, {"--delay", "0", "program", full_hex, "--erase", "--no-verify"}, {}, dir + "/memory.out", 600, timed);
        sim.stop();
        const double image_kb = static_cast<double>(image.size()) / 1024.0;
        std::printf("peak memory: kvflash program of %.0f KB: %ld KB, idle kvflash version: %ld KB; %.1fx the image above "
                    "idle (goal at most 4x)\n",
                    image_kb, peak_kb(m), peak_kb(idle), (peak_kb(m) - peak_kb(idle)) / image_kb);
        failures += m.exit_code != 0 || peak_kb(m) < 0 || peak_kb(idle) < 0;
    } else {
        std::printf("peak memory: not measured (needs /usr/bin/time, Debian package time)\n");
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
