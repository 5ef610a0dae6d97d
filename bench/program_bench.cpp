// Prints the figures of the program operation against an lpcsim process on
// 127.0.0.2:
//   - a full 504 KB image (random data made into Intel HEX by srec_cat) on a
//     clean link, once with the driver's settings off at send delay 0 and once
//     with kvflash's defaults (KV_LINK_RETRIES=10, KV_SEND_DELAY=auto under
//     kvflash's 50 ms ceiling, KV_ERASE_RUNS=1): for each, the time, KB/s,
//     datagrams sent, and the ratio of the time to the time that the run's own
//     datagrams take when a bare socket replays them (lpcsim answering alone).
//     The datagrams are recorded as the driver sends and receives them
//     (recording.h); the replay sends exactly those and checks that each
//     answer is the one the driver got. The modes run in turn, 7 times each
//     (3 with --quick), each run replayed right after it; printed are the
//     figures of the run of median ratio and the range of the ratios;
//   - the peak memory of a settings-off program call (one more, the
//     process's first, which records nothing), against the two images plus
//     256 KB;
//   - a 32 KB image (8 KB with --quick) with send delay 50 ms, settings off:
//     measured time over the send-delay floor (datagrams sent times the delay).
//
//   build/bench/program_bench [--quick | --program-only]
//
// --program-only makes the full-image call with the settings off and stops,
// for a heap profiler (valgrind --tool=massif, heaptrack) to see that call
// alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "integration/harness.h"
#include "core/result.h"
#include "core/settings.h"
#include "protocol/transfer.h"
#include "recording.h"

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

// One datagram of the replay, where it goes, and the answers that the
// driver received after it, before it sent the next datagram.
struct Step {
    std::uint32_t address;
    std::uint16_t port;
    std::string bytes;
    std::vector<std::string> answers;
};

// The steps of the recorded datagrams.
std::vector<Step> steps_recorded() {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < kvbench::recording::size(); ++i) {
        const kvbench::recording::Datagram d = kvbench::recording::at(i);
        if (d.sent) {
            steps.push_back(Step{d.address, d.port, std::string(d.bytes), {}});
        } else if (!steps.empty()) {
            steps.back().answers.emplace_back(d.bytes);
        }
    }
    return steps;
}

// The datagrams that a programming run of this image sends with the
// settings off, built on their own from the image: the unlock, then for
// every non-blank block from the top down two staging writes (command, 12
// data lines, checksum), the prepare and the copy.
std::vector<std::string> exchanges_of(const std::vector<std::uint8_t>& flash) {
    std::vector<std::string> sent = {"O 40523\r\n"};
    for (std::int64_t a = kFlashSize - kBlock; a >= kFirstWritten; a -= kBlock) {
        const std::uint8_t* block = flash.data() + a;
        bool blank = true;
        for (std::uint32_t i = 0; i < kBlock && blank; ++i) blank = block[i] == 0xFF;
        if (blank) continue;
        for (std::uint32_t half = 0; half < 2; ++half) {
            const std::uint8_t* data = block + half * 512;
            sent.push_back("W " + std::to_string(kv::kRamWorkArea + half * 512) + " 512\r\n");
            std::uint32_t sum = 0;
            for (std::uint32_t at = 0; at < 512; at += 45) {
                const int n = 512 - at < 45 ? static_cast<int>(512 - at) : 45;
                char line[64];
                kv::uu_encode_line(n, data + at, line);
                sent.push_back(std::string(line) + "\r\n");
                for (int i = 0; i < n; ++i) sum += data[at + static_cast<std::uint32_t>(i)];
            }
            sent.push_back(std::to_string(sum) + "\r\n");
        }
        sent.push_back("P 0 27\r\n");
        sent.push_back("C " + std::to_string(a) + " " + std::to_string(kv::kRamWorkArea) + " 1024\r\n");
    }
    return sent;
}

