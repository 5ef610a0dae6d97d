// One worker: the driver loaded once, as a host loads it, and cycles run
// against lpcsim processes, each cycle's reports checked against the flash
// file that its target leaves behind.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "integration/harness.h"
#include "soak.h"

namespace soak {
namespace {

namespace fs = std::filesystem;

// The driver's read time-out as the soak sets it: the shortest it accepts.
constexpr std::uint64_t kReadTimeoutMs = 4000;
// What an exchange that times out costs: the time-out, then the quiet read
// time-out before the next command, which each late datagram lengthens.
constexpr std::uint64_t kTimedOutMs = 2 * kReadTimeoutMs;
// What one answer may take on a busy loopback beyond the target's own delay.
constexpr std::uint64_t kAnswerMs = 25;
// A receive flush ends after 50 ms without a datagram; a target that still
// has delayed or duplicated answers on their way keeps it going a little.
constexpr std::uint64_t kFlushMs = 3000;
// The neighbour-table command of connect may take this long (twice: a delete
// and an add).
constexpr std::uint64_t kNeighbourMs = 2 * 5000;
constexpr std::uint64_t kGiveUpPauseMs = 1000;  // after a write's last "RESEND"
constexpr std::uint64_t kSlackMs = 2000;
// Attempts the driver makes: an erase of a sector, a verify read, the unlock
// before programming.
constexpr std::uint64_t kAttempts = 6;
constexpr std::uint32_t kFlashBlock = 1024;
constexpr std::uint32_t kCompareBlock = 512;
constexpr std::uint32_t kReadChunk = 512;
// The loopback interface, where the driver makes no neighbour entry (one
// there would stand for the whole of 127.0.0.0/8).
constexpr std::uint32_t kLoopbackInterface = 1;
constexpr int kProbeAttempts = 32;

using ConnectFn = kv_result*(const void*, int32_t);
using TimeoutsFn = void(uint32_t, uint32_t);
using DebugFn = kv_result*(int32_t, const char*);
using EraseFn = kv_result*(int32_t, int32_t*, uint32_t, kv_progress_fn, intptr_t, const char*);
using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using VerifyFn = kv_result*(const char*, uint32_t, kv_progress_fn, intptr_t);
using ReadFn = kv_result*(uint32_t, uint32_t, uint8_t*, kv_progress_fn, intptr_t);
using SignatureFn = kv_result*(void);
using BlankFn = kv_result*(uint32_t, uint32_t);

std::uint32_t parse_ipv4(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::vector<std::uint8_t> read_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t faults_in_summary(const std::string& output) {
    const std::string key = "faults injected ";
    const std::size_t at = output.rfind(key);
    return at == std::string::npos ? 0 : std::strtoull(output.c_str() + at + key.size(), nullptr, 10);
}

// The flash blocks and compare blocks that hold image bytes.
std::uint64_t blocks_touched(const std::vector<Segment>& segments, std::uint32_t block) {
    std::vector<std::uint32_t> seen;
    for (const Segment& s : segments) {
        const std::uint32_t last = s.address + static_cast<std::uint32_t>(s.bytes.size()) - 1;
        for (std::uint32_t b = s.address / block; b <= last / block; ++b) {
            if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b);
        }
    }
    return seen.size();
}

// Whether a read-back that differs from the flash differs only as the
// target's corruption fault makes it, in a way the block checksum cannot see.
// The fault alters one character of a data line sent, the top bit of one
// six-bit value, which flips exactly one byte by one of the bits 1, 3, 5 or
// 7. Two such flips in one chunk that add and take the same amount leave the
// chunk's sum, and so its checksum, as it was: no host can tell. A byte that
// differs otherwise, or a chunk whose sum changed (what a chunk of another
// address brings), is the driver's doing.
bool checksum_blind(const std::vector<std::uint8_t>& reported, std::uint32_t address,
                    const std::vector<std::uint8_t>& flash) {
    const auto flip = [](unsigned x) { return x == 0x02 || x == 0x08 || x == 0x20 || x == 0x80; };
    const auto one_flip = [](long d) { return d == 2 || d == 8 || d == 32 || d == 128; };
    // The chunks as the read-back asks for them: 512 bytes from the start,
    // each widened to whole words, so up to 3 bytes on either side are read
    // and summed but not reported.
    for (std::size_t first = 0; first < reported.size(); first += kReadChunk) {
        const std::size_t last = std::min(reported.size(), first + kReadChunk);
        long sum = 0;
        for (std::size_t i = first; i < last; ++i) {
            const unsigned truth = flash[address + i];
            if (reported[i] == truth) continue;
            if (!flip(reported[i] ^ truth)) return false;
            sum += static_cast<long>(reported[i]) - static_cast<long>(truth);
        }
        const bool hidden_bytes = ((address + first) & 3u) != 0 || ((address + last) & 3u) != 0;
        if (sum != 0 && !(hidden_bytes && one_flip(sum < 0 ? -sum : sum))) return false;
    }
    return true;
}

}  // namespace

bool CycleOutcome::fully_successful() const {
    for (int s = 0; s < kStepCount; ++s) {
        if (!steps[static_cast<std::size_t>(s)].ran || steps[static_cast<std::size_t>(s)].status != 1) return false;
    }
    return !program_differs && !erase_not_blank && !fatal() && !harness_error;
}

struct Worker::Impl {
    Impl(const Settings& s, const Device& d, int n) : settings(s), device(d), number(n) {}

