#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "arguments.h"
#include "hex_scan.h"
#include "host_os.h"
#include "progress.h"
#include "session.h"

namespace kvflash {

namespace {

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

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

bool readable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

std::uint32_t ram_limit(const kv::DeviceRecord& d) { return d.ram_size - 256; }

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

std::vector<std::uint32_t> without_protected(const kv::DeviceRecord& d, std::vector<std::uint32_t> sectors) {
    if (d.can_protect == 0) return sectors;
    std::erase_if(sectors, [&](std::uint32_t s) { return s >= d.protected_sector_first && s <= d.protected_sector_last; });
    return sectors;
}

std::uint64_t sectors_bytes(const kv::DeviceRecord& d, const std::vector<std::uint32_t>& sectors) {
    const kv::SectorEntry* map = kv::sector_map_of(d);
    std::uint64_t bytes = 0;
    for (std::uint32_t s : sectors) bytes += std::uint64_t{map[s].last} - map[s].first + 1;
    return bytes;
}

// ---------------------------------------------------------------------------
// Erase, shared by `erase` and `program --erase`.

struct EraseRequest {
    std::int32_t scope = KV_ERASE_SECTOR_LIST;
    std::vector<std::uint32_t> sectors;  // what will be erased, for the bar and the summary
    bool keep_protected = false;
    std::string hex_file;
};

int do_erase(Session& s, const EraseRequest& r) {
    const kv::DeviceRecord& d = *s.target().device;
    const kv::SectorEntry* map = kv::sector_map_of(d);
    const bool whole = r.scope == KV_ERASE_DEVICE && !r.keep_protected;
    std::vector<std::int32_t> list(KV_SECTOR_LIST_ENTRIES, 0);
    for (std::uint32_t sector : r.sectors) list[sector] = 1;

    const std::uint64_t total = sectors_bytes(d, r.sectors);
    Progress bar(whole ? "erasing the whole device" : "erasing", total, s.progress_shown());
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 1) return 0;
                          bar.set_label("erasing sector " + std::to_string(value));
                          std::uint64_t done = 0;
                          for (std::uint32_t sector : r.sectors) {
                              if (sector < static_cast<std::uint32_t>(value)) {
                                  done += std::uint64_t{map[sector].last} - map[sector].first + 1;
                              }
                          }
                          return done;
                      }};
    const Outcome o = copy_result(s.fn<decltype(_kv_erase)>("_kv_erase")(
        r.scope, list.data(), r.keep_protected ? 1u : 0u, progress_callback, reinterpret_cast<std::intptr_t>(&feed),
        r.hex_file.empty() ? nullptr : r.hex_file.c_str()));
    bar.advance_to(total);
    bar.finish();
    JsonObject json;
    json.text("operation", "erase");
    if (!o.ok()) return s.reporter().failure("erase", o.status, o.text, json);

    // For a hex file the driver marks the sectors the file touches.
    std::vector<std::uint32_t> erased = r.sectors;
    if (r.scope == KV_ERASE_HEX_FILE) {
        erased.clear();
        for (std::uint32_t i = 0; i < d.sector_count; ++i) {
            if (list[i] != 0) erased.push_back(i);
        }
        if (r.keep_protected) erased = without_protected(d, erased);
    }
    const std::uint64_t bytes = whole ? d.flash_size : sectors_bytes(d, erased);
    const double seconds = bar.seconds();
    JsonObject ok = done_json("erase", o, bytes, seconds);
    ok.flag("whole_device", whole).text("sectors", whole ? "all" : format_sectors(erased));
    std::string what;
    if (whole) {
        what = "the whole " + std::string(d.name) + " (" + std::to_string(d.sector_count) + " sectors)";
    } else if (erased.size() == 1) {
        what = "sector " + format_sectors(erased) + " (" + format_bytes(static_cast<double>(bytes)) + ")";
    } else {
        what = "sectors " + format_sectors(erased) + " (" + std::to_string(erased.size()) + " sectors, " +
               format_bytes(static_cast<double>(bytes)) + ")";
    }
    s.reporter().success(ok, "erased " + what + " " + timing(0, seconds));
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Verify, shared by `verify` and `program --verify`.

