#include "commands/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <cerrno>
#include <sys/stat.h>

#include "board/part_ids.h"
#include "board/session.h"
#include "host/os.h"
#include "input/arguments.h"
#include "input/hex_input.h"
#include "input/image_check.h"
#include "output/progress.h"

namespace kvflash {

namespace {

// "in 1.23 s (45.6 KiB/s)".
std::string timing(std::uint64_t bytes, double seconds) {
    char text[80];
    if (bytes != 0 && seconds > 0.0) {
        std::snprintf(text, sizeof text, "in %.2f s (%s/s)", seconds,
                      format_bytes(static_cast<double>(bytes) / seconds).c_str());
    } else {
        std::snprintf(text, sizeof text, "in %.2f s", seconds);
    }
    return text;
}

JsonObject done_json(const char* operation, const Outcome& o, std::uint64_t bytes, double seconds) {
    JsonObject json;
    json.text("operation", operation).flag("ok", true).integer("status", o.status);
    json.integer("bytes", static_cast<std::int64_t>(bytes)).number("seconds", seconds);
    json.number("bytes_per_second", seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0);
    return json;
}

bool in_protected_sector(const kv::DeviceRecord& d, std::uint32_t s) {
    return d.can_protect != 0 && s >= d.protected_sector_first && s <= d.protected_sector_last;
}

std::vector<std::uint32_t> without_protected(const kv::DeviceRecord& d, std::vector<std::uint32_t> sectors) {
    std::erase_if(sectors, [&](std::uint32_t s) { return in_protected_sector(d, s); });
    return sectors;
}

std::uint64_t sectors_bytes(const kv::DeviceRecord& d, const std::vector<std::uint32_t>& sectors) {
    const kv::SectorEntry* map = kv::sector_map_of(d);
    std::uint64_t bytes = 0;
    for (std::uint32_t s : sectors) bytes += std::uint64_t{map[s].last} - map[s].first + 1;
    return bytes;
}

std::vector<std::uint32_t> all_sectors(const kv::DeviceRecord& d) {
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < d.sector_count; ++i) all.push_back(i);
    return all;
}

// Sectors of the device that the spans touch.
std::vector<std::uint32_t> sectors_touched(const kv::DeviceRecord& d, const std::vector<Span>& spans) {
    std::vector<std::uint32_t> touched;
    const kv::SectorEntry* map = kv::sector_map_of(d);
    for (std::uint32_t i = 0; i < d.sector_count; ++i) {
        for (const Span& s : spans) {
            if (s.count == 0) continue;
            const std::uint64_t last = std::uint64_t{s.first} + s.count - 1;
            if (s.first <= map[i].last && last >= map[i].first) {
                touched.push_back(i);
                break;
            }
        }
    }
    return touched;
}

// A file of kvflash's own that goes with it (a generator's output, the image
// that verify compares with).
struct TempFile {
    std::string path;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (path.empty()) return;
        forget_on_interrupt(path);
        std::remove(path.c_str());
    }
    // A new empty file, removed again on every way out.
    bool create() {
        path = temporary_file("kvflash");
        if (path.empty()) return false;
        remove_on_interrupt(path);
        return true;
    }
    bool write(const std::string& text) {
        if (!create()) return false;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && ok;
    }
};

// The device's flash and RAM as programming leaves them, byte by byte, by the
// driver's rules: a hex record is stored whole or dropped whole, task bytes
// one by one; later sources overwrite earlier ones.
struct DeviceImage {
    explicit DeviceImage(const kv::DeviceRecord& device)
        : d(device), flash(device.flash_size, device.blank_value), flash_set(device.flash_size, false),
          ram(device.ram_size - 256, device.blank_value), ram_set(device.ram_size - 256, false) {}

    const kv::DeviceRecord& d;
    std::vector<std::uint8_t> flash;
    std::vector<bool> flash_set;  // a bit per byte: stored by a source
    std::vector<std::uint8_t> ram;
    std::vector<bool> ram_set;

    void store(std::uint64_t a, std::uint8_t b) {
        if (a < flash.size()) {
            flash[a] = b;
            flash_set[a] = true;
        } else if (a >= kv::kRamBase && a - kv::kRamBase < ram.size()) {
            ram[a - kv::kRamBase] = b;
            ram_set[a - kv::kRamBase] = true;
        }
    }
    void apply(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, bool whole_record) {
        if (count == 0) return;
        const std::uint64_t first = address;
        const std::uint64_t last = first + count - 1;
        if (whole_record) {
            const bool in_flash = last < flash.size();
            const bool in_ram = first >= kv::kRamBase && last - kv::kRamBase < ram.size();
            if (!in_flash && !in_ram) return;
        }
        for (std::size_t i = 0; i < count; ++i) store(first + i, bytes[i]);
    }
    void apply(std::uint32_t address, const std::vector<std::uint8_t>& bytes, bool whole_record) {
        apply(address, bytes.data(), bytes.size(), whole_record);
    }
    // The records of a hex file, each stored whole or dropped whole.
    void apply(const HexImage& hex) {
        hex.data.each([&](const kv::HexData::Record& r, const std::uint8_t* bytes) { apply(r.first, bytes, r.count, true); });
    }

    // Bytes that end on the target as written and can be compared.
    std::uint64_t stored_bytes() const {
        std::uint64_t n = 0;
        for (std::size_t a = d.protected_last + 1; a < flash.size(); ++a) n += flash_set[a];
        for (std::size_t o = 0x1000; o < ram.size(); ++o) n += ram_set[o];
        return n;
    }

