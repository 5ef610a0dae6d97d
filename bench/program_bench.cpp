// Prints the figures of the program operation against an lpcsim process on
// 127.0.0.2:
//   - a full 504 KB image (random data made into Intel HEX by srec_cat) with
//     send delay 0: KB/s, datagrams sent, and the ratio of the measured time
//     to the time the same exchanges take when a bare socket replays them
//     (lpcsim answering alone);
//   - the peak memory of that program call, against the two images plus
//     256 KB;
//   - a 32 KB image (8 KB with --quick) with send delay 50 ms: measured time
//     over the send-delay floor (datagrams sent times the delay).
//
//   build/bench/program_bench [--quick | --program-only]
//
// --program-only makes the full-image call and stops, for a heap profiler
// (valgrind --tool=massif, heaptrack) to see that call alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "integration/harness.h"
#include "core/result.h"
#include "protocol/transfer.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378
constexpr std::uint32_t kFirstWritten = 0x2000;
constexpr std::uint32_t kBlock = 1024;
constexpr std::uint32_t kImagesBytes = kFlashSize + 0x8000 - 256;


long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}


// Random bytes from `first` to `end` written as a binary file in small
// pieces (the bench's own memory stays small until the program call has been
// measured) and made into Intel HEX by srec_cat.
bool make_image(const std::string& dir, const std::string& name, std::uint32_t first, std::uint32_t end) {
    const std::string bin = dir + "/" + name + ".bin";
    std::FILE* f = std::fopen(bin.c_str(), "wb");
    if (f == nullptr) return false;
    std::mt19937 g(first ^ end);
    std::uint8_t piece[4096];
    for (std::uint32_t at = first; at < end;) {
        const std::uint32_t n = end - at < sizeof piece ? end - at : sizeof piece;
        for (std::uint32_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>(g());
        std::fwrite(piece, 1, n, f);
        at += n;
    }
    std::fclose(f);
    char command[1024];
    std::snprintf(command, sizeof command, "srec_cat '%s' -binary -offset 0x%X -o '%s/%s.hex' -intel", bin.c_str(),
                  static_cast<unsigned>(first), dir.c_str(), name.c_str());
    return std::system(command) == 0;
}

std::vector<std::uint8_t> read_image(const std::string& dir, const std::string& name, std::uint32_t first) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    std::FILE* f = std::fopen((dir + "/" + name + ".bin").c_str(), "rb");
    if (f == nullptr) return flash;
    const std::size_t n = std::fread(flash.data() + first, 1, kFlashSize - first, f);
    (void)n;
    std::fclose(f);
    return flash;
}

kv_result* program(const std::string& hex) {
    return _kv_program(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
}

// "datagrams in N" from lpcsim's summary.
long datagrams_in(const std::string& summary) {
    const auto at = summary.find("datagrams in ");
    return at == std::string::npos ? -1 : std::atol(summary.c_str() + at + 13);
}

// One datagram of the replay and how many answers the host waits for.
struct Step {
    std::string bytes;
    int answers;
};

// The exchanges a programming run of this image makes, built on their own:
// the unlock, then for every non-blank block from the top down two staging
// writes (command, 12 data lines, checksum), the prepare and the copy.
std::vector<Step> exchanges_of(const std::vector<std::uint8_t>& flash) {
    std::vector<Step> steps = {{"O 40523\r\n", 1}};
    for (std::int64_t a = kFlashSize - kBlock; a >= kFirstWritten; a -= kBlock) {
        const std::uint8_t* block = flash.data() + a;
        bool blank = true;
        for (std::uint32_t i = 0; i < kBlock && blank; ++i) blank = block[i] == 0xFF;
        if (blank) continue;
        for (std::uint32_t half = 0; half < 2; ++half) {
            const std::uint8_t* data = block + half * 512;
            steps.push_back({"W " + std::to_string(kv::kRamWorkArea + half * 512) + " 512\r\n", 1});
            std::uint32_t sum = 0;
            for (std::uint32_t at = 0; at < 512; at += 45) {
                const int n = 512 - at < 45 ? static_cast<int>(512 - at) : 45;
                char line[64];
                kv::uu_encode_line(n, data + at, line);
                steps.push_back({std::string(line) + "\r\n", 0});
                for (int i = 0; i < n; ++i) sum += data[at + static_cast<std::uint32_t>(i)];
            }
            steps.push_back({std::to_string(sum) + "\r\n", 1});
        }
        steps.push_back({"P 0 27\r\n", 1});
        steps.push_back({"C " + std::to_string(a) + " " + std::to_string(kv::kRamWorkArea) + " 1024\r\n", 1});
    }
    return steps;
}

// Replays the steps from a bare socket after the handshake; returns the
// seconds the steps took, or a negative value when an answer was missing.
double replay(const std::vector<Step>& steps) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41825);
    to.sin_addr.s_addr = htonl(kvit::kSimIp);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char answer[128];
    auto exchange = [&](const std::string& bytes, int answers) {
        if (sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
        for (int i = 0; i < answers; ++i) {
            if (recv(s, answer, sizeof answer, 0) <= 0) return false;
        }
        return true;
    };
    double seconds = -1;
    if (exchange("?\r\n", 1) && exchange("Synchronized\r\n", 1)) {
        const double t0 = kvbench::now_seconds();
        bool all = true;
        for (const Step& step : steps) {
            if (!exchange(step.bytes, step.answers)) {
                all = false;
                break;
            }
        }
        if (all) seconds = kvbench::now_seconds() - t0;
    }
    close(s);
    return seconds;
}

