// Prints what blank-checking 25 erased sectors of an LPC2378 (sectors 3 to
// 27) costs against an lpcsim process on loopback, send delay 0, through
// the export as a host calls it: with the settings off, where each "blank"
// waits for a line that might land behind its "0", and with link recovery
// (KV_LINK_RETRIES=3), where each check is read twice instead; the ratio of
// the two (goal: the settings off at most 3x recovery). Then what
// _kv_bootloader_version costs with the settings off for versions 3.4, 3.0
// and 2.2 (the last two wait for a line behind their answer).
//
//   build/bench/blank_check_bench [--quick]
//
// Best of 15 runs each, in turn (--quick: 5).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "core/settings.h"
#include "devices/devices.h"
#include "integration/harness.h"

namespace {

constexpr std::uint32_t kBenchIp = 0x7F000045u;  // 127.0.0.69, an address of its own
constexpr int kFirstSector = 3;
constexpr int kLastSector = 27;

// Seconds for one pass over the sectors, or a negative figure on a failure.
double one_pass(int retries) {
    kv::settings().link_retries = retries;
    if (kvbench::connect(kBenchIp, 0)->status != 1) return -1;
    const kv::SectorEntry* map = kv::sector_map_of(kv::selected_device());
    const double start = kvbench::now_seconds();
    for (int s = kFirstSector; s <= kLastSector; ++s) {
        if (_kv_blank_check(map[s].first, map[s].last)->status != 2) return -2;
    }
    return kvbench::now_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 5 : 15;
    kvit::Lpcsim sim({}, "127.0.0.69:41825");
    if (!sim.ready()) {
        std::fprintf(stderr, "lpcsim did not start: %s\n", sim.output().c_str());
        return 1;
    }
    double off = 1e9;
    double on = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double a = one_pass(0);
        const double b = one_pass(3);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a blank check failed (%s)\n", a < 0 ? "settings off" : "link recovery");
            return 1;
        }
        off = std::min(off, a);
        on = std::min(on, b);
    }
    int failures = 0;
    for (const char* version : {"3.4", "3.0", "2.2"}) {
        kvit::Lpcsim versioned({"--boot-version", version}, "127.0.0.70:41825");
        kv::settings().link_retries = 0;
        if (!versioned.ready() || kvbench::connect(0x7F000046u, 0)->status != 1) {
            std::fprintf(stderr, "no target answering version %s\n", version);
            return 1;
        }
        double best = 1e9;
        for (int i = 0; i < runs; ++i) {
            const double start = kvbench::now_seconds();
            const kv_result* r = _kv_bootloader_version();
            const double took = kvbench::now_seconds() - start;
            if (r->status != 1 || std::strcmp(r->text, version) != 0) ++failures;
            best = std::min(best, took);
        }
        std::printf("bootloader version %s with the settings off, best of %d: %.2f ms\n", version, runs, best * 1000);
    }
    std::printf("blank check of %d erased sectors at delay 0, best of %d in turn: %.1f ms with the settings off, "
                "%.1f ms with link recovery (KV_LINK_RETRIES=3); %.2fx (goal at most 3x)\n",
                kLastSector - kFirstSector + 1, runs, off * 1000, on * 1000, off / on);
    return off / on <= 3.0 && failures == 0 ? 0 : 1;
}
