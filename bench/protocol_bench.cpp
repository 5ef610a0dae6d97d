// Prints the figures of the command engine and the memory transfer against
// an lpcsim process on 127.0.0.2:
//   - command exchanges per second and the driver's CPU time per exchange;
//   - read_memory and write_memory (with copy) throughput over 64 KB, delay 0;
//   - with the send delay of 50 ms, measured time over the send-delay floor.
//
//   build/bench/protocol_bench [--quick]
// KV_BENCH_LOG=FILE writes the debug log of the send-delay runs to FILE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "integration/harness.h"
#include "core/result.h"
#include "core/state.h"
#include "protocol/flash_commands.h"
#include "protocol/command.h"
#include "protocol/transfer.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


// An address of its own, so that other targets on 127.0.0.2 do not matter.
constexpr std::uint32_t kBenchIp = 0x7F000042u;  // 127.0.0.66


}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    kvit::Lpcsim sim({}, "127.0.0.66:41825");
    if (!sim.ready()) {
        std::fprintf(stderr, "lpcsim did not start: %s\n", sim.output().c_str());
        return 1;
    }
    if (kvbench::connect(kBenchIp, 0)->status != 1) {
        std::fprintf(stderr, "connect failed: %s\n", kv::result()->text);
        return 1;
    }

    // One exchange: "J", its return code and the part identification.
    const int exchanges = quick ? 500 : 5000;
    char id[kv::kPartIdBytes];
    double cpu0 = cpu_seconds(), t0 = kvbench::now_seconds();
    for (int i = 0; i < exchanges; ++i) {
        if (!kv::send_command("J")) return 1;
        if (!kv::read_response_line(id, kv::kLineCapacity) || !kv::read_response_line(id, kv::kLineCapacity)) {
            std::fprintf(stderr, "exchange %d failed\n", i);
            return 1;
        }
    }
    double wall = kvbench::now_seconds() - t0, cpu = cpu_seconds() - cpu0;
    std::printf("command exchange (send, delay 0, answer): %.0f exchanges/s, driver CPU %.1f us/exchange\n",
                exchanges / wall, cpu / exchanges * 1e6);

    const std::uint32_t size = 64 * 1024;
    std::vector<std::uint8_t> data(size), back(size);
    for (std::uint32_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);

    if (kv::unlock_bootloader() != 1) return 1;
    t0 = kvbench::now_seconds();
    for (std::uint32_t at = 0x10000; at < 0x10000 + size; at += 1024) {
        if (kv::write_memory(at, data.data() + (at - 0x10000), 1024, 1) != 1) {
            std::fprintf(stderr, "write failed at 0x%X\n", static_cast<unsigned>(at));
            return 1;
        }
    }
    wall = kvbench::now_seconds() - t0;
    std::printf("write_memory with copy, 64 KB in 1 KB copies, delay 0: %.1f KB/s\n", 64.0 / wall);

    t0 = kvbench::now_seconds();
    if (kv::read_memory(0x10000, 0x10000 + size - 1, back.data()) != 1) return 1;
    wall = kvbench::now_seconds() - t0;
    std::printf("read_memory, 64 KB, delay 0: %.1f KB/s (%s)\n", 64.0 / wall,
                back == data ? "data identical" : "DATA DIFFERS");

    // With the send delay every datagram sent costs 50 ms: the floor is the
    // number of datagrams sent times the delay.
    const std::uint32_t delay = 50;
    if (std::getenv("KV_BENCH_LOG")) _kv_select_debug_mode(1, std::getenv("KV_BENCH_LOG"));
    if (kvbench::connect(kBenchIp, delay)->status != 1) {
        std::fprintf(stderr, "connect with delay failed: %s\n", kv::result()->text);
        return 1;
    }
    const std::uint32_t small = quick ? 1024 : 4096;
    struct Run {
        const char* name;
        double seconds;
        double datagrams;
    } runs[2] = {};
    t0 = kvbench::now_seconds();
    for (std::uint32_t at = 0x20000; at < 0x20000 + small; at += 1024) {
        if (kv::write_memory(at, data.data(), 1024, 1) != 1) {
            std::fprintf(stderr, "write with delay failed at 0x%X\n", static_cast<unsigned>(at));
            return 1;
        }
    }
    // Per 1 KB copy: 2 blocks of (W, 12 lines, checksum), P, C.
    runs[0] = {"write_memory with copy", kvbench::now_seconds() - t0, small / 1024.0 * (2 * 14 + 2)};
    t0 = kvbench::now_seconds();
    if (kv::read_memory(0x20000, 0x20000 + small - 1, back.data()) != 1) {
        std::fprintf(stderr, "read with delay failed\n");
        return 1;
    }
    // Per chunk of at most 900 bytes: R and OK.
    runs[1] = {"read_memory", kvbench::now_seconds() - t0, 2.0 * ((small + 899) / 900)};
    for (const Run& r : runs) {
        const double floor = r.datagrams * delay / 1000.0;
        std::printf("%s, %u bytes, delay %u ms: %.3f s against a send-delay floor of %.3f s: ratio %.4f\n", r.name,
                    static_cast<unsigned>(small), static_cast<unsigned>(delay), r.seconds, floor, r.seconds / floor);
    }
    return 0;
}