int do_verify(Session& s, const std::string& file, bool checksums) {
    const kv::DeviceRecord& d = *s.target().device;
    // One callback per 512 bytes of flash, then of RAM below the RAM limit.
    const std::uint64_t total = std::uint64_t{d.flash_size} + ram_limit(d);
    Progress bar("verifying", total, s.progress_shown());
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 6) return 0;
                          const auto a = static_cast<std::uint32_t>(value);
                          return a >= kv::kRamBase ? std::uint64_t{d.flash_size} + (a - kv::kRamBase) + 512
                                                   : std::uint64_t{a} + 512;
                      }};
    const Outcome o = copy_result(s.fn<decltype(_kv_verify)>("_kv_verify")(
        file.c_str(), checksums ? 1u : 0u, progress_callback, reinterpret_cast<std::intptr_t>(&feed)));
    bar.finish();
    JsonObject json;
    json.text("operation", "verify").text("file", file);
    if (!o.ok()) return s.reporter().failure("verify", o.status, o.text, json);

    // What the comparison covered: the file's bytes outside the protected range.
    std::vector<Span> spans;
    hex_spans(file, spans);
    std::uint64_t compared = 0;
    for (const Span& span : merge_spans(spans)) {
        for (std::uint64_t a = span.first; a < std::uint64_t{span.first} + span.count; ++a) {
            const bool in_flash = a > d.protected_last && a < d.flash_size;
            const bool in_ram = a >= kv::kRamBase && a < std::uint64_t{kv::kRamBase} + ram_limit(d);
            if (in_flash || in_ram) ++compared;
        }
    }
    const double seconds = bar.seconds();
    JsonObject ok = done_json("verify", o, compared, seconds);
    ok.text("file", file).flag("identical", true);
    s.reporter().success(ok, "verified " + file + ": no difference (" + std::to_string(compared) +
                                 " bytes compared outside the protected first 8 KB) " + timing(compared, seconds));
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Production tasks typed as KIND:...

struct TaskList {
    std::vector<kv_task> records;
    std::vector<std::vector<std::uint8_t>> data;  // direct-entry bytes, lent to the driver
    std::vector<Span> spans;                       // where they write, as far as known
    bool extent_known = true;                      // false once a generator is among them
};

bool parse_tasks(const std::vector<std::string>& words, TaskList& list, std::string& error) {
    const std::string forms =
        "give hex:FILE.hex, bin:ADDRESS:FILE.bin, bytes:ADDRESS:HEXBYTES or gen:COMMAND, e.g. --task bytes:0x7C000:DEADBEEF";
    list.records.reserve(words.size());
    list.data.reserve(words.size());
    for (const std::string& word : words) {
        const auto colon = word.find(':');
        const std::string kind = word.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : word.substr(colon + 1);
        kv_task task{};
        std::string name;
        if (kind == "hex" && !rest.empty()) {
            task.kind = KV_TASK_HEX_FILE;
            name = rest;
            if (!hex_spans(name, list.spans)) {
                error = "--task " + word + ": cannot read " + name + "; give an Intel HEX file that exists";
                return false;
            }
        } else if ((kind == "bin" || kind == "bytes") && rest.find(':') != std::string::npos) {
            const std::string address = rest.substr(0, rest.find(':'));
            const std::string value = rest.substr(rest.find(':') + 1);
            if (!parse_number(address, task.address, "--task " + word + ": ADDRESS", error)) return false;
            if (kind == "bin") {
                task.kind = KV_TASK_BINARY_FILE;
                name = value;
                std::ifstream in(name, std::ios::binary | std::ios::ate);
                if (!in) {
                    error = "--task " + word + ": cannot read " + name + "; give a binary file that exists";
                    return false;
                }
                list.spans.push_back({task.address, static_cast<std::uint32_t>(in.tellg())});
            } else {
                task.kind = KV_TASK_DIRECT_ENTRY;
                std::vector<std::uint8_t> bytes;
                if (!parse_byte_string(value, bytes, error)) {
                    error = "--task " + word + ": " + error;
                    return false;
                }
                list.spans.push_back({task.address, static_cast<std::uint32_t>(bytes.size())});
                list.data.push_back(std::move(bytes));
                task.length = static_cast<std::int32_t>(list.data.back().size());
                task.data = list.data.back().data();
            }
        } else if (kind == "gen" && !rest.empty()) {
            task.kind = KV_TASK_HEX_GENERATOR;
            name = rest;
            list.extent_known = false;
        } else {
            error = "--task " + word + " is not a production task: " + forms;
            return false;
        }
        if (name.size() >= sizeof task.name) {
            error = "--task " + word + ": the file or command is longer than " + std::to_string(sizeof task.name - 1) +
                    " characters";
            return false;
        }
        std::snprintf(task.name, sizeof task.name, "%s", name.c_str());
        list.records.push_back(task);
    }
    return true;
}