    // Intel HEX of those bytes: the image that verify compares with.
    std::string verify_text() const {
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> runs;
        const auto gather = [&](const std::vector<std::uint8_t>& data, const std::vector<bool>& set,
                                std::size_t from, std::uint32_t base) {
            for (std::size_t i = from; i < data.size();) {
                if (set[i] == 0) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < data.size() && set[j] != 0) ++j;
                runs.push_back({base + static_cast<std::uint32_t>(i),
                                std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i),
                                                          data.begin() + static_cast<std::ptrdiff_t>(j))});
                i = j;
            }
        };
        gather(flash, flash_set, d.protected_last + 1, 0);
        gather(ram, ram_set, 0x1000, kv::kRamBase);
        return hex_text_of(runs);
    }

    // Blocks that programming writes: flash blocks from 0x2000 that are not
    // blank (after the fill and the checksum adjusters), RAM blocks with data.
    void blocks(bool filling, std::uint8_t fill, bool checksums, std::uint32_t& flash_blocks,
                std::uint32_t& ram_blocks) const {
        std::vector<std::uint8_t> f = flash;
        if (filling) {
            for (std::size_t a = 0; a < f.size(); ++a) {
                if (flash_set[a] == 0) f[a] = fill;
            }
        }
        if (checksums) {
            const kv::SectorEntry* map = kv::sector_map_of(d);
            for (std::uint32_t i = 0; i < d.sector_count; ++i) {
                const std::uint32_t s = map[i].first, e = map[i].last, j = map[i].adjuster;
                if (j >= f.size() || s > e) continue;
                unsigned sum = 0;
                bool blank = true;
                for (std::uint32_t a = s; a <= e; ++a) {
                    if (a == j) continue;
                    sum += f[a];
                    blank = blank && f[a] == d.blank_value;
                }
                if (!blank) f[j] = static_cast<std::uint8_t>(0xABu - sum);
            }
        }
        flash_blocks = 0;
        for (std::size_t a = 0; a + d.flash_block_size <= f.size(); a += d.flash_block_size) {
            if (a < 0x1FFF) continue;
            const bool blank = std::all_of(f.begin() + static_cast<std::ptrdiff_t>(a),
                                           f.begin() + static_cast<std::ptrdiff_t>(a + d.flash_block_size),
                                           [&](std::uint8_t b) { return b == d.blank_value; });
            if (!blank) ++flash_blocks;
        }
        ram_blocks = 0;
        for (std::size_t o = 0; o < ram.size(); o += d.ram_block_size) {
            const std::size_t end = std::min<std::size_t>(o + d.ram_block_size, ram.size());
            if (!std::all_of(ram.begin() + static_cast<std::ptrdiff_t>(o), ram.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](std::uint8_t b) { return b == d.blank_value; })) {
                ++ram_blocks;
            }
        }
    }

    // The sectors that the stored flash bytes fall in, found from their
    // ranges (one span per run of stored bytes).
    std::vector<std::uint32_t> sectors_written() const {
        std::vector<Span> ranges;
        for (std::size_t a = 0; a < flash.size();) {
            if (flash_set[a] == 0) {
                ++a;
                continue;
            }
            std::size_t b = a;
            while (b < flash.size() && flash_set[b] != 0) ++b;
            ranges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b - a)});
            a = b;
        }
        return without_protected(d, sectors_touched(d, ranges));
    }
};

// The name of an input file in messages and summaries.
std::string shown_name(const std::string& path) { return path == "-" ? kStandardInputName : path; }

// A hex file read for a command; the notes of a lenient reading shown. The
// path "-" reads standard input; with `staged`, it is kept there for the driver.
bool read_input_hex(Session& s, const std::string& path, HexImage& image, std::string& error,
                    TempFile* staged = nullptr) {
    if (path == "-" && staged != nullptr && !staged->create()) {
        error = std::string(kStandardInputName) + ": cannot create a temporary file to keep it in; check the "
                                                  "temporary folder (TMPDIR)";
        return false;
    }
    const bool read = read_hex_file(path, s.options().lenient, image, error, staged != nullptr ? staged->path : "");
    for (const std::string& note : image.notes) s.reporter().info("kvflash: note: " + note);
    if (!read) {
        // Only what a file holds can be let through, not a file that is not there.
        if (!s.options().lenient && (path == "-" || std::filesystem::is_regular_file(path))) {
            error += "\n  (--lenient lets through what the driver itself would accept)";
        }
        return false;
    }
    for (const std::string& note : image.let_through) s.reporter().warn("kvflash: --lenient let through: " + note);
    return true;
}

void add_pieces(const HexImage& image, const std::string& name, DroppedRanges& pieces) {
    for (const kv::HexData::Record& r : image.data.records) pieces.add({r.first, r.count, true, name, r.line});
}

// The refusal of bytes that would not end on the target as written; 0 when
// there are none or --allow-dropped lets them through.
int check_dropped(Session& s, const char* operation, const DroppedRanges& pieces) {
    const std::vector<DroppedRange>& dropped = pieces.ranges();
    if (dropped.empty()) return 0;
    const std::string text = describe_dropped(dropped);
    if (s.options().allow_dropped) {
        s.reporter().warn("kvflash: --allow-dropped: " + text);
        return 0;
    }
    return s.reporter().problem(operation, kExitUsage, "refused " + text,
                                {"give --allow-dropped to go on all the same; nothing was sent"});
}

// ---------------------------------------------------------------------------
// Erase, shared by `erase` and `program`.

struct EraseRequest {
    std::int32_t scope = KV_ERASE_SECTOR_LIST;
    std::vector<std::uint32_t> sectors;  // what will be erased
    bool keep_protected = true;
};

int do_erase(Session& s, const EraseRequest& r) {
    const kv::DeviceRecord& d = *s.target().device;
    const bool whole = r.scope == KV_ERASE_DEVICE && !r.keep_protected;
    std::vector<std::int32_t> list(KV_SECTOR_LIST_ENTRIES, 0);
    for (std::uint32_t sector : r.sectors) list[sector] = 1;

    const std::uint64_t total = sectors_bytes(d, r.sectors);
    // Counted in sectors: an erase moves no data, so it has no byte rate.
    Progress bar(whole ? "erasing the whole device" : "erasing", r.sectors.size(), s.progress_shown(),
                 Progress::Unit::sectors);
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 1) return 0;
                          bar.set_label("erasing sector " + std::to_string(value));
                          return static_cast<std::uint64_t>(std::count_if(
                              r.sectors.begin(), r.sectors.end(),
                              [&](std::uint32_t sector) { return sector < static_cast<std::uint32_t>(value); }));
                      }};
    s.begin();
    const Outcome o = copy_result(s.fn<decltype(_kv_erase)>("_kv_erase")(
        r.scope, list.data(), r.keep_protected ? 1u : 0u, progress_callback, reinterpret_cast<std::intptr_t>(&feed),
        nullptr));
    if (o.ok()) bar.complete();
    bar.finish();
    JsonObject json;
    json.text("operation", "erase");
    if (!o.ok()) return s.failed("erase", o, json);

    const std::uint64_t bytes = whole ? d.flash_size : total;
    const double seconds = bar.seconds();
    JsonObject ok = done_json("erase", o, bytes, seconds);
    ok.flag("whole_device", whole).text("sectors", whole ? "all" : format_sectors(r.sectors));
    ok.flag("protected_kept", r.keep_protected);
    std::string what;
    if (whole) {
        what = "the whole " + std::string(d.name) + " (" + std::to_string(d.sector_count) +
               " sectors, the protected first 8 KB included)";
    } else if (r.sectors.size() == 1) {
        what = "sector " + format_sectors(r.sectors) + " (" + format_bytes(static_cast<double>(bytes)) + ")";
    } else {
        what = "sectors " + format_sectors(r.sectors) + " (" + std::to_string(r.sectors.size()) + " sectors, " +
               format_bytes(static_cast<double>(bytes)) + ")";
    }
    s.done(ok, "erased " + what + " " + timing(0, seconds));
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Verify, shared by `verify` and `program`.

