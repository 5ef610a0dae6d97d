// kvflash erase: the whole device, chosen sectors, or the sectors a hex file
// touches; the same erase runs before program writes.
#include "commands/commands.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "board/session.h"
#include "commands/common.h"
#include "input/arguments.h"
#include "input/sectors.h"
#include "output/progress.h"

namespace kvflash {

struct EraseOptions {
    bool all = false;
    std::vector<std::string> sectors;
    std::string for_file;
    bool include_protected = false;
    bool keep_protected = false;  // the default; still accepted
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
    if (!o.for_file.empty() && !read_input_hex(s, o.for_file, hex, error)) return input_problem(s, "erase", "--for " + error);
    EraseRequest r;
    r.keep_protected = !o.include_protected;
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        std::vector<std::uint32_t> chosen;
        if (o.all) {
            chosen = all_sectors(d);
            r.scope = KV_ERASE_DEVICE;
        } else if (!o.sectors.empty()) {
            if (!parse_sectors(o.sectors, d.sector_count, chosen, error)) {
                return usage_problem(s, "erase", on_the_part(error, d));
            }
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

namespace {
class EraseCommand final : public Command {
public:
    explicit EraseCommand(CLI::App& sub) {
        sub.add_flag("--all", o_.all, "every sector of the device");
        sub.add_option("--sectors", o_.sectors, "sector numbers and ranges, e.g. 2-5,9")->type_name("LIST");
        sub.add_option("--for", o_.for_file, "the sectors an Intel HEX file touches")->type_name("FILE.hex");
        sub.add_flag("--include-protected", o_.include_protected, "erase sectors 0 and 1 (the first 8 KB) too");
        sub.add_flag("--keep-protected", o_.keep_protected, "keep sectors 0 and 1 (the default)");
    }
    int run(const GlobalOptions& g) override { return run_erase(g, o_); }
    void trace(TraceStart& t) const override { t.image = o_.for_file; }
    std::vector<NamedFile> inputs() const override { return {{"--for", o_.for_file}}; }

private:
    EraseOptions o_;
};

}  // namespace

extern const CommandDeclaration kEraseCommand{
    "erase",
    "erase flash sectors; the protected first 8 KB (sectors 0 and 1, the board's bootloader) only with --include-protected",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<EraseCommand>,
};

}  // namespace kvflash