// Bytes that programming will send for these spans: every non-blank 1024-byte
// flash block at or above the protected range, every 64-byte RAM block.
std::uint64_t program_estimate(const kv::DeviceRecord& d, const std::vector<Span>& spans, bool fill, bool checksums) {
    std::set<std::uint32_t> flash_blocks;
    std::set<std::uint32_t> ram_blocks;
    const std::uint32_t first_block = (d.protected_last + 1) / d.flash_block_size;
    for (const Span& s : merge_spans(spans)) {
        if (s.count == 0) continue;
        const std::uint64_t last = std::uint64_t{s.first} + s.count - 1;
        for (std::uint64_t a = s.first; a <= last; a += d.flash_block_size) {
            if (a < d.flash_size) flash_blocks.insert(static_cast<std::uint32_t>(a / d.flash_block_size));
        }
        if (last < d.flash_size) flash_blocks.insert(static_cast<std::uint32_t>(last / d.flash_block_size));
        for (std::uint64_t a = s.first; a <= last; ++a) {
            if (a >= kv::kRamBase && a < std::uint64_t{kv::kRamBase} + ram_limit(d)) {
                ram_blocks.insert(static_cast<std::uint32_t>((a - kv::kRamBase) / d.ram_block_size));
            }
        }
    }
    if (fill) {
        for (std::uint32_t b = first_block; b < d.flash_size / d.flash_block_size; ++b) flash_blocks.insert(b);
    }
    if (checksums) {
        const kv::SectorEntry* map = kv::sector_map_of(d);
        for (std::uint32_t i = 0; i < d.sector_count; ++i) {
            const auto from = flash_blocks.lower_bound(map[i].first / d.flash_block_size);
            if (from != flash_blocks.end() && *from <= map[i].last / d.flash_block_size) {
                flash_blocks.insert(map[i].adjuster / d.flash_block_size);
            }
        }
    }
    std::uint64_t n = 0;
    for (std::uint32_t b : flash_blocks) n += b >= first_block ? 1 : 0;
    return n * d.flash_block_size + std::uint64_t{ram_blocks.size()} * d.ram_block_size;
}

}  // namespace