std::string flash_file(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    std::remove(path.c_str());
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool program_only = argc > 1 && std::strcmp(argv[1], "--program-only") == 0;
    const std::string dir = kvit::scratch_dir("program_bench");
    if (!make_image(dir, "full", 0, kFlashSize)) {
        std::fprintf(stderr, "could not make the image (srec_cat)\n");
        return 1;
    }

    // The full image, delay 0, and the memory of the call.
    double driver_seconds = 0;
    long driver_datagrams = 0;
    long rss_growth_kb = 0;
    {
        kvit::Lpcsim sim({"--flash", flash_file(dir, "flash_driver.bin")});
        if (!sim.ready() || kvbench::connect(kvit::kSimIp, 0)->status != 1) {
            std::fprintf(stderr, "no target: %s %s\n", sim.output().c_str(), kv::result()->text);
            return 1;
        }
        const long rss0 = max_rss_kb();
        const double t0 = kvbench::now_seconds();
        kv_result* r = program(dir + "/full.hex");
        driver_seconds = kvbench::now_seconds() - t0;
        rss_growth_kb = max_rss_kb() - rss0;
        if (r->status != 1) {
            std::fprintf(stderr, "program failed: %s\n", r->text);
            return 1;
        }
        sim.stop();
        driver_datagrams = datagrams_in(sim.output()) - 2;  // less the handshake of the connect
    }
    if (program_only) {
        std::printf("program, 504 KB image, delay 0: %.3f s, %ld datagrams; max RSS grew %ld KB\n", driver_seconds,
                    driver_datagrams, rss_growth_kb);
        return 0;
    }

    const std::vector<std::uint8_t> image = read_image(dir, "full", 0);
    const std::vector<Step> steps = exchanges_of(image);
    double alone_seconds = 0;
    {
        kvit::Lpcsim sim({"--flash", flash_file(dir, "flash_replay.bin")});
        if (!sim.ready()) return 1;
        alone_seconds = replay(steps);
        if (alone_seconds <= 0) {
            std::fprintf(stderr, "the replay got no answer\n");
            return 1;
        }
    }
    const double written_kb = (kFlashSize - kFirstWritten) / 1024.0;
    std::printf("program, 504 KB image (%.0f KB written above the first 8 KB), delay 0: %.3f s, %.1f KB/s\n", written_kb,
                driver_seconds, written_kb / driver_seconds);
    std::printf("datagrams sent by the driver: %ld (the same exchanges built independently: %zu)\n", driver_datagrams,
                steps.size());
    std::printf("the same exchanges replayed from a bare socket, lpcsim answering alone: %.3f s; ratio %.3f\n",
                alone_seconds, driver_seconds / alone_seconds);
    std::printf("peak memory of the program call: max RSS grew %ld KB; limit: images %u KB + 256 KB = %u KB\n",
                rss_growth_kb, kImagesBytes / 1024, kImagesBytes / 1024 + 256);

    // A small image with the default send delay: every datagram costs 50 ms.
    const std::uint32_t delay = 50;
    const std::uint32_t small = quick ? 8 * 1024 : 32 * 1024;
    if (!make_image(dir, "small", kFirstWritten, kFirstWritten + small)) return 1;
    kvit::Lpcsim sim({"--flash", flash_file(dir, "flash_delay.bin")});
    if (!sim.ready() || kvbench::connect(kvit::kSimIp, delay)->status != 1) return 1;
    const double t0 = kvbench::now_seconds();
    kv_result* r = program(dir + "/small.hex");
    const double seconds = kvbench::now_seconds() - t0;
    if (r->status != 1) {
        std::fprintf(stderr, "program failed: %s\n", r->text);
        return 1;
    }
    sim.stop();
    const long datagrams = datagrams_in(sim.output()) - 2;
    const double floor = static_cast<double>(datagrams) * delay / 1000.0;
    std::printf("program, %u KB image, delay %u ms: %.3f s for %ld datagrams against a send-delay floor of %.3f s: "
                "ratio %.4f\n",
                small / 1024, delay, seconds, datagrams, floor, seconds / floor);
    return 0;
}