// Bytes that verify compares, counted per 512-byte compare block: what the
// progress callback's block address has covered so far.
struct ComparePlan {
    std::vector<std::uint64_t> flash_done;  // compared bytes in flash blocks 0..i
    std::vector<std::uint64_t> ram_done;    // the same for RAM blocks, after all of flash
    std::uint64_t total = 0;

    ComparePlan(const DeviceImage& image, bool checksums) {
        const kv::DeviceRecord& d = image.d;
        std::vector<bool> exempt(image.flash.size(), false);
        for (std::size_t a = 0x14; a <= 0x17 && a < exempt.size(); ++a) exempt[a] = 1;
        if (checksums) {
            const kv::SectorEntry* map = kv::sector_map_of(d);
            for (std::uint32_t i = 0; i < d.sector_count; ++i) {
                if (map[i].adjuster < exempt.size()) exempt[map[i].adjuster] = 1;
            }
        }
        for (std::size_t b = 0; b < image.flash.size(); b += 512) {
            std::uint64_t n = 0;
            for (std::size_t a = b; a < std::min<std::size_t>(b + 512, image.flash.size()); ++a) {
                n += a > d.protected_last && image.flash_set[a] != 0 && exempt[a] == 0;
            }
            total += n;
            flash_done.push_back(total);
        }
        for (std::size_t b = 0; b < image.ram.size(); b += 512) {
            std::uint64_t n = 0;
            for (std::size_t o = b; o < std::min<std::size_t>(b + 512, image.ram.size()); ++o) n += o >= 0x1000 && image.ram_set[o] != 0;
            total += n;
            ram_done.push_back(total);
        }
    }
    std::uint64_t done_after(std::uint32_t block) const {
        if (block >= kv::kRamBase) {
            const std::size_t i = (block - kv::kRamBase) / 512;
            return ram_done.empty() ? total : ram_done[std::min(i, ram_done.size() - 1)];
        }
        const std::size_t i = block / 512;
        return flash_done.empty() ? 0 : flash_done[std::min(i, flash_done.size() - 1)];
    }
};

// Compares the device with `file`, whose bytes as programming stores them
// are `image`; `what` names the file or the sources in the summary.
int do_verify(Session& s, const std::string& file, const std::string& what, const DeviceImage& image, bool checksums) {
    const ComparePlan plan(image, checksums);
    Progress bar("verifying", plan.total, s.progress_shown());
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 6) return bar.done();
                          return plan.done_after(static_cast<std::uint32_t>(value));
                      }};
    s.begin();
    const Outcome o = copy_result(s.fn<decltype(_kv_verify)>("_kv_verify")(
        file.c_str(), checksums ? 1u : 0u, progress_callback, reinterpret_cast<std::intptr_t>(&feed)));
    if (o.ok()) bar.complete();
    bar.finish();
    JsonObject json;
    json.text("operation", "verify").text("file", what);
    if (!o.ok()) {
        const auto at = o.text.find("(address 0x");
        if (o.status == -17 && at != std::string::npos) json.text("address", o.text.substr(at + 9, 10));
        return s.failed("verify", o, json);
    }
    const double seconds = bar.seconds();
    JsonObject ok = done_json("verify", o, plan.total, seconds);
    ok.text("file", what).flag("identical", true);
    s.done(ok, "verified " + what + ": no difference (" + plural(plan.total, "byte", "bytes") +
                   " compared outside the protected first 8 KB) " + timing(plan.total, seconds));
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Production tasks typed as KIND:...

struct TaskList {
    std::vector<kv_task> records;
    std::vector<std::vector<std::uint8_t>> data;  // direct-entry bytes, lent to the driver
    std::vector<std::unique_ptr<TempFile>> generated;  // generators' output, handed over as hex files
    double generator_seconds = 0;
};