// ---------------------------------------------------------------------------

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
    std::string table = "ID    NAME     FLASH     RAM       SECTORS\n";
    std::string list = "[";
    bool all_known = true;
    const kv::DeviceRecord* devices = kv::device_table();
    for (int i = 0; devices[i].id != 0; ++i) {
        const kv::DeviceRecord& d = devices[i];
        // The library's own catalogue has the last word.
        const bool accepted = copy_result(select(d.id, 0)).status == 1;
        all_known = all_known && accepted;
        char row[160];
        std::snprintf(row, sizeof row, "%-5u %-8s %4u KiB  %4u KiB  %u%s\n", d.id, d.name, d.flash_size / 1024,
                      d.ram_size / 1024, d.sector_count, accepted ? "" : " (not known to this library)");
        table += row;
        JsonObject entry;
        entry.integer("id", d.id).text("name", d.name).integer("flash_bytes", d.flash_size);
        entry.integer("ram_bytes", d.ram_size).integer("sectors", d.sector_count).flag("accepted", accepted);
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
    if (int rc = s.open("info", t, {"_kv_read_signature", "_kv_bootloader_version", "_kv_read_security_bits"})) return rc;

    const Outcome sig = copy_result(s.fn<decltype(_kv_read_signature)>("_kv_read_signature")());
    if (!sig.ok()) return s.reporter().failure("read signature", sig.status, sig.text, JsonObject().text("operation", "info"));
    const Outcome boot = copy_result(s.fn<decltype(_kv_bootloader_version)>("_kv_bootloader_version")());
    if (!boot.ok()) {
        return s.reporter().failure("bootloader version", boot.status, boot.text, JsonObject().text("operation", "info"));
    }
    const Outcome crp = copy_result(s.fn<decltype(_kv_read_security_bits)>("_kv_read_security_bits")());
    if (!crp.ok()) {
        return s.reporter().failure("read protection", crp.status, crp.text, JsonObject().text("operation", "info"));
    }
    const int level = crp.values[0];
    std::uint32_t part = 0;
    std::string ignored;
    const bool numeric = parse_number(sig.text, part, "part id", ignored);

    JsonObject json;
    json.text("operation", "info").flag("ok", true).integer("status", 1);
    json.text("device", t.device->name).text("part_id", sig.text).text("bootloader_version", boot.text);
    json.integer("protection_level", level);
    std::string summary = "device      " + std::string(t.device->name) + " at " + format_ipv4(t.ip) + "\n";
    summary += "part id     " + sig.text + (numeric ? " (" + hex32(part) + ")" : std::string()) + "\n";
    summary += "bootloader  " + boot.text + "\n";
    summary += "protection  level " + std::to_string(level) +
               (level == 0 ? ": code read protection off"
                           : ": code read protection on; flash cannot be read or verified until the device is erased");
    s.reporter().success(json, summary);
    return kExitOk;
}

int run_erase(const GlobalOptions& g, const EraseOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "erase", error);
    const kv::DeviceRecord& d = *t.device;
    const int scopes = (o.all ? 1 : 0) + (o.sectors.empty() ? 0 : 1) + (o.for_file.empty() ? 0 : 1);
    if (scopes != 1) {
        return usage_problem(s, "erase", "erase needs exactly one of --all, --sectors LIST or --for FILE.hex");
    }
    EraseRequest r;
    r.keep_protected = o.keep_protected;
    if (o.all) {
        r.scope = KV_ERASE_DEVICE;
        for (std::uint32_t i = 0; i < d.sector_count; ++i) r.sectors.push_back(i);
    } else if (!o.sectors.empty()) {
        if (!parse_sectors(o.sectors, d.sector_count, r.sectors, error)) return usage_problem(s, "erase", error);
    } else {
        std::vector<Span> spans;
        if (!hex_spans(o.for_file, spans)) {
            return usage_problem(s, "erase", "--for " + o.for_file + ": cannot read the file; give an Intel HEX file that exists");
        }
        r.scope = KV_ERASE_HEX_FILE;
        r.hex_file = o.for_file;
        r.sectors = sectors_touched(d, spans);
    }
    if (r.keep_protected) r.sectors = without_protected(d, r.sectors);
    if (int rc = s.open("erase", t, {"_kv_erase"})) return rc;
    return do_erase(s, r);
}