// Replays the steps from a bare socket: those before timed_from untimed
// (the connect), the rest timed. Each step sends its datagram and waits for
// its answers, each of which must be the one recorded. Returns the seconds
// the timed steps took, or a negative value (with what went wrong in
// problem) when an answer was missing or another.
double replay(const std::vector<Step>& steps, std::size_t timed_from, std::string& problem) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char answer[2048];
    double t0 = kvbench::now_seconds();
    double seconds = -1;
    std::size_t i = 0;
    for (; i < steps.size(); ++i) {
        if (i == timed_from) t0 = kvbench::now_seconds();
        const Step& step = steps[i];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(step.port);
        to.sin_addr.s_addr = htonl(step.address);
        if (sendto(s, step.bytes.data(), step.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            problem = "send failed";
            break;
        }
        bool same = true;
        for (const std::string& expected : step.answers) {
            const ssize_t n = recv(s, answer, sizeof answer, 0);
            if (n < 0 || std::string_view(answer, static_cast<std::size_t>(n)) != expected) {
                problem = n < 0 ? "no answer" : "another answer: " + std::string(answer, static_cast<std::size_t>(n));
                same = false;
                break;
            }
        }
        if (!same) break;
    }
    if (i == steps.size()) {
        seconds = kvbench::now_seconds() - t0;
    } else {
        problem += " to datagram " + std::to_string(i) + " of " + std::to_string(steps.size()) + " (" + steps[i].bytes + ")";
    }
    close(s);
    return seconds;
}

std::string flash_file(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    std::remove(path.c_str());
    return path;
}

// The settings that kvflash turns on, read as the driver reads them from
// kvflash's environment.
kv::Settings kvflash_defaults() {
    return kv::settings_from([](const char* name) -> const char* {
        if (std::strcmp(name, "KV_LINK_RETRIES") == 0) return "10";
        if (std::strcmp(name, "KV_SEND_DELAY") == 0) return "auto";
        if (std::strcmp(name, "KV_ERASE_RUNS") == 0) return "1";
        return nullptr;
    });
}

// A way of running the driver: its settings and the connect's send delay.
struct Mode {
    const char* name;
    kv::Settings settings;
    std::uint32_t send_delay;
};

// One program run of the full image and its datagrams, from the connect on.
struct Recorded {
    double seconds = 0;
    long rss_growth_kb = 0;
    std::vector<Step> steps;       // the connect's and the program's
    std::size_t program_from = 0;  // the first step of the program call
};

// What a run and the replay of its datagrams measured.
struct Pair {
    double seconds;
    std::size_t datagrams;
    double replay_seconds;
    double ratio() const { return seconds / replay_seconds; }
};

// Programs the full image into a blank target in the mode, recording the
// datagrams when record is set. target_in: the datagrams the target received.
bool program_run(const Mode& mode, const std::string& dir, bool record, Recorded& run, long& target_in) {
    kv::settings() = mode.settings;
    kvit::Lpcsim sim({"--flash", flash_file(dir, "flash_driver.bin")});
    if (!sim.ready()) {
        std::fprintf(stderr, "%s: no target: %s\n", mode.name, sim.output().c_str());
        return false;
    }
    if (record) kvbench::recording::start();
    if (kvbench::connect(kvit::kSimIp, mode.send_delay)->status != 1) {
        std::fprintf(stderr, "%s: connect failed: %s\n", mode.name, kv::result()->text);
        return false;
    }
    const std::size_t program_from = kvbench::recording::size();
    const long rss0 = max_rss_kb();
    const double t0 = kvbench::now_seconds();
    kv_result* r = program(dir + "/full.hex");
    run.seconds = kvbench::now_seconds() - t0;
    run.rss_growth_kb = max_rss_kb() - rss0;
    kvbench::recording::stop();
    if (r->status != 1) {
        std::fprintf(stderr, "%s: program failed: %s\n", mode.name, r->text);
        return false;
    }
    sim.stop();
    target_in = datagrams_in(sim.output());
    if (!record) return true;
    std::size_t connect_steps = 0;
    for (std::size_t i = 0; i < program_from; ++i) connect_steps += kvbench::recording::at(i).sent ? 1 : 0;
    run.steps = steps_recorded();
    run.program_from = connect_steps;
    // The recording holds every datagram that reached the target.
    if (kvbench::recording::overflow() != 0 || target_in != static_cast<long>(run.steps.size())) {
        std::fprintf(stderr, "%s: %zu datagrams recorded (%zu more did not fit), the target received %ld\n", mode.name,
                     run.steps.size(), kvbench::recording::overflow(), target_in);
        return false;
    }
    return true;
}