// Reads every task's data as the driver will, into `image` and `pieces`;
// runs the generators (within `gen_timeout` s). A binary task's file that
// reads as Intel HEX is refused unless `hex_as_binary`. 0 or the exit code.
int prepare_tasks(Session& s, const std::vector<std::string>& words, std::uint32_t gen_timeout, bool hex_as_binary,
                  TaskList& list, DeviceImage* image, DroppedRanges& pieces) {
    const std::string forms =
        "give hex:FILE.hex, bin:ADDRESS:FILE.bin, bytes:ADDRESS:HEXBYTES or gen:COMMAND, e.g. --task bytes:0x7C000:DEADBEEF";
    list.records.reserve(words.size());
    list.data.reserve(words.size());
    std::string error;
    for (const std::string& word : words) {
        const auto colon = word.find(':');
        const std::string kind = word.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : word.substr(colon + 1);
        const std::string source = "--task " + word;
        kv_task task{};
        std::string name;
        if (kind == "hex" && !rest.empty()) {
            task.kind = KV_TASK_HEX_FILE;
            name = rest;
            HexImage hex;
            if (!read_input_hex(s, name, hex, error)) return usage_problem(s, "program", "--task " + word + ": " + error);
            add_pieces(hex, name, pieces);
            if (image != nullptr) image->apply(hex);
        } else if ((kind == "bin" || kind == "bytes") && rest.find(':') != std::string::npos) {
            const std::string address = rest.substr(0, rest.find(':'));
            const std::string value = rest.substr(rest.find(':') + 1);
            if (!parse_number(address, task.address, "--task " + word + ": ADDRESS", error)) {
                return usage_problem(s, "program", error);
            }
            std::vector<std::uint8_t> bytes;
            if (kind == "bin") {
                task.kind = KV_TASK_BINARY_FILE;
                name = value;
                struct stat st {};
                std::ifstream in(name, std::ios::binary);
                if (stat(name.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG || !in) {
                    return usage_problem(s, "program", "--task " + word + ": cannot read " + name +
                                                           "; give a binary file that exists");
                }
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (!hex_as_binary && reads_as_hex(bytes)) {
                    return usage_problem(s, "program", "--task " + word + ": " + name +
                                                           " reads as Intel HEX, not as a binary image: a bin: task would "
                                                           "program its text as bytes; give --task hex:" + name +
                                                           " for its data (--hex-as-binary programs the text all the same)");
                }
            } else {
                task.kind = KV_TASK_DIRECT_ENTRY;
                if (!parse_byte_string(value, bytes, error)) return usage_problem(s, "program", "--task " + word + ": " + error);
            }
            if (std::uint64_t{task.address} + bytes.size() > 0x100000000ull) {
                return usage_problem(s, "program", "--task " + word + ": the data runs past the end of the address space");
            }
            pieces.add({task.address, static_cast<std::uint32_t>(bytes.size()), false, source});
            if (image != nullptr) image->apply(task.address, bytes, false);
            if (kind == "bytes") {
                list.data.push_back(std::move(bytes));
                task.length = static_cast<std::int32_t>(list.data.back().size());
                task.data = list.data.back().data();
            }
        } else if (kind == "gen" && !rest.empty()) {
            // kvflash runs the generator itself, so that a failure, a time-out
            // or output that is not Intel HEX is an error before anything is
            // sent; the driver gets its output as a hex file.
            s.reporter().info("running the generator: " + rest);
            const GeneratorRun run = run_generator(rest, gen_timeout);
            list.generator_seconds += run.seconds;
            if (run.cancelled) {
                return s.reporter().problem("program", cancelled_exit_code(),
                                            "cancelled with " + interrupt_cause() + " while the generator ran; nothing was sent");
            }
            const char* generator_hint = "a generator is run through the shell; it must write Intel HEX on its standard output and exit with code 0 within --gen-timeout seconds";
            if (!run.started) {
                return s.reporter().problem("program", kExitJit, source + ": the generator cannot be started", {generator_hint});
            }
            if (run.timed_out) {
                return s.reporter().problem("program", kExitJit,
                                            source + ": the generator did not end within " + std::to_string(gen_timeout) + " s (--gen-timeout); it was stopped",
                                            {generator_hint});
            }
            if (run.exit_code != 0) {
                return s.reporter().problem("program", kExitJit, source + ": the generator exited with code " + std::to_string(run.exit_code),
                                            {generator_hint});
            }
            if (run.output.empty()) {
                return s.reporter().problem("program", kExitJit, source + ": the generator wrote no data", {generator_hint});
            }
            HexImage hex;
            if (!read_hex_text(run.output, "the output of " + source, s.options().lenient, hex, error)) {
                return s.reporter().problem("program", kExitJit, error, {generator_hint});
            }
            if (hex.data.empty()) {
                return s.reporter().problem("program", kExitJit, source + ": the generator wrote no data", {generator_hint});
            }
            for (const std::string& note : hex.notes) s.reporter().info("kvflash: note: " + note);
            for (const std::string& note : hex.let_through) s.reporter().warn("kvflash: --lenient let through: " + note);
            add_pieces(hex, "the output of " + source, pieces);
            if (image != nullptr) image->apply(hex);
            auto file = std::make_unique<TempFile>();
            if (!file->write(run.output)) {
                return s.reporter().problem("program", kExitFile, "cannot keep the generator's output in a temporary file",
                                            {"check the temporary folder (TMPDIR)"});
            }
            task.kind = KV_TASK_HEX_FILE;
            name = file->path;
            list.generated.push_back(std::move(file));
        } else {
            return usage_problem(s, "program", "--task " + word + " is not a production task: " + forms);
        }
        if (name.size() >= sizeof task.name) {
            return usage_problem(s, "program", "--task " + word + ": the file or command is longer than " +
                                                   std::to_string(sizeof task.name - 1) + " characters");
        }
        std::snprintf(task.name, sizeof task.name, "%s", name.c_str());
        list.records.push_back(task);
    }
    return 0;
}

// Where an output file is written: the file that a symbolic link names (the
// link stays), and a device or FIFO written as it is rather than replaced.
struct OutputFile {
    std::string path;     // after the links
    bool direct = false;  // not a regular file: written in place
};

// Checked before anything is read, as cp and dd do: a file that the user may
// not write is refused (exit 7), not replaced; a wrong name (a folder, one
// in no folder that may be written) is exit 2. 0 or the exit code, with
// `error`.
int plan_output(const std::string& output, OutputFile& file, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = output;
    for (int links = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++links) {
        if (links == 40) {
            error = "output " + output + ": too many levels of symbolic links";
            return kExitUsage;
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            error = "output " + output + ": cannot read the symbolic link " + p.string() + " (" + ec.message() + ")";
            return kExitFile;
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    file.path = p.string();
    const std::string shown = file.path == output ? output : output + " (" + file.path + ")";
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
        error = "output " + shown + " is a folder; give a file name in it, e.g. " + (p / "dump.hex").string();
        return kExitUsage;
    }
    if (fs::exists(st)) {
        file.direct = !fs::is_regular_file(st);
        if (!file_writable(file.path)) {
            error = "output " + shown + ": you may not write this file (it is read-only or not yours); nothing was read";
            return kExitFile;
        }
        return 0;
    }
    if (!folder_writable(file.path)) {
        error = "output " + shown + ": its folder does not exist or may not be written; nothing was read";
        return kExitUsage;
    }
    return 0;
}

// An output file written whole or not at all: into a file beside it, moved
// over it once complete, with the mode of the file it replaces. A device or
// FIFO is written directly. False with `error` naming the file and the cause.
bool write_output(const OutputFile& file, const char* data, std::size_t size, std::string& error) {
    if (file.direct) {
        std::FILE* f = std::fopen(file.path.c_str(), "wb");
        if (f == nullptr) {
            error = "cannot open " + file.path + ": " + std::strerror(errno);
            return false;
        }
        const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
        const int cause = errno;
        const bool closed = std::fclose(f) == 0;
        if (!written || !closed) {
            error = "cannot write " + file.path + ": " + std::strerror(written ? errno : cause);
            return false;
        }
        return true;
    }
    const std::string partial = file.path + ".kvflash-partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    remove_on_interrupt(partial);
    const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
    const int cause = errno;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    const auto old = std::filesystem::status(file.path, ec);
    if (written && closed && std::filesystem::is_regular_file(old)) {
        std::filesystem::permissions(partial, old.permissions(), ec);
    }
    const bool moved = written && closed && replace_file(partial, file.path);
    if (!moved) {
        error = "cannot write " + file.path + ": " + (written && closed ? std::string("cannot move the new file over it")
                                                                       : std::strerror(written ? errno : cause));
        std::remove(partial.c_str());
    }
    forget_on_interrupt(partial);
    return moved;
}

// The dump of `read ... -`: address, sixteen bytes, their printable
// characters. Written as the bytes arrive, so that a reader that has gone
// (a pipe into head) ends the read at once.
struct Dump {
    std::uint32_t start = 0;
    const std::vector<std::uint8_t>* buffer = nullptr;
    std::size_t written = 0;  // bytes dumped so far
    std::string error;        // the write that failed

    // Dumps the bytes up to `ready` (whole lines unless it is the end);
    // false once a write has failed.
    bool to(std::size_t ready) {
        if (!error.empty()) return false;
        const std::vector<std::uint8_t>& b = *buffer;
        if (ready < b.size()) ready -= ready % 16;
        std::string text;
        for (; written < ready; written += 16) {
            char line[100];
            int n = std::snprintf(line, sizeof line, "%08X ", static_cast<unsigned>(start + written));
            std::string ascii;
            for (std::size_t k = 0; k < 16; ++k) {
                if (written + k < b.size()) {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02X", b[written + k]);
                    const unsigned char c = b[written + k];
                    ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
                } else {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "   ");
                }
            }
            text += std::string(line) + "  " + ascii + "\n";
        }
        if (written > b.size()) written = b.size();
        if (text.empty()) return true;
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            error = std::string("cannot write standard output: ") + (errno != 0 ? std::strerror(errno) : "write error");
            return false;
        }
        return true;
    }
};

