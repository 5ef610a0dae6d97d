// Throughput of the Intel HEX reader and writer on the hex file of a full
// 504 KB flash image (random bytes in 64-byte records, as the read-back writes
// them), side by side with srec_cat (package srecord) converting the same file
// in the same run:
//   reader   hex_load_file / hex_load_text   vs  srec_cat hex -> binary
//   writer   HexWriter, file written          vs  srec_cat binary -> hex
// Every figure is MB/s (10^6 bytes) of hex text over wall-clock time; the
// srec_cat figures include starting its process, whose cost alone (on a file of
// one record) is printed too. The summary at the end gives the ratios.
//
//   build/bench/hex_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hexfile/hex_reader.h"
#include "hexfile/hex_writer.h"

namespace {

constexpr std::uint32_t kFlashSize = 504 * 1024;
constexpr std::uint32_t kRamSize = 32 * 1024 - 256;

struct Files {
    std::filesystem::path dir;
    std::string hex;       // the image as hex
    std::string binary;    // the image as raw bytes
    std::string tiny_hex;  // one record: srec_cat's start-up cost
    std::string scratch;   // output of the timed runs
    std::vector<std::uint8_t> image;
    std::string text;      // contents of hex
};

Files& files() {
    static Files f;
    return f;
}

bool write_image(const std::string& path, const std::vector<std::uint8_t>& image) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    kv::HexWriter out(file);
    out.begin(0);
    for (std::uint32_t at = 0; at < image.size(); at += 64) out.data(at, image.data() + at, 64);
    out.end();
    const bool ok = out.ok();
    return std::fclose(file) == 0 && ok;
}

bool prepare() {
    Files& f = files();
    f.dir = std::filesystem::temp_directory_path() / ("kv_hex_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(f.dir);
    f.hex = (f.dir / "image.hex").string();
    f.binary = (f.dir / "image.bin").string();
    f.tiny_hex = (f.dir / "tiny.hex").string();
    f.scratch = (f.dir / "scratch").string();

    std::mt19937 random(504);
    f.image.resize(kFlashSize);
    for (auto& b : f.image) b = static_cast<std::uint8_t>(random());
    if (!write_image(f.hex, f.image)) return false;
    std::ofstream(f.binary, std::ios::binary).write(reinterpret_cast<const char*>(f.image.data()),
                                                    static_cast<std::streamsize>(f.image.size()));
    std::ofstream(f.tiny_hex) << ":0100000055AA\n:00000001FF\n";
    std::ifstream in(f.hex, std::ios::binary);
    f.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    // The reader must read back what was written, or the figures mean nothing.
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0xFF);
    return kv::hex_load_text(f.text.c_str(), flash.data(), kFlashSize, ram.data(), kRamSize) == nullptr &&
           flash == f.image;
}

void count_hex_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(files().text.size()));
}

void BM_ReaderFile(benchmark::State& state) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0xFF);
    for (auto _ : state) {
        std::FILE* file = std::fopen(files().hex.c_str(), "r");
        if (file == nullptr || kv::hex_load_file(file, flash.data(), kFlashSize, ram.data(), kRamSize) != nullptr) {
            state.SkipWithError("reading failed");
        }
        if (file != nullptr) std::fclose(file);
        benchmark::DoNotOptimize(flash.data());
    }
    count_hex_bytes(state);
}

void BM_ReaderText(benchmark::State& state) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0xFF);
    for (auto _ : state) {
        if (kv::hex_load_text(files().text.c_str(), flash.data(), kFlashSize, ram.data(), kRamSize) != nullptr) {
            state.SkipWithError("reading failed");
        }
        benchmark::DoNotOptimize(flash.data());
    }
    count_hex_bytes(state);
}

void BM_Writer(benchmark::State& state) {
    for (auto _ : state) {
        if (!write_image(files().scratch, files().image)) state.SkipWithError("writing failed");
    }
    count_hex_bytes(state);
}

void run_srec(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
}

void BM_SrecCatHexToBinary(benchmark::State& state) {
    run_srec(state, "srec_cat '" + files().hex + "' -Intel -o '" + files().scratch + "' -Binary");
    count_hex_bytes(state);
}

void BM_SrecCatBinaryToHex(benchmark::State& state) {
    run_srec(state, "srec_cat '" + files().binary + "' -Binary -o '" + files().scratch +
                        "' -Intel -Output_Block_Size 64");
    count_hex_bytes(state);
}

void BM_SrecCatStartUp(benchmark::State& state) {
    run_srec(state, "srec_cat '" + files().tiny_hex + "' -Intel -o '" + files().scratch + "' -Binary");
}

BENCHMARK(BM_ReaderFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrecCatHexToBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrecCatBinaryToHex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrecCatStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output as usual, and the milliseconds per iteration of each run
// kept for the summary.
class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            ms[run.run_name.function_name] = run.GetAdjustedRealTime();  // in the run's unit: ms
        }
    }
    std::map<std::string, double> ms;
};

double mb_per_s(double milliseconds) {
    return milliseconds > 0 ? static_cast<double>(files().text.size()) / (milliseconds / 1000.0) / 1e6 : 0.0;
}

void summary(const Collecting& runs) {
    auto at = [&](const char* name) {
        const auto it = runs.ms.find(name);
        return it != runs.ms.end() ? it->second : 0.0;
    };
    std::printf("\nhex file of a %u-byte image: %zu bytes of text\n", kFlashSize, files().text.size());
    const double srec_read = mb_per_s(at("BM_SrecCatHexToBinary"));
    const double srec_write = mb_per_s(at("BM_SrecCatBinaryToHex"));
    const struct {
        const char* label;
        const char* name;
        double srec;
    } rows[] = {
        {"reader, file", "BM_ReaderFile", srec_read},
        {"reader, text", "BM_ReaderText", srec_read},
        {"writer, file", "BM_Writer", srec_write},
    };
    std::printf("%-14s %10s %14s %8s\n", "", "ours MB/s", "srec_cat MB/s", "ratio");
    for (const auto& row : rows) {
        const double ours = mb_per_s(at(row.name));
        std::printf("%-14s %10.1f %14.1f %7.1fx\n", row.label, ours, row.srec, row.srec > 0 ? ours / row.srec : 0.0);
    }
    std::printf("srec_cat start-up alone: %.1f ms per run\n", at("BM_SrecCatStartUp"));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bool prepared = prepare();
    int status = 0;
    if (!prepared) {
        std::fprintf(stderr, "could not prepare the hex file, or it did not read back\n");
        status = 1;
    } else {
        Collecting reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        summary(reporter);
    }
    std::error_code ignored;
    std::filesystem::remove_all(files().dir, ignored);
    return status;
}