    const Settings& settings;
    const Device& device;
    int number;
    kvit::Driver driver;
    std::uint32_t address = 0;
    void (*report)(const std::string&) = nullptr;

    std::string path(const std::string& name) const {
        // Appended in place: GCC 12 at -O2 reports a false -Wrestrict for "x" + std::string.
        std::string file = "w";
        file += std::to_string(number);
        file += '_';
        file += name;
        return (fs::path(settings.work_dir) / file).string();
    }
    std::string listen() const { return settings.address + ":41825"; }

    kv_result* connect() const {
        kv_connect_options o{};
        o.interface_index = kLoopbackInterface;
        o.device_id = settings.device_id;
        o.target_address = address;
        const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x4D};
        std::copy(mac, mac + 6, o.target_mac);
        o.send_delay_ms = settings.send_delay_ms;
        return driver.fn<ConnectFn>("_kv_connect")(&o, KV_CONNECT_OPTIONS_SIZE);
    }

    // Runs one call of a step, timed, and folds it into the step's outcome.
    // A blank check's answers 2 and 3 count as its success here.
    template <class Call>
    int timed(CycleOutcome& out, int step, std::uint64_t bound_ms, Call call) {
        report("call " + std::string(step_name(step)) + " " + std::to_string(bound_ms));
        const std::uint64_t started = now_ms();
        const int status = call()->status;
        const std::uint64_t took = now_ms() - started;
        report("end");
        StepOutcome& s = out.steps[static_cast<std::size_t>(step)];
        const int outcome = step == kBlankCheck && (status == 2 || status == 3) ? 1 : status;
        if (!s.ran || s.status == 1) s.status = outcome;
        s.ran = true;
        if (took >= s.ms) {
            s.ms = took;
            s.bound_ms = bound_ms;
        }
        if (took > bound_ms && !out.over_bound) {
            out.over_bound = true;
            out.over_bound_step = step;
        }
        return status;
    }

    // A fault-free target, a connect and a signature query: whatever the
    // cycle did to the driver, it must still do its work. Answers of the
    // faulty target may still wait in the driver's socket, and each failed
    // connect takes one of them away; a driver that has not recovered after
    // kProbeAttempts connects has stopped answering.
    void probe(CycleOutcome& out) {
        const std::uint64_t bound = kTimedOutMs + kNeighbourMs + kFlushMs + 4 * kAnswerMs + kSlackMs +
                                    2 * static_cast<std::uint64_t>(settings.retries) * (2 * kReadTimeoutMs + kAnswerMs);
        kvit::Lpcsim clean({"--device", std::to_string(settings.device_id)}, listen());
        if (!clean.ready()) {
            out.harness_error = true;
            out.note = "fault-free lpcsim did not start";
            return;
        }
        for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
            out.probe_attempts = attempt;
            out.steps[kProbe] = StepOutcome{};
            if (timed(out, kProbe, bound, [&] { return connect(); }) != 1) continue;
            std::string signature;
            const int status = timed(out, kProbe, bound, [&] {
                kv_result* r = driver.fn<SignatureFn>("_kv_read_signature")();
                signature = r->text;
                return r;
            });
            if (status == 1 && signature == device.part_id) return;
        }
        out.unresponsive = true;
        if (out.note.empty()) out.note = "driver failed every fault-free connect and signature query";
    }
};