// The progress callback of a read into a dump: the progress, then the dump
// of what has come; 0 (stop) once standard output cannot be written.
struct DumpFeed {
    ProgressFeed* feed;
    Dump* dump;
    std::uint32_t end;
};

std::int32_t KV_CALL dump_callback(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                   std::intptr_t user_data) {
    auto* d = reinterpret_cast<DumpFeed*>(user_data);
    const std::int32_t go_on = progress_callback(reason, value, count, reinterpret_cast<std::intptr_t>(d->feed));
    if (reason == 7) {
        const std::uint64_t next = std::min<std::uint64_t>(static_cast<std::uint32_t>(value) + 512ull, std::uint64_t{d->end} + 1);
        if (!d->dump->to(static_cast<std::size_t>(next - d->dump->start))) return 0;
    }
    return go_on;
}

}  // namespace

int run_version(const GlobalOptions& g) {
    Session s(g);
    if (int rc = s.load("version", {"_kv_version", "_kv_longversion"})) return rc;
    const Outcome v = copy_result(s.fn<decltype(_kv_version)>("_kv_version")());
    const Outcome l = copy_result(s.fn<decltype(_kv_longversion)>("_kv_longversion")());
    JsonObject json;
    json.text("operation", "version").flag("ok", true).integer("status", v.status);
    json.text("version", v.text).text("long_version", l.text).text("library", s.library().path());
    s.reporter().success(json, "driver " + v.text + "\n" + l.text + "\nlibrary " + s.library().path());
    return kExitOk;
}

int run_devices(const GlobalOptions& g) {
    Session s(g);
    if (int rc = s.load("devices", {"_kv_select_device"})) return rc;
    auto* select = s.fn<decltype(_kv_select_device)>("_kv_select_device");
    std::string table = "ID    NAME     FLASH     RAM       SECTORS  PART ID\n";
    std::string list = "[";
    bool all_known = true;
    const kv::DeviceRecord* devices = kv::device_table();
    for (int i = 0; devices[i].id != 0; ++i) {
        const kv::DeviceRecord& d = devices[i];
        // The library's own catalogue has the last word.
        const bool accepted = copy_result(select(d.id, 0)).status == 1;
        all_known = all_known && accepted;
        const std::uint32_t part = part_id_of(d);
        // The current id in a column of its own (scripts read it), the
        // values of earlier die revisions after it.
        std::vector<std::string> ids;
        std::string shown;
        for (std::uint32_t id : part_ids_of(d)) {
            ids.push_back(hex32(id));
            shown += ids.size() == 1 ? ids.back() : (ids.size() == 2 ? "  (also " : ", ") + ids.back();
        }
        if (ids.size() > 1) shown += ")";
        char row[200];
        std::snprintf(row, sizeof row, "%-5u %-8s %4u KiB  %4u KiB  %-8u %s%s\n", d.id, d.name, d.flash_size / 1024,
                      d.ram_size / 1024, d.sector_count, shown.empty() ? "-" : shown.c_str(),
                      accepted ? "" : " (not known to this library)");
        table += row;
        JsonObject entry;
        entry.integer("id", d.id).text("name", d.name).integer("flash_bytes", d.flash_size);
        entry.integer("ram_bytes", d.ram_size).integer("sectors", d.sector_count).flag("accepted", accepted);
        entry.text("part_id", part != 0 ? hex32(part) : "").texts("part_ids", ids);
        list += (i == 0 ? "" : ",") + entry.str();
    }
    table.pop_back();
    JsonObject json;
    json.text("operation", "devices").flag("ok", all_known).integer("status", all_known ? 1 : -5).raw("devices", list + "]");
    s.reporter().success(json, table);
    return all_known ? kExitOk : kExitRefused;
}

int run_info(const GlobalOptions& g) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "info", error);
    if (int rc = s.open("info", t, {"_kv_bootloader_version", "_kv_read_security_bits"})) return rc;

    s.begin();
    const Outcome boot = copy_result(s.fn<decltype(_kv_bootloader_version)>("_kv_bootloader_version")());
    if (!boot.ok()) return s.failed("bootloader version", boot, JsonObject().text("operation", "info"));
    const Outcome crp = copy_result(s.fn<decltype(_kv_read_security_bits)>("_kv_read_security_bits")());
    if (!crp.ok()) return s.failed("read protection", crp, JsonObject().text("operation", "info"));
    const int level = crp.values[0];
    const kv::DeviceRecord* part = s.part_device();
    const kv::DeviceRecord& given = *s.target().device;

    JsonObject json;
    json.text("operation", "info").flag("ok", true).integer("status", 1);
    json.text("device", given.name).text("part_id", s.part_text()).text("part_id_hex", hex32(s.part_id()));
    json.text("part", part != nullptr ? part->name : "");
    json.flag("part_matches_device", part == &given);
    json.text("bootloader_version", boot.text);
    json.integer("protection_level", level).text("protection_levels", level >= 2 ? "2 or 3" : std::to_string(level));
    std::string summary = "device      " + std::string(given.name) + " at " + format_ipv4(t.ip) +
                          (t.device_auto ? " (--device auto)" : "") + "\n";
    summary += "part id     " + s.part_text() + " (" + hex32(s.part_id()) + "): ";
    if (part == nullptr) {
        summary += "not in kvflash's table of published part ids";
    } else if (part == &given) {
        summary += std::string("an ") + part->name;
        const PartId* entry = part_id_entry(s.part_id());
        if (s.part_id() != part_id_of(*part) && entry != nullptr) {
            summary += std::string(" (an earlier die revision: its value in ") + entry->source + ")";
        }
    } else {
        summary += std::string("an ") + part->name + ", not the " + given.name + " that --device names";
    }
    summary += "\nbootloader  " + boot.text + "\n";
    if (level == 0) {
        summary += "protection  level 0: code read protection off";
    } else if (level == 1) {
        summary += "protection  level 1: code read protection on; flash cannot be read or verified until the device is erased";
    } else {
        // The driver's test tells only that both a read and a write to RAM
        // were refused, which levels 2 and 3 both do.
        summary += "protection  level 2 or 3 (the driver's test cannot tell them apart: both refuse reads and writes); "
                   "flash cannot be read, verified or programmed until the device is erased";
    }
    s.done(json, summary);
    return kExitOk;
}

