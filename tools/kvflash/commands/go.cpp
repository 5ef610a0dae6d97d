// kvflash go: the code at an address started in ARM or Thumb mode.
#include "commands/commands.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "board/session.h"
#include "input/arguments.h"
#include "system/os.h"

namespace kvflash {

struct GoOptions {
    std::string address;
    bool thumb = false;
    std::string pause = "0";
};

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

namespace {
class GoCommand final : public Command {
public:
    explicit GoCommand(CLI::App& sub) {
        sub.add_option("ADDRESS", o_.address, "start address (0x... or decimal)")->required()->type_name("ADDRESS");
        sub.add_flag("--thumb", o_.thumb, "start in Thumb mode (default ARM)");
        sub.add_option("--pause", o_.pause, "wait MS milliseconds after the start (0-65535)")->type_name("MS");
    }
    int run(const GlobalOptions& g) override { return run_go(g, o_); }

private:
    GoOptions o_;
};

}  // namespace

extern const CommandDeclaration kGoCommand{
    "go",
    "start code on the target",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<GoCommand>,
};

}  // namespace kvflash