int run_blank_check(const GlobalOptions& g, const BlankCheckOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "blank-check", error);
    const kv::DeviceRecord& d = *t.device;
    std::vector<std::uint32_t> sectors;
    if (!parse_sectors(o.sectors, d.sector_count, sectors, error)) return usage_problem(s, "blank-check", error);
    if (int rc = s.open("blank-check", t, {"_kv_blank_check"})) return rc;

    auto* blank_check = s.fn<decltype(_kv_blank_check)>("_kv_blank_check");
    const kv::SectorEntry* map = kv::sector_map_of(d);
    int rc = kExitOk;
    for (std::uint32_t sector : sectors) {
        const Outcome r = copy_result(blank_check(map[sector].first, map[sector].last));
        JsonObject json;
        json.text("operation", "blank-check").integer("sector", sector);
        json.text("first", hex32(map[sector].first)).text("last", hex32(map[sector].last));
        if (!r.ok()) return s.reporter().failure("blank-check", r.status, r.text, json);
        const bool blank = r.status == 2;
        const std::uint32_t at = (std::uint32_t{r.values[0]} << 16) | (std::uint32_t{r.values[1]} << 8) | r.values[2];
        const bool in_protected = d.can_protect != 0 && sector >= d.protected_sector_first && sector <= d.protected_sector_last;
        json.flag("ok", true).integer("status", r.status).flag("blank", blank);
        if (!blank) json.text("location", hex32(at)).flag("protected", in_protected);
        std::string line = "sector " + std::to_string(sector) + " (" + hex32(map[sector].first) + "-" +
                           hex32(map[sector].last) + "): ";
        if (blank) {
            line += "blank";
        } else if (in_protected) {
            line += "not blank (protected first 8 KB; the driver reports it without asking the target)";
        } else {
            line += "not blank, first data at offset " + hex32(at);
        }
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
    const kv::DeviceRecord& d = *t.device;
    if (o.file.empty() && o.tasks.empty() && o.jit.empty()) {
        return usage_problem(s, "program", "program needs FILE.hex, a --task or a --jit module");
    }
    std::vector<Span> spans;
    if (!o.file.empty() && !hex_spans(o.file, spans)) {
        return usage_problem(s, "program", "cannot read " + o.file + "; give an Intel HEX file that exists");
    }
    std::uint32_t fill = 0xFF;
    if (!o.fill.empty() && !parse_bounded(o.fill, 0, 255, fill, "--fill", error)) return usage_problem(s, "program", error);
    std::uint32_t jit_timeout = 0;
    if (!parse_bounded(o.jit_timeout, 0, 86400, jit_timeout, "--jit-timeout", error)) {
        return usage_problem(s, "program", error);
    }
    if (o.jit.empty() && !o.jit_args.empty()) {
        return usage_problem(s, "program", "--jit-args needs --jit MODULE, the program they are given to");
    }
    TaskList tasks;
    if (!parse_tasks(o.tasks, tasks, error)) return usage_problem(s, "program", error);
    spans.insert(spans.end(), tasks.spans.begin(), tasks.spans.end());
    const bool extent_known = tasks.extent_known && o.jit.empty();
    const bool filling = !o.fill.empty() && fill != d.blank_value;
    if (o.erase && !extent_known && !filling) {
        return usage_problem(s, "program",
                             "--erase cannot know which sectors a JIT module or a hex generator writes; erase "
                             "first with `kvflash erase --all --keep-protected` (or --sectors LIST)");
    }
    if (o.verify && o.file.empty()) {
        return usage_problem(s, "program", "--verify compares with FILE.hex, and none is given");
    }

    const char* export_name = tasks.records.empty() ? "_kv_program" : o.jit.empty() ? "_kv_program2" : "_kv_program3";
    std::vector<const char*> exports = {export_name};
    if (o.erase) exports.push_back("_kv_erase");
    if (o.verify) exports.push_back("_kv_verify");
    if (int rc = s.open("program", t, exports)) return rc;

    if (o.erase) {
        EraseRequest r;
        r.keep_protected = true;
        if (filling) {
            r.scope = KV_ERASE_DEVICE;
            for (std::uint32_t i = 0; i < d.sector_count; ++i) r.sectors.push_back(i);
        } else {
            r.sectors = sectors_touched(d, spans);
            if (tasks.records.empty()) {
                r.scope = KV_ERASE_HEX_FILE;
                r.hex_file = o.file;
            }
        }
        r.sectors = without_protected(d, r.sectors);
        if (r.sectors.empty()) {
            s.reporter().info("nothing to erase: the image lies in the protected first 8 KB, which is not written");
        } else if (int rc = do_erase(s, r)) {
            return rc;
        }
    }

    const std::uint64_t estimate = extent_known ? program_estimate(d, spans, filling, o.checksums) : 0;
    Progress bar("programming", estimate, s.progress_shown());
    std::uint64_t written = 0;
    std::uint32_t blocks = 0;
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason == 3) {
                              ++blocks;
                              written += static_cast<std::uint32_t>(value) >= kv::kRamBase ? d.ram_block_size
                                                                                           : d.flash_block_size;
                          }
                          return written;
                      }};
    const std::intptr_t user = reinterpret_cast<std::intptr_t>(&feed);
    const char* hex = o.file.empty() ? nullptr : o.file.c_str();
    const char* jit = o.jit.empty() ? nullptr : o.jit.c_str();
    const char* jit_args = o.jit_args.empty() ? nullptr : o.jit_args.c_str();
    const std::uint32_t checksums = o.checksums ? 1 : 0;
    const std::uint32_t fill_gaps = o.fill.empty() ? 0 : 1;
    const std::uint32_t blank_protected = o.blank_protected ? 1 : 0;
    const auto count = static_cast<std::int32_t>(tasks.records.size());
    const kv_result* result = nullptr;
    if (tasks.records.empty()) {
        result = s.fn<decltype(_kv_program)>("_kv_program")(hex, checksums, fill_gaps, fill, blank_protected, jit,
                                                            jit_args, jit_timeout, 0, 0, progress_callback, user);
    } else if (o.jit.empty()) {
        result = s.fn<decltype(_kv_program2)>("_kv_program2")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), 0, 0, progress_callback, user);
    } else {
        result = s.fn<decltype(_kv_program3)>("_kv_program3")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), jit, jit_args, jit_timeout, 0, 0,
                                                              progress_callback, user);
    }
    const Outcome r = copy_result(result);
    bar.finish();
    JsonObject json;
    json.text("operation", "program").text("file", o.file);
    if (!feed.jit_message.empty()) json.text("jit_message", feed.jit_message);
    if (!r.ok()) {
        json.integer("blocks_written", blocks);
        return s.reporter().failure("program", r.status, r.text, json);
    }
    const double seconds = bar.seconds();
    JsonObject ok = done_json("program", r, written, seconds);
    ok.text("file", o.file).integer("blocks", blocks).integer("tasks", count);
    if (!feed.jit_message.empty()) ok.text("jit_message", feed.jit_message);
    std::string what = o.file.empty() ? std::string() : o.file;
    if (count > 0) what += (what.empty() ? "" : " and ") + std::to_string(count) + " production task" + (count == 1 ? "" : "s");
    if (jit != nullptr) what += (what.empty() ? "" : " and ") + std::string("the JIT module's data");
    s.reporter().success(ok, "programmed " + what + ": " + std::to_string(written) + " bytes in " +
                                 std::to_string(blocks) + (blocks == 1 ? " block " : " blocks ") + timing(written, seconds));
    if (o.verify) {
        if (!tasks.records.empty() || jit != nullptr) {
            s.reporter().info("note: --verify compares " + o.file + " only; production task and JIT data is not compared");
        }
        return do_verify(s, o.file, o.checksums);
    }
    return kExitOk;
}