// Replays a run's datagrams to a blank target: the seconds of the program's.
double replay_run(const Mode& mode, const Recorded& run, const std::string& dir) {
    kvit::Lpcsim sim({"--flash", flash_file(dir, "flash_replay.bin")});
    if (!sim.ready()) return -1;
    std::string problem;
    const double seconds = replay(run.steps, run.program_from, problem);
    if (seconds <= 0) std::fprintf(stderr, "%s: the replay failed: %s\n", mode.name, problem.c_str());
    return seconds;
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
    const Mode modes[] = {{"settings off, delay 0", kv::Settings{}, 0},
                          {"kvflash's defaults, delay auto", kvflash_defaults(), 50}};

    // The memory of the call, settings off, before the recording takes its
    // room: the first call of the process, recording nothing.
    long rss_growth_kb = 0;
    {
        Recorded run;
        long target_in = 0;
        if (!program_run(modes[0], dir, false, run, target_in)) return 1;
        rss_growth_kb = run.rss_growth_kb;
        if (program_only) {
            std::printf("program, 504 KB image, delay 0: %.3f s, %ld datagrams; max RSS grew %ld KB\n", run.seconds,
                        target_in - 2, rss_growth_kb);  // less the handshake of the connect
            return 0;
        }
    }

    // Room for a run's datagrams both ways (some 40,000 of at most 64 bytes
    // with kvflash's defaults), taken and touched before any run is timed.
    kvbench::recording::reserve(200000, 16u << 20);

    // The full image, delay 0, with the settings off and with kvflash's
    // defaults, in turn, each run replayed right after it: the times of a
    // loaded machine swing from one run to the next, so each mode runs a
    // few times.
    const int rounds = quick ? 3 : 7;
    std::vector<Pair> pairs[2];
    const std::vector<std::string> built = exchanges_of(read_image(dir, "full", 0));
    bool as_built = true;
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < 2; ++m) {
            Recorded run;
            long target_in = 0;
            if (!program_run(modes[m], dir, true, run, target_in)) return 1;
            if (m == 0) {
                // With the settings off the driver sends the datagrams that
                // the image alone makes.
                as_built = as_built && built.size() == run.steps.size() - run.program_from;
                for (std::size_t i = 0; as_built && i < built.size(); ++i) {
                    as_built = built[i] == run.steps[run.program_from + i].bytes;
                }
            }
            const double replay_seconds = replay_run(modes[m], run, dir);
            if (replay_seconds <= 0) return 1;
            pairs[m].push_back(Pair{run.seconds, run.steps.size() - run.program_from, replay_seconds});
        }
    }
    kv::settings() = kv::Settings{};

    const double written_kb = (kFlashSize - kFirstWritten) / 1024.0;
    std::printf("program, 504 KB image (%.0f KB written above the first 8 KB), clean link, %d runs a mode: the median, "
                "the ratios' range;\nreplay: the run's own datagrams from a bare socket, lpcsim answering alone\n",
                written_kb, rounds);
    for (int m = 0; m < 2; ++m) {
        std::vector<Pair>& p = pairs[m];
        std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) { return a.ratio() < b.ratio(); });
        const Pair& median = p[p.size() / 2];
        std::printf("  %-31s %.3f s, %6.1f KB/s, %5zu datagrams; replay %.3f s; ratio %.3f (%.3f-%.3f)\n",
                    modes[m].name, median.seconds, written_kb / median.seconds, median.datagrams,
                    median.replay_seconds, median.ratio(), p.front().ratio(), p.back().ratio());
    }
    std::printf("settings off: the driver's datagrams %s the %zu built from the image alone\n",
                as_built ? "are" : "DIFFER FROM", built.size());
    std::printf("peak memory of the program call, settings off: max RSS grew %ld KB; limit: images %u KB + 256 KB = "
                "%u KB\n",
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
    std::printf("program, %u KB image, delay %u ms, settings off: %.3f s for %ld datagrams against a send-delay floor "
                "of %.3f s: ratio %.4f\n",
                small / 1024, delay, seconds, datagrams, floor, seconds / floor);
    return !as_built;
}