int run_erase(const GlobalOptions& g, const EraseOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "erase", error);
    const int scopes = (o.all ? 1 : 0) + (o.sectors.empty() ? 0 : 1) + (o.for_file.empty() ? 0 : 1);
    if (scopes != 1) {
        return usage_problem(s, "erase", "erase needs exactly one of --all, --sectors LIST or --for FILE.hex");
    }
    if (o.include_protected && o.keep_protected) {
        return usage_problem(s, "erase", "--include-protected and --keep-protected contradict each other");
    }
    HexImage hex;
    if (!o.for_file.empty() && !read_input_hex(s, o.for_file, hex, error)) return usage_problem(s, "erase", "--for " + error);
    EraseRequest r;
    r.keep_protected = !o.include_protected;
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        std::vector<std::uint32_t> chosen;
        if (o.all) {
            chosen = all_sectors(d);
            r.scope = KV_ERASE_DEVICE;
        } else if (!o.sectors.empty()) {
            if (!parse_sectors(o.sectors, d.sector_count, chosen, error)) return usage_problem(s, "erase", error);
        } else {
            chosen = sectors_touched(d, hex.spans());
        }
        r.sectors = r.keep_protected ? without_protected(d, chosen) : chosen;
        if (r.keep_protected && r.sectors.size() != chosen.size()) {
            s.reporter().info("sectors " + format_sectors({d.protected_sector_first, d.protected_sector_last}) +
                              " (the protected first 8 KB, where the board's bootloader lives) are kept; "
                              "--include-protected erases them too");
        }
        if (r.sectors.empty()) {
            return usage_problem(s, "erase", "nothing to erase: " +
                                                 (chosen.empty() ? std::string("the file touches no flash sector")
                                                                 : "the sectors chosen are the protected first 8 KB; "
                                                                   "give --include-protected to erase them"));
        }
        return 0;
    };
    if (int rc = s.open("erase", t, {"_kv_erase"}, check)) return rc;
    return do_erase(s, r);
}

int run_blank_check(const GlobalOptions& g, const BlankCheckOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "blank-check", error);
    std::vector<std::uint32_t> sectors;
    const auto check = [&](const kv::DeviceRecord& d) {
        return parse_sectors(o.sectors, d.sector_count, sectors, error) ? 0 : usage_problem(s, "blank-check", error);
    };
    if (int rc = s.open("blank-check", t, {"_kv_blank_check"}, check)) return rc;

    const kv::DeviceRecord& d = *s.target().device;
    auto* blank_check = s.fn<decltype(_kv_blank_check)>("_kv_blank_check");
    const kv::SectorEntry* map = kv::sector_map_of(d);
    int rc = kExitOk;
    for (std::uint32_t sector : sectors) {
        JsonObject json;
        json.text("operation", "blank-check").integer("sector", sector);
        json.text("first", hex32(map[sector].first)).text("last", hex32(map[sector].last));
        std::string line = "sector " + std::to_string(sector) + " (" + hex32(map[sector].first) + "-" +
                           hex32(map[sector].last) + "): ";
        if (in_protected_sector(d, sector)) {
            // The driver answers "not blank" for these without asking the
            // target, so nothing is known about them.
            json.flag("ok", true).flag("checked", false).flag("protected", true);
            s.reporter().success(json, line + "not checked (protected)");
            continue;
        }
        s.begin();
        const Outcome r = copy_result(blank_check(map[sector].first, map[sector].last));
        if (!r.ok()) return s.failed("blank-check", r, json);
        const bool blank = r.status == 2;
        const std::uint32_t at = (std::uint32_t{r.values[0]} << 16) | (std::uint32_t{r.values[1]} << 8) | r.values[2];
        json.flag("ok", true).integer("status", r.status).flag("checked", true).flag("protected", false).flag("blank", blank);
        if (!blank) json.text("location", hex32(at));
        line += blank ? std::string("blank") : "not blank, first data at offset " + hex32(at);
        s.reporter().success(json, line);
        if (!blank) rc = kExitNotBlank;
    }
    return rc;
}

