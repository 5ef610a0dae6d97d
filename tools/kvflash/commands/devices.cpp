// kvflash devices: the device catalogue, each part as the library accepts it,
// with its published part ids.
#include "commands/commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "board/session.h"
#include "devices/devices.h"

namespace kvflash {

int run_devices(const GlobalOptions& g) {
    Session s(g);
    if (int rc = s.load("devices", {"_kv_select_device"})) return rc;
    const auto select = s.fn<decltype(_kv_select_device)>("_kv_select_device");
    std::string table = "ID    NAME     FLASH     RAM       SECTORS  PART ID\n";
    std::string list = "[";
    bool all_known = true;
    const kv::DeviceRecord* devices = kv::device_table();
    for (int i = 0; devices[i].id != 0; ++i) {
        const kv::DeviceRecord& d = devices[i];
        // The library's own catalogue has the last word.
        const bool accepted = copy_result(select(d.id, 0)).status == 1;
        all_known = all_known && accepted;
        const std::uint32_t part = kv::part_id_of(d);
        // The current id in a column of its own (scripts read it), the
        // values of earlier die revisions after it.
        std::vector<std::string> ids;
        std::string shown;
        for (const kv::PartId* p = kv::part_id_table(); p->id != 0; ++p) {
            if (p->device_id != d.id) continue;
            ids.push_back(hex32(p->id));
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

namespace {
class DevicesCommand final : public Command {
public:
    explicit DevicesCommand(CLI::App&) {}
    int run(const GlobalOptions& g) override { return run_devices(g); }
};

}  // namespace

extern const CommandDeclaration kDevicesCommand{
    "devices",
    "the device catalogue, each catalogue id confirmed by the library, with every part id published for each part (the current one first)",
    /*needs_board=*/false,
    /*runs_on_targets=*/false,
    declare<DevicesCommand>,
};

}  // namespace kvflash
