// How many datagrams per second the lpcsim server handles on loopback, so
// that it is never what limits a benchmark of the driver (which needs it
// above 20,000). Three loads, each for about a second:
//   lock-step "J"      one command outstanding at a time, as the driver talks
//   pipelined "J"      16 commands in flight
//   "R" chunks of 900  the read answer: 2 datagrams in, 22 out per chunk
// Datagrams are counted both ways. Exit status 1 if the lock-step figure is
// below 20,000.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/ipv4.h"
#include "options.h"
#include "../tests/support/lpcsim_process.h"
#include "sim_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinimum = 20000.0;

struct Figure {
    double datagrams_per_s;
    double exchanges_per_s;
};

template <typename Step>
Figure measure(Step step, int datagrams_per_step) {
    // Warm up, then run for a second.
    for (int i = 0; i < 200; ++i) step();
    long steps = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::now() - start;
    while (elapsed < std::chrono::seconds(1)) {
        for (int i = 0; i < 100; ++i) step();
        steps += 100;
        elapsed = Clock::now() - start;
    }
    const double s = std::chrono::duration<double>(elapsed).count();
    return {static_cast<double>(steps) * datagrams_per_step / s, static_cast<double>(steps) / s};
}

}  // namespace

int main() {
    const auto pid = static_cast<unsigned>(::getpid());
    const std::uint32_t address = (127u << 24) | ((10u + pid % 200u) << 16) | ((pid / 200u % 250u) << 8) | 20u;
    kvtest::LpcsimProcess server({"--listen", kvtools::format_ipv4(address)});
    if (!server.ready()) {
        std::fprintf(stderr, "lpcsim did not start: %s\n", server.output().c_str());
        return 2;
    }
    simtest::UdpLink link(address);
    simtest::Client host(link);
    bool lost = false;

    const Figure lockstep = measure(
        [&] {
            const auto answer = host.ask("J", 2);
            lost = lost || answer[1] != "385940773";
        },
        3);

    constexpr int kWindow = 16;
    for (int i = 0; i < kWindow; ++i) host.send("J");
    const Figure pipelined = measure(
        [&] {
            lost = lost || host.next() != "0" || host.next() != "385940773";
            host.send("J");
        },
        3);
    for (int i = 0; i < 2 * kWindow; ++i) host.next();

    const Figure reads = measure(
        [&] {
            host.send("R 1073745920 900");
            for (int i = 0; i < 22; ++i) lost = lost || simtest::Client::missing(host.next());
            host.send("OK");
        },
        24);

    std::printf("lpcsim on loopback (datagrams both ways):\n");
    std::printf("  lock-step \"J\"        %9.0f datagrams/s  (%.0f exchanges/s)\n", lockstep.datagrams_per_s,
                lockstep.exchanges_per_s);
    std::printf("  pipelined \"J\" x%-2d    %9.0f datagrams/s  (%.0f exchanges/s)\n", kWindow,
                pipelined.datagrams_per_s, pipelined.exchanges_per_s);
    std::printf("  \"R\" chunks of 900    %9.0f datagrams/s  (%.0f chunks/s, %.1f MB/s)\n", reads.datagrams_per_s,
                reads.exchanges_per_s, reads.exchanges_per_s * 900 / 1e6);
    if (lost) std::printf("  (some answers were lost or wrong)\n");
    const bool enough = lockstep.datagrams_per_s >= kMinimum;
    std::printf("  %s: lock-step figure %s %.0f\n", enough ? "ok" : "TOO SLOW", enough ? ">=" : "<", kMinimum);
    return enough && !lost ? 0 : 1;
}