int run_program(const GlobalOptions& g, const ProgramOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "program", error);
    if (o.file.empty() && o.tasks.empty() && o.jit.empty()) {
        return usage_problem(s, "program", "program needs FILE.hex, a --task or a --jit module");
    }
    if ((o.no_erase && o.erase) || (o.no_verify && o.verify)) {
        return usage_problem(s, "program", "--erase/--no-erase and --verify/--no-verify each take one side");
    }
    std::uint32_t fill = 0xFF;
    if (!o.fill.empty() && !parse_bounded(o.fill, 0, 255, fill, "--fill", error)) return usage_problem(s, "program", error);
    std::uint32_t jit_timeout = 0;
    std::uint32_t gen_timeout = 0;
    if (!parse_amount(o.jit_timeout, 0, 86400, jit_timeout, "--jit-timeout", "seconds", error) ||
        !parse_amount(o.gen_timeout, 1, 86400, gen_timeout, "--gen-timeout", "seconds", error)) {
        return usage_problem(s, "program", error);
    }
    if (o.jit.empty() && !o.jit_args.empty()) {
        return usage_problem(s, "program", "--jit-args needs --jit MODULE, the program they are given to");
    }
    const bool jit = !o.jit.empty();
    if (jit && !o.no_erase && o.fill.empty()) {
        return usage_problem(s, "program",
                             "kvflash cannot know which sectors a JIT module writes, so it cannot erase them: erase "
                             "first (kvflash erase --sectors LIST, or --all) and give --no-erase");
    }
    HexImage file_image;
    TempFile staged;  // standard input, kept for the driver
    if (!o.file.empty() && !read_input_hex(s, o.file, file_image, error, &staged)) return usage_problem(s, "program", error);
    const std::string hex_path = staged.path.empty() ? o.file : staged.path;

    // Everything device-dependent: the image as the driver will store it.
    std::unique_ptr<DeviceImage> image;
    TaskList tasks;
    EraseRequest erase;
    const bool filling_asked = !o.fill.empty();
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        image = std::make_unique<DeviceImage>(d);
        DroppedRanges pieces(d, o.blank_protected);
        add_pieces(file_image, shown_name(o.file), pieces);
        image->apply(file_image);
        if (int rc = prepare_tasks(s, o.tasks, gen_timeout, o.hex_as_binary, tasks, image.get(), pieces)) return rc;
        if (int rc = check_dropped(s, "program", pieces)) return rc;
        // Nothing that would end on the target: a mistake, unless the user
        // said that dropping is meant.
        if (!jit && image->stored_bytes() == 0 && !(filling_asked && fill != d.blank_value) && !o.blank_protected &&
            !g.allow_dropped) {
            return usage_problem(s, "program", "nothing to program: " +
                                                   (pieces.empty() ? std::string("the input holds no data")
                                                                   : "every byte lies where programming does not write"));
        }
        if (!o.no_erase) {
            erase.sectors = filling_asked && fill != d.blank_value ? without_protected(d, all_sectors(d))
                                                                   : image->sectors_written();
        }
        return 0;
    };

    const char* export_name = o.tasks.empty() ? "_kv_program" : jit ? "_kv_program3" : "_kv_program2";
    if (int rc = s.open("program", t, {export_name, "_kv_erase", "_kv_verify"}, check)) return rc;
    file_image = HexImage{};  // its bytes are in `image` now; the driver reads the file itself
    const kv::DeviceRecord& d = *s.target().device;
    const bool filling = filling_asked && fill != d.blank_value;

    if (!o.no_erase && !erase.sectors.empty()) {
        if (int rc = do_erase(s, erase)) return rc;
    }

    std::uint32_t flash_blocks = 0;
    std::uint32_t ram_blocks = 0;
    image->blocks(filling, static_cast<std::uint8_t>(fill), o.checksums, flash_blocks, ram_blocks);
    const std::uint64_t estimate = jit ? 0 : std::uint64_t{flash_blocks} * d.flash_block_size + std::uint64_t{ram_blocks} * d.ram_block_size;
    Progress bar("programming", estimate, s.progress_shown());
    std::uint64_t written = 0;
    std::uint32_t blocks = 0;
    std::uint32_t ram_written = 0;
    auto start = std::chrono::steady_clock::now();
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason == 3) {
                              ++blocks;
                              const bool ram = static_cast<std::uint32_t>(value) >= kv::kRamBase;
                              ram_written += ram ? 1 : 0;
                              written += ram ? d.ram_block_size : d.flash_block_size;
                          }
                          return written;
                      }};
    const std::intptr_t user = reinterpret_cast<std::intptr_t>(&feed);
    const char* hex = o.file.empty() ? nullptr : hex_path.c_str();
    const char* jit_module = jit ? o.jit.c_str() : nullptr;
    const char* jit_args = o.jit_args.empty() ? nullptr : o.jit_args.c_str();
    const std::uint32_t checksums = o.checksums ? 1 : 0;
    const std::uint32_t fill_gaps = o.fill.empty() ? 0 : 1;
    const std::uint32_t blank_protected = o.blank_protected ? 1 : 0;
    const auto count = static_cast<std::int32_t>(tasks.records.size());
    s.begin();
    const kv_result* result = nullptr;
    if (tasks.records.empty()) {
        result = s.fn<decltype(_kv_program)>("_kv_program")(hex, checksums, fill_gaps, fill, blank_protected, jit_module,
                                                            jit_args, jit_timeout, 0, 0, progress_callback, user);
    } else if (!jit) {
        result = s.fn<decltype(_kv_program2)>("_kv_program2")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), 0, 0, progress_callback, user);
    } else {
        result = s.fn<decltype(_kv_program3)>("_kv_program3")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), jit_module, jit_args, jit_timeout,
                                                              0, 0, progress_callback, user);
    }
    Outcome r = copy_result(result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.ok() && jit && blocks == 0) {
        bar.finish();
        return s.reporter().problem("program", kExitJit, "the JIT module wrote no data: nothing was programmed",
                                    {"the module must write this unit's Intel HEX to the path on line 1 of its command file"});
    }
    if (r.ok()) bar.complete();
    bar.finish();
    JsonObject json;
    json.text("operation", "program").text("file", o.file);
    if (!feed.jit_message.empty()) json.text("jit_message", feed.jit_message);
    if (!r.ok()) {
        json.integer("blocks_written", blocks);
        return s.failed("program", r, json);
    }
    const std::uint64_t data = image->stored_bytes();
    JsonObject ok = done_json("program", r, written, seconds);
    ok.text("file", o.file).integer("data_bytes", static_cast<std::int64_t>(data)).integer("blocks", blocks).integer("tasks", count);
    if (tasks.generator_seconds > 0) ok.number("generator_seconds", tasks.generator_seconds);
    if (!feed.jit_message.empty()) ok.text("jit_message", feed.jit_message);
    std::string what = o.file.empty() ? std::string() : shown_name(o.file);
    if (count > 0) what += (what.empty() ? "" : " and ") + plural(static_cast<std::uint64_t>(count), "production task", "production tasks");
    if (jit) what += (what.empty() ? "" : " and ") + std::string("the JIT module's data");
    std::string summary = "programmed " + what + ": ";
    // "104 bytes in 1 block of 1024", RAM blocks named apart; the JIT
    // module's bytes are the module's own, so its blocks alone are counted.
    const std::uint32_t flash_written = blocks - ram_written;
    if (!jit || data > 0) summary += plural(data, "byte", "bytes") + (jit ? " of the files and tasks, in " : " in ");
    if (flash_written > 0) summary += plural(flash_written, "block", "blocks") + " of " + std::to_string(d.flash_block_size);
    if (flash_written > 0 && ram_written > 0) summary += " and ";
    if (ram_written > 0) summary += plural(ram_written, "RAM block", "RAM blocks") + " of " + std::to_string(d.ram_block_size);
    if (blocks == 0) summary += "no block";
    summary += " " + timing(written, seconds);
    if (tasks.generator_seconds > 0) {
        char gen[64];
        std::snprintf(gen, sizeof gen, "; the generators ran %.2f s before", tasks.generator_seconds);
        summary += gen;
    }
    s.done(ok, summary);

    if (o.no_verify) return kExitOk;
    if (jit) {
        s.reporter().info("not verified: kvflash does not know the JIT module's data (kvflash verify compares a hex file)");
        return kExitOk;
    }
    // The driver's verify compares one hex file: the image's bytes as
    // programming stored them, from every source.
    TempFile compare;
    const bool single_file = count == 0 && !g.allow_dropped;
    if (!single_file && !compare.write(image->verify_text())) {
        return s.reporter().problem("verify", kExitFile, "cannot write the image to compare with into a temporary file",
                                    {"check the temporary folder (TMPDIR)"});
    }
    return do_verify(s, single_file ? hex_path : compare.path, what, *image, o.checksums);
}

int run_verify(const GlobalOptions& g, const VerifyOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "verify", error);
    HexImage hex;
    TempFile staged;  // standard input, kept for the driver
    if (!read_input_hex(s, o.file, hex, error, &staged)) return usage_problem(s, "verify", error);
    const std::string hex_path = staged.path.empty() ? o.file : staged.path;
    std::unique_ptr<DeviceImage> image;
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        image = std::make_unique<DeviceImage>(d);
        DroppedRanges pieces(d);
        add_pieces(hex, shown_name(o.file), pieces);
        image->apply(hex);
        return check_dropped(s, "verify", pieces);
    };
    if (int rc = s.open("verify", t, {"_kv_verify"}, check)) return rc;
    hex = HexImage{};  // its bytes are in `image` now; the driver reads the file itself
    return do_verify(s, hex_path, shown_name(o.file), *image, o.checksums);
}

