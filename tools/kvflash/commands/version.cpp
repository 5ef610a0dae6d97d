// kvflash version: the driver library's version texts and where it was loaded from.
#include "commands/commands.h"

#include <string>

#include "board/session.h"

namespace kvflash {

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

namespace {
class VersionCommand final : public Command {
public:
    explicit VersionCommand(CLI::App&) {}
    int run(const GlobalOptions& g) override { return run_version(g); }
};

}  // namespace

extern const CommandDeclaration kVersionCommand{
    "version",
    "the driver's version",
    /*needs_board=*/false,
    /*runs_on_targets=*/false,
    declare<VersionCommand>,
};

}  // namespace kvflash
