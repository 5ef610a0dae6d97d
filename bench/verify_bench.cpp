// Prints the figures of verify and read-back against an lpcsim process on
// loopback, through the exported functions as a host calls them:
//   - verify of a full 504 KB image and the read-back of all of flash to an
//     Intel HEX file, send delay 0: KB/s and the "R" exchanges each made;
//   - with the send delay of 50 ms, over a smaller range: the measured time
//     against the send-delay floor (every datagram sent waits the delay).
//
//   build/bench/verify_bench [--quick]
//
// The exchanges and datagrams are counted from the driver's debug log, in
// runs of their own, so that the log costs the timed runs nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hexfile/hex_writer.h"
#include "bench_support.h"
#include "integration/harness.h"
#include "core/result.h"
#include "log/substitution.h"

namespace {

// An address of its own, so that other targets on 127.0.0.2 do not matter.
constexpr std::uint32_t kBenchIp = 0x7F000043u;  // 127.0.0.67
constexpr std::uint32_t kFlashSize = 0x7E000;     // the LPC2378



std::vector<std::uint8_t> image_bytes() {
    std::vector<std::uint8_t> flash(kFlashSize);
    for (std::uint32_t a = 0; a < kFlashSize; ++a) flash[a] = static_cast<std::uint8_t>(a * 31 + (a >> 10) + 5);
    return flash;
}

bool write_hex(const std::string& path, const std::vector<std::uint8_t>& flash, std::uint32_t first,
               std::uint32_t end) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    kv::HexWriter out(f);
    out.begin(first);
    for (std::uint32_t a = first; a < end; a += 32) out.data(a, flash.data() + a, static_cast<int>(std::min(32u, end - a)));
    out.end();
    const bool ok = out.ok();
    return std::fclose(f) == 0 && ok;
}

// What the host sent while the debug log was on: datagrams, and "R" commands.
struct Traffic {
    long datagrams = 0;
    long reads = 0;
};

Traffic traffic(const std::string& log_path) {
    std::FILE* f = std::fopen(log_path.c_str(), "rb");
    Traffic t;
    if (f == nullptr) return t;
    std::string line;
    auto finish = [&] {
        if (line.rfind("tx> ", 0) == 0) {
            ++t.datagrams;
            if (line.rfind("tx> R ", 0) == 0) ++t.reads;
        }
        line.clear();
    };
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == kv::logsub::kLineTerminator) {
            finish();
        } else {
            line += static_cast<char>(kv::logsub::kInverse[static_cast<std::uint8_t>(c)]);
        }
    }
    finish();
    std::fclose(f);
    return t;
}

// Runs op with the debug log on and returns the traffic it caused.
Traffic counted(const std::string& log_path, const std::function<bool()>& op) {
    std::filesystem::remove(log_path);
    _kv_select_debug_mode(1, log_path.c_str());
    const bool ok = op();
    _kv_select_debug_mode(0, nullptr);
    if (!ok) std::fprintf(stderr, "counted run failed: %s\n", kv::result()->text);
    return traffic(log_path);
}

double timed(const std::function<bool()>& op) {
    const double t0 = kvbench::now_seconds();
    if (!op()) {
        std::fprintf(stderr, "timed run failed: %s\n", kv::result()->text);
        return -1;
    }
    return kvbench::now_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv_verify_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string flash_file = (dir / "flash.bin").string();
    const std::string full_hex = (dir / "full.hex").string();
    const std::string small_hex = (dir / "small.hex").string();
    const std::string back_hex = (dir / "back.hex").string();
    const std::string log_path = (dir / "driver.log").string();

    // The target holds the image from the start: its flash file is written here.
    const std::vector<std::uint8_t> flash = image_bytes();
    {
        std::FILE* f = std::fopen(flash_file.c_str(), "wb");
        if (f == nullptr || std::fwrite(flash.data(), 1, flash.size(), f) != flash.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", flash_file.c_str());
            return 1;
        }
    }
    const std::uint32_t small = 8 * 1024;
    if (!write_hex(full_hex, flash, 0, kFlashSize) || !write_hex(small_hex, flash, 0x2000, 0x2000 + small)) {
        std::fprintf(stderr, "cannot write the hex files\n");
        return 1;
    }

    kvit::Lpcsim sim({"--flash", flash_file}, "127.0.0.67:41825");
    if (!sim.ready()) {
        std::fprintf(stderr, "lpcsim did not start: %s\n", sim.output().c_str());
        return 1;
    }
    if (kvbench::connect(kBenchIp, 0)->status != 1) {
        std::fprintf(stderr, "connect failed: %s\n", kv::result()->text);
        return 1;
    }

    auto verify = [](const std::string& hex) {
        return [hex] { return _kv_verify(hex.c_str(), 0, nullptr, 0)->status == 1; };
    };
    auto read_back = [&](std::uint32_t first, std::uint32_t count) {
        return [&, first, count] { return _kv_read_data(first, first + count - 1, back_hex.c_str(), nullptr, 0)->status == 1; };
    };

    const double kb = kFlashSize / 1024.0;
    const double verify_s = timed(verify(full_hex));
    const double read_s = timed(read_back(0, kFlashSize));
    if (verify_s < 0 || read_s < 0) return 1;
    const Traffic verify_t = counted(log_path, verify(full_hex));
    const Traffic read_t = counted(log_path, read_back(0, kFlashSize));
    std::printf("verify of a %.0f KB image, delay 0: %.1f s, %.1f KB/s, %ld \"R\" exchanges\n", kb, verify_s,
                kb / verify_s, verify_t.reads);
    std::printf("read-back of %.0f KB to a hex file, delay 0: %.1f s, %.1f KB/s, %ld \"R\" exchanges\n", kb, read_s,
                kb / read_s, read_t.reads);

    // With the send delay every datagram the host sends costs 50 ms: the
    // floor is their number times the delay.
    const std::uint32_t delay = 50;
    if (kvbench::connect(kBenchIp, delay)->status != 1) {
        std::fprintf(stderr, "connect with delay failed: %s\n", kv::result()->text);
        return 1;
    }
    struct Run {
        const char* name;
        std::uint32_t bytes;
        std::function<bool()> op;
    };
    const std::uint32_t small_read = quick ? 2048 : small;
    const Run runs[] = {
        {"verify", small, verify(small_hex)},
        {"read-back to a hex file", small_read, read_back(0x2000, small_read)},
    };
    for (const Run& r : runs) {
        std::filesystem::remove(log_path);
        _kv_select_debug_mode(1, log_path.c_str());
        const double seconds = timed(r.op);
        _kv_select_debug_mode(0, nullptr);
        if (seconds < 0) return 1;
        const Traffic t = traffic(log_path);
        const double floor = static_cast<double>(t.datagrams) * delay / 1000.0;
        std::printf("%s, %u bytes, delay %u ms: %.3f s against a send-delay floor of %.3f s (%ld datagrams sent, %ld \"R\"): "
                    "ratio %.4f\n",
                    r.name, static_cast<unsigned>(r.bytes), static_cast<unsigned>(delay),
                    seconds, floor, t.datagrams, t.reads, seconds / floor);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