int run_read(const GlobalOptions& g, const ReadOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "read", error);
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (!parse_number(o.start, start, "START", error)) return usage_problem(s, "read", error);
    if (!o.end.empty() && o.end[0] == '+') {
        std::uint32_t length = 0;
        if (!parse_number(o.end.substr(1), length, "+LENGTH", error)) return usage_problem(s, "read", error);
        if (length == 0 || std::uint64_t{start} + length - 1 > 0xFFFFFFFFu) {
            return usage_problem(s, "read", "+LENGTH " + o.end.substr(1) + ": give at least 1 byte, ending below 4 GiB");
        }
        end = start + (length - 1);
    } else if (!parse_number(o.end, end, "END", error)) {
        return usage_problem(s, "read", error);
    }
    if (start > end) {
        return usage_problem(s, "read", "START " + hex32(start) + " is above END " + hex32(end) +
                                            ": END is the last address read, e.g. read 0x2000 0x2FFF out.hex");
    }
    const std::uint64_t size = std::uint64_t{end} - start + 1;
    std::string lower = o.output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto ends_with = [&](const char* suffix) {
        return lower.size() > std::strlen(suffix) && lower.compare(lower.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
    };
    const bool to_hex = ends_with(".hex") || ends_with(".ihex");
    const bool to_bin = ends_with(".bin");
    const bool to_stdout = o.output == "-";
    if (!to_hex && !to_bin && !to_stdout) {
        return usage_problem(s, "read", "output " + o.output + ": give FILE.hex (Intel HEX), FILE.bin (raw bytes) or - (a dump)");
    }
    OutputFile file;
    if (!to_stdout) {
        if (const int rc = plan_output(o.output, file, error)) return s.reporter().problem("read", rc, error);
    }
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        const std::string problem = range_problem(d, start, end);
        return problem.empty() ? 0 : usage_problem(s, "read", problem);
    };
    if (int rc = s.open("read", t, {"_kv_read_data_to_buffer"}, check)) return rc;

    // Read into memory whatever the output, then write the file kvflash's way:
    // one exchange per 512 bytes instead of per 64, and no partial file. A
    // dump goes out as it comes; on a terminal it is the progress itself.
    const bool dumping = to_stdout && !g.json;
    Progress bar("reading", size, s.progress_shown() && !(dumping && stdout_is_terminal()));
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 7) return bar.done();
                          const std::uint64_t next = std::min<std::uint64_t>(static_cast<std::uint32_t>(value) + 512, std::uint64_t{end} + 1);
                          return next - start;
                      }};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size), 0);
    Dump dump;
    dump.start = start;
    dump.buffer = &buffer;
    DumpFeed dump_feed{&feed, &dump, end};
    s.begin();
    const Outcome r = copy_result(s.fn<decltype(_kv_read_data_to_buffer)>("_kv_read_data_to_buffer")(
        start, end, buffer.data(), dumping ? dump_callback : progress_callback,
        dumping ? reinterpret_cast<std::intptr_t>(&dump_feed) : reinterpret_cast<std::intptr_t>(&feed)));
    JsonObject json;
    json.text("operation", "read").text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    if (r.ok() && dumping) dump.to(buffer.size());
    if (!dump.error.empty()) {
        bar.finish();
        return s.reporter().problem("read", kExitFile,
                                    dump.error + (r.ok() ? std::string() : "; the read was stopped at " +
                                                                               hex32(start + dump.written)),
                                    {"standard output was closed or is full (a pipe whose reader ended, a full disk)"});
    }
    if (!r.ok()) {
        bar.finish();
        return s.failed("read", r, json);
    }
    if (to_bin || to_hex) {
        const std::string text = to_hex ? hex_text_of({{start, buffer}}) : std::string();
        const bool written = to_hex ? write_output(file, text.data(), text.size(), error)
                                    : write_output(file, reinterpret_cast<const char*>(buffer.data()), buffer.size(), error);
        if (!written) {
            bar.finish();
            return s.reporter().problem("read", kExitFile, error,
                                        {"check that the folder exists, that you may write there and that it has room"});
        }
    }
    bar.complete();
    bar.finish();
    const double seconds = bar.seconds();
    JsonObject ok = done_json("read", r, size, seconds);
    ok.text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    if (to_stdout && g.json) {
        // The bytes as a field: nothing but JSON objects goes to stdout.
        std::string data;
        data.reserve(buffer.size() * 2);
        char pair[3];
        for (std::uint8_t b : buffer) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            data += pair;
        }
        ok.text("data", data);
    }
    const std::string summary = "read " + hex32(start) + "-" + hex32(end) + " (" + plural(size, "byte", "bytes") + ") into " +
                                (to_stdout ? std::string("the dump above") : o.output) + " " + timing(size, seconds);
    if (to_stdout && !g.json) {
        if (!g.quiet) std::fprintf(stderr, "%s\n", summary.c_str());
    } else {
        s.done(ok, summary);
    }
    return kExitOk;
}

int run_go(const GlobalOptions& g, const GoOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "go", error);
    std::uint32_t address = 0;
    std::uint32_t pause = 0;
    if (!parse_number(o.address, address, "ADDRESS", error) || !parse_amount(o.pause, 0, 65535, pause, "--pause", "milliseconds", error)) {
        return usage_problem(s, "go", error);
    }
    if (address % (o.thumb ? 2 : 4) != 0) {
        return usage_problem(s, "go", "ADDRESS " + hex32(address) + " is not on a " + (o.thumb ? "2" : "4") +
                                          "-byte boundary, where " + (o.thumb ? "Thumb" : "ARM") + " code must start");
    }
    if (int rc = s.open("go", t, {"_kv_reset2"})) return rc;
    // The driver pauses only together with Thumb mode (any nonzero mode word
    // selects it), so an ARM start waits here instead.
    const std::uint32_t mode = o.thumb ? (1u | (pause << 16)) : 0u;
    const auto start = std::chrono::steady_clock::now();
    s.begin();
    const Outcome r = copy_result(s.fn<decltype(_kv_reset2)>("_kv_reset2")(0, address, mode, 0));
    JsonObject json;
    json.text("operation", "go").text("address", hex32(address)).text("mode", o.thumb ? "thumb" : "arm");
    if (!r.ok()) return s.failed("go", r, json);
    if (!o.thumb && pause != 0) sleep_ms(pause);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    json.flag("ok", true).integer("status", r.status).integer("pause_ms", pause).number("seconds", seconds);
    s.done(json, "started the code at " + hex32(address) + " in " + (o.thumb ? "Thumb" : "ARM") + " mode" +
                     (pause != 0 ? " and waited " + std::to_string(pause) + " ms" : std::string()));
    return kExitOk;
}

}  // namespace kvflash