int run_verify(const GlobalOptions& g, const VerifyOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "verify", error);
    if (!readable(o.file)) return usage_problem(s, "verify", "cannot read " + o.file + "; give an Intel HEX file that exists");
    if (int rc = s.open("verify", t, {"_kv_verify"})) return rc;
    return do_verify(s, o.file, o.checksums);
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
    constexpr std::uint64_t kBufferLimit = 16u << 20;
    if (!to_hex && size > kBufferLimit) {
        return usage_problem(s, "read", "the range holds " + std::to_string(size) + " bytes; read at most 16 MiB into .bin or -");
    }
    if (int rc = s.open("read", t, {to_hex ? "_kv_read_data" : "_kv_read_data_to_buffer"})) return rc;

    Progress bar("reading", size, s.progress_shown());
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t count) -> std::uint64_t {
                          if (reason != 7) return bar.done();
                          const std::uint64_t chunk = count == 1024 ? 64 : 512;
                          const std::uint64_t next = std::min<std::uint64_t>(static_cast<std::uint32_t>(value) + chunk, std::uint64_t{end} + 1);
                          return next - start;
                      }};
    const std::intptr_t user = reinterpret_cast<std::intptr_t>(&feed);
    std::vector<std::uint8_t> buffer;
    Outcome r;
    if (to_hex) {
        r = copy_result(s.fn<decltype(_kv_read_data)>("_kv_read_data")(start, end, o.output.c_str(), progress_callback, user));
    } else {
        buffer.assign(static_cast<std::size_t>(size), 0);
        r = copy_result(s.fn<decltype(_kv_read_data_to_buffer)>("_kv_read_data_to_buffer")(
            start, end, buffer.data(), progress_callback, user));
    }
    bar.advance_to(size);
    bar.finish();
    JsonObject json;
    json.text("operation", "read").text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    if (!r.ok()) return s.reporter().failure("read", r.status, r.text, json);

    if (to_bin) {
        std::FILE* out = std::fopen(o.output.c_str(), "wb");
        const bool written = out != nullptr && std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
        if (out != nullptr && std::fclose(out) != 0) out = nullptr;
        if (!written || out == nullptr) {
            return s.reporter().problem("read", kExitFile, "cannot write " + o.output,
                                        {"check that the folder exists and that you may write there"});
        }
    } else if (to_stdout) {
        // The dump: address, sixteen bytes, their printable characters.
        for (std::size_t i = 0; i < buffer.size(); i += 16) {
            char line[100];
            int n = std::snprintf(line, sizeof line, "%08X ", static_cast<unsigned>(start + i));
            std::string ascii;
            for (std::size_t k = 0; k < 16; ++k) {
                if (i + k < buffer.size()) {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02X", buffer[i + k]);
                    const unsigned char c = buffer[i + k];
                    ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
                } else {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "   ");
                }
            }
            std::printf("%s  %s\n", line, ascii.c_str());
        }
    }
    const double seconds = bar.seconds();
    JsonObject ok = done_json("read", r, size, seconds);
    ok.text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    const std::string summary = "read " + hex32(start) + "-" + hex32(end) + " (" + std::to_string(size) + " bytes) into " +
                                (to_stdout ? std::string("the dump above") : o.output) + " " + timing(size, seconds);
    if (to_stdout && !g.json) {
        std::fprintf(stderr, "%s\n", summary.c_str());
    } else {
        s.reporter().success(ok, summary);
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
    if (!parse_number(o.address, address, "ADDRESS", error) || !parse_bounded(o.pause, 0, 65535, pause, "--pause", error)) {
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
    const Outcome r = copy_result(s.fn<decltype(_kv_reset2)>("_kv_reset2")(0, address, mode, 0));
    JsonObject json;
    json.text("operation", "go").text("address", hex32(address)).text("mode", o.thumb ? "thumb" : "arm");
    if (!r.ok()) return s.reporter().failure("go", r.status, r.text, json);
    if (!o.thumb && pause != 0) sleep_ms(pause);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    json.flag("ok", true).integer("status", r.status).integer("pause_ms", pause).number("seconds", seconds);
    s.reporter().success(json, "started the code at " + hex32(address) + " in " + (o.thumb ? "Thumb" : "ARM") + " mode" +
                                   (pause != 0 ? " and waited " + std::to_string(pause) + " ms" : std::string()));
    return kExitOk;
}

}  // namespace kvflash
