// kvflash info: the part the board reports, its bootloader version and its
// code read protection.
#include "commands/commands.h"

#include <string>

#include "board/session.h"
#include "common/ipv4.h"
#include "input/arguments.h"

namespace kvflash {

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
    std::string summary = "device      " + std::string(given.name) + " at " + kvtools::format_ipv4(t.ip) +
                          (t.device_auto ? " (--device auto)" : "") + "\n";
    summary += "part id     " + s.part_text() + " (" + hex32(s.part_id()) + "): ";
    if (part == nullptr) {
        summary += "not in kvflash's table of published part ids";
    } else if (part == &given) {
        summary += std::string("an ") + part->name;
        const kv::PartId* entry = kv::part_id_entry(s.part_id());
        if (s.part_id() != kv::part_id_of(*part) && entry != nullptr) {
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
    s.done(json, summary, false);
    // A --device that names another part is the mistake every other command
    // refuses: info shows the board, then fails as they do (not with --force).
    if (part != nullptr && part != &given && !g.force) {
        return s.reporter().problem("info", kExitRefused,
                                    std::string("the board reports an ") + part->name + ", --device says " + given.name,
                                    {std::string("give --device ") + part->name + " (or --device auto)"});
    }
    return kExitOk;
}

namespace {
class InfoCommand final : public Command {
public:
    explicit InfoCommand(CLI::App&) {}
    int run(const GlobalOptions& g) override { return run_info(g); }
};

}  // namespace

extern const CommandDeclaration kInfoCommand{
    "info",
    "the part the board reports, its bootloader version and code read protection level",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<InfoCommand>,
};

}  // namespace kvflash