Worker::Worker(const Settings& settings, const Device& device, int number) : impl_(new Impl(settings, device, number)) {
    impl_->address = parse_ipv4(settings.address);
    if (!impl_->driver.loaded()) return;
    impl_->driver.fn<TimeoutsFn>("_kv_set_timeouts")(kReadTimeoutMs / 1000, 15);
    if (!settings.log_dir.empty()) {
        const std::string log = (fs::path(settings.log_dir) / ("driver_w" + std::to_string(number) + ".log")).string();
        impl_->driver.fn<DebugFn>("_kv_select_debug_mode")(1, log.c_str());
    }
}

Worker::~Worker() { delete impl_; }

bool Worker::ready() const { return impl_->driver.loaded() && impl_->address != 0; }

CycleOutcome Worker::run_cycle(std::uint64_t index, bool faults, void (*report)(const std::string& line)) {
    Impl& w = *impl_;
    w.report = report;
    const std::uint64_t cycle_started = now_ms();
    Settings fault_free = w.settings;
    fault_free.drop = fault_free.corrupt = fault_free.duplicate = 0;
    fault_free.reorder = fault_free.late_duplicate = fault_free.duplicate_in = 0;
    fault_free.specials = false;
    fault_free.jitter_ms = 0;
    fault_free.burst = 0;
    fault_free.resets.clear();
    fault_free.outages.clear();
    const CyclePlan plan = make_plan(faults ? w.settings : fault_free, w.device, index);
    CycleOutcome out;
    out.index = index;
    out.seed = plan.seed;
    out.special = plan.special;

    const std::string flash_path = w.path("flash.bin");
    const std::string hex_path = w.path("image.hex");
    {
        const std::vector<std::uint8_t> start = initial_flash(plan, w.device);
        std::ofstream(flash_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
        std::ofstream(hex_path, std::ios::trunc) << hex_text(plan.segments);
    }

    // Bounds: every exchange ends at its first read that times out, so a call
    // waits at most one time-out per exchange it may start, plus its answers.
    // An answer: its delay at the target, and the pause after each of the
    // up to 14 datagrams sent before it.
    const std::uint64_t answer = kAnswerMs + plan.max_reply_delay_ms + 14 * w.settings.send_delay_ms;
    // With link recovery each exchange may run again `retries` times, each
    // after a read time-out and a settle window (at most its window and a
    // read time-out more, whatever keeps arriving).
    const std::uint64_t retry = static_cast<std::uint64_t>(w.settings.retries) * (3 * kReadTimeoutMs + answer);
    // Confirmations with link recovery: a blank check, an erase's blank check
    // and each read chunk take up to retries + 2 readings; a write is read
    // back and written again up to retries times.
    const std::uint64_t readings = w.settings.retries > 0 ? static_cast<std::uint64_t>(w.settings.retries) + 2 : 1;
    // A chunk whose readings keep disagreeing is read in halves, down to 44
    // bytes: up to 3 readings at each of at most 5 larger sizes first.
    const std::uint64_t chunk_readings = w.settings.retries > 0 ? readings + 5 * 3 : 1;
    const std::uint64_t rewrites = w.settings.retries > 0 ? 2 * (static_cast<std::uint64_t>(w.settings.retries) + 1) : 1;
    // A block or chunk that breaks is run again in parts, down to 44 bytes,
    // each an exchange with retries of its own: a read of up to 512 bytes
    // is then at most 12 exchanges, a flash block of 1024 bytes at most 24.
    const std::uint64_t read_parts = w.settings.retries > 0 ? 12 : 1;
    const std::uint64_t write_parts = w.settings.retries > 0 ? 24 : 1;
    // A reset or an outage: the time the target is silent, then the
    // exchanges that find it so and the handshake again, each with its
    // retries. Any call may meet it.
    const std::uint64_t stall = plan.stall_ms + plan.stalls * (2 * (kTimedOutMs + 3 * answer + retry) + kFlushMs);
    const std::uint64_t flash_blocks = blocks_touched(plan.segments, kFlashBlock);
    const std::uint64_t compare_blocks = blocks_touched(plan.segments, kCompareBlock);
    std::vector<std::int32_t> sectors(KV_SECTOR_LIST_ENTRIES, 0);

    const bool stop_at_failure = plan.special == Special::silent || plan.special == Special::split;
    {
        std::vector<std::string> args = plan.lpcsim_args;
        args.insert(args.end(), {"--flash", flash_path});
        const bool keep = w.settings.only && !w.settings.log_dir.empty();
        if (keep) args.push_back("--trace");
        kvit::Lpcsim target(args, w.listen());
        if (!target.ready()) {
            out.harness_error = true;
            out.note = "lpcsim did not start";
            out.cycle_ms = now_ms() - cycle_started;
            return out;
        }
        bool go_on = w.timed(out, kConnect, 2 * kTimedOutMs + kNeighbourMs + kFlushMs + 2 * answer + 2 * retry + stall + kSlackMs,
                             [&] { return w.connect(); }) == 1;

        auto failed = [&](int step) { return out.steps[static_cast<std::size_t>(step)].status != 1; };
        if (go_on) {
            // The sectors the driver will choose are not known before the
            // call; a segment touches at most two.
            const std::uint64_t most_sectors = 2 * plan.segments.size();
            w.timed(out, kErase, kReadTimeoutMs + kAttempts * most_sectors * (1 + readings) * (kTimedOutMs + 3 * answer + 3 * retry) + stall + kSlackMs, [&] {
                return w.driver.fn<EraseFn>("_kv_erase")(KV_ERASE_HEX_FILE, sectors.data(), 1, nullptr, 0,
                                                         hex_path.c_str());
            });
            go_on = !(stop_at_failure && failed(kErase));
        }
        if (go_on) {
            const std::uint64_t bound = (kAttempts + 1) * kTimedOutMs + kGiveUpPauseMs + kFlushMs +
                                        (kAttempts + 10 * flash_blocks * rewrites) * answer +
                                        // unlocks, and per block its writes, a prepare, a copy and
                                        // the read-back of a copy, each retried
                                        (kAttempts + (2 * write_parts + 4) * flash_blocks * rewrites) * retry * (1 + w.settings.retries) +
                                        stall + kSlackMs;
            w.timed(out, kProgram, bound, [&] {
                return w.driver.fn<ProgramFn>("_kv_program")(hex_path.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0,
                                                             0, nullptr, 0);
            });
            go_on = !(stop_at_failure && failed(kProgram));
        }
        // Each sector the erase chose: the target's flash says at the end
        // whether its answer was true.
        std::vector<std::pair<std::size_t, int>> blank_answers;
        for (std::size_t i = 0; go_on && i < w.device.sectors.size() && i < sectors.size(); ++i) {
            if (sectors[i] == 0) continue;
            const auto& sector = w.device.sectors[i];
            const int status = w.timed(out, kBlankCheck, readings * (kTimedOutMs + 3 * answer + retry) + stall + kSlackMs, [&] {
                return w.driver.fn<BlankFn>("_kv_blank_check")(sector.first, sector.second);
            });
            blank_answers.emplace_back(i, status);
            go_on = !(stop_at_failure && (status != 2 && status != 3));
        }
        if (go_on) {
            // Each read: its first answer, then up to three sendings of a
            // chunk of 12 lines and a checksum.
            const std::uint64_t bound =
                kReadTimeoutMs + kAttempts * compare_blocks * chunk_readings * (kTimedOutMs + 40 * answer + 2 * read_parts * retry) + stall + kSlackMs;
            w.timed(out, kVerify, bound,
                    [&] { return w.driver.fn<VerifyFn>("_kv_verify")(hex_path.c_str(), 0, nullptr, 0); });
            go_on = !(stop_at_failure && failed(kVerify));
        }
        std::vector<std::vector<std::uint8_t>> read_back;
        std::vector<int> read_status;
        for (const Segment& s : plan.segments) {
            if (!go_on) break;
            const std::uint32_t last = s.address + static_cast<std::uint32_t>(s.bytes.size()) - 1;
            std::vector<std::uint8_t> buffer(s.bytes.size(), 0);
            const std::uint64_t chunks = (s.bytes.size() + kReadChunk - 1) / kReadChunk;
            const int status = w.timed(out, kReadBack, kTimedOutMs + chunks * chunk_readings * (kTimedOutMs + 40 * answer + read_parts * retry) + stall + kSlackMs, [&] {
                return w.driver.fn<ReadFn>("_kv_read_data_to_buffer")(s.address, last, buffer.data(), nullptr, 0);
            });
            read_back.push_back(std::move(buffer));
            read_status.push_back(status);
            go_on = !(stop_at_failure && status != 1);
        }
        target.stop();
        out.faults_injected = faults_in_summary(target.output());
        if (keep) {
            const fs::path dir = w.settings.log_dir;
            std::ofstream(dir / "lpcsim.txt") << target.output();
            std::error_code ignored;
            fs::copy_file(flash_path, dir / "flash.bin", fs::copy_options::overwrite_existing, ignored);
            fs::copy_file(hex_path, dir / "image.hex", fs::copy_options::overwrite_existing, ignored);
        }

        // The truth: what the target's flash holds now.
        const std::vector<std::uint8_t> flash = read_binary(flash_path);
        if (flash.size() != w.device.flash_size) {
            out.harness_error = true;
            out.note = "flash file unreadable";
        } else {
            bool equal = true;
            for (const Segment& s : plan.segments) {
                for (std::size_t i = 0; i < s.bytes.size() && equal; ++i) {
                    if (flash[s.address + i] != s.bytes[i]) {
                        equal = false;
                        out.difference_at = s.address + static_cast<std::uint32_t>(i);
                    }
                }
            }
            const StepOutcome& program = out.steps[kProgram];
            const StepOutcome& verify = out.steps[kVerify];
            if (!equal && verify.ran && verify.status == 1) {
                out.silent_verify = true;
                out.note = program.status == 1 ? "program and verify said 1, flash differs"
                                               : "verify said 1, flash differs";
            }
            // Copied over flash that the erase did not clear, the image cannot
            // stand there, and the target accepts the copy all the same (as a
            // part does): the program's 1 is contradicted only after an erase
            // that said 1.
            const StepOutcome& erase = out.steps[kErase];
            if (!equal && program.ran && program.status == 1 && erase.ran && erase.status == 1) {
                out.program_differs = true;
            }
            for (std::size_t k = 0; k < read_back.size(); ++k) {
                if (read_status[k] != 1) continue;
                const Segment& s = plan.segments[k];
                const auto at = std::mismatch(read_back[k].begin(), read_back[k].end(), flash.begin() + s.address);
                if (at.first == read_back[k].end()) continue;
                out.difference_at = s.address + static_cast<std::uint32_t>(at.first - read_back[k].begin());
                if (checksum_blind(read_back[k], s.address, flash)) {
                    out.blind_read = true;
                } else {
                    out.silent_read = true;
                    out.note = "read-back said 1, bytes differ from flash";
                }
            }
            for (const auto& [i, status] : blank_answers) {
                if (status != 2 && status != 3) continue;
                const auto& sector = w.device.sectors[i];
                const bool blank = std::all_of(flash.begin() + sector.first, flash.begin() + sector.second + 1,
                                               [](std::uint8_t b) { return b == 0xFF; });
                if (blank != (status == 2)) {
                    out.blank_check_wrong = true;
                    out.note = "blank check of sector " + std::to_string(i) + " said " +
                               (status == 2 ? "blank, it holds data" : "not blank, it is blank");
                }
            }
            // An erase that said 1 left no old byte in its sectors outside the image.
            if (out.steps[kErase].ran && out.steps[kErase].status == 1) {
                std::vector<bool> in_image(w.device.flash_size, false);
                for (const Segment& s : plan.segments) {
                    std::fill(in_image.begin() + s.address, in_image.begin() + s.address + static_cast<long>(s.bytes.size()), true);
                }
                for (std::size_t i = 0; i < w.device.sectors.size() && i < sectors.size(); ++i) {
                    if (sectors[i] == 0) continue;
                    for (std::uint32_t a = w.device.sectors[i].first; a <= w.device.sectors[i].second; ++a) {
                        if (!in_image[a] && flash[a] != 0xFF) {
                            out.erase_not_blank = true;
                            break;
                        }
                    }
                }
            }
        }
    }
    w.probe(out);
    out.cycle_ms = now_ms() - cycle_started;
    return out;
}

bool enter_isolation() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

bool isolation_available() {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(enter_isolation() ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace soak
