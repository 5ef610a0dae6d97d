// kvflash blank-check: whether each chosen sector is blank, and where its
// first data lies when it is not.
#include "commands/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "board/session.h"
#include "commands/common.h"
#include "input/arguments.h"
#include "input/sectors.h"

namespace kvflash {

struct BlankCheckOptions {
    std::vector<std::string> sectors;
};

int run_blank_check(const GlobalOptions& g, const BlankCheckOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "blank-check", error);
    std::vector<std::uint32_t> sectors;
    const auto check = [&](const kv::DeviceRecord& d) {
        if (!parse_sectors(o.sectors, d.sector_count, sectors, error)) {
            return usage_problem(s, "blank-check", on_the_part(error, d));
        }
        // The protected sectors are never checked: a list of them alone
        // would check nothing and succeed.
        if (!sectors.empty() && without_protected(d, sectors).empty()) {
            return usage_problem(s, "blank-check",
                                 "nothing to check: sectors " +
                                     std::to_string(d.protected_sector_first) + " and " +
                                     std::to_string(d.protected_sector_last) +
                                     " (the protected first 8 KB, where the board's bootloader lives) are not "
                                     "checked; give other sectors, e.g. 2-" + std::to_string(d.sector_count - 1));
        }
        return 0;
    };
    if (int rc = s.open("blank-check", t, {"_kv_blank_check"}, check)) return rc;

    const kv::DeviceRecord& d = *s.target().device;
    const auto blank_check = s.fn<decltype(_kv_blank_check)>("_kv_blank_check");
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

namespace {
class BlankCheckCommand final : public Command {
public:
    explicit BlankCheckCommand(CLI::App& sub) {
        sub.add_option("SECTOR", o_.sectors, "sector numbers and ranges, e.g. 2 3 8-10")->required()->type_name("SECTOR");
    }
    int run(const GlobalOptions& g) override { return run_blank_check(g, o_); }

private:
    BlankCheckOptions o_;
};

}  // namespace

extern const CommandDeclaration kBlankCheckCommand{
    "blank-check",
    "tell whether sectors are erased (the protected sectors 0 and 1 are not checked)",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<BlankCheckCommand>,
};

}  // namespace kvflash
