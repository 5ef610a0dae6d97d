#include "board/session.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/ipv4.h"
#include "input/arguments.h"
#include "output/trace_report.h"
#include "system/neighbour.h"
#include "system/os.h"
#include "system/port_holders.h"
#include "system/signals.h"

namespace kvflash {

Outcome copy_result(const kv_result* result) {
    Outcome o;
    if (result == nullptr) {
        o.text = "(the driver returned no result record)";
        return o;
    }
    o.status = result->status;
    std::memcpy(o.values, result->values, sizeof o.values);
    o.text.assign(result->text, strnlen(result->text, KV_RESULT_TEXT_BYTES));
    return o;
}

namespace {
bool same_mac(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
        const char y = b[i] == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
        if (x != y) return false;
    }
    return true;
}
}  // namespace

HintContext hint_context(const GlobalOptions& g) {
    return {g.ip, g.mac, g.interface_text, g.device, g.settings.retries};
}

bool parse_target(const GlobalOptions& g, Target& t, std::string& error) {
    if (g.ip.empty()) {
        error = "missing --ip: give the target's IPv4 address, e.g. --ip 192.168.0.100";
        return false;
    }
    if (!parse_ipv4(g.ip, t.ip, error, g.given_as("--ip"))) return false;
    if (g.mac.empty()) {
        error = "missing --mac: give the target's MAC address, e.g. --mac 00:1A:F1:01:02:03";
        return false;
    }
    if (!parse_mac(g.mac, t.mac, error, g.given_as("--mac"))) return false;
    if (g.interface_text.empty()) {
        const std::string list = interface_list();
        error = "missing --if: give the host interface on which the target is reached, by index or name" +
                (list.empty() ? std::string(", e.g. --if 1") : " (" + list + ")");
        return false;
    }
    if (!parse_interface(g.interface_text, t.interface_index, error, g.given_as("--if"))) return false;
    if (g.device.empty()) {
        error = "missing --device: give the target's part, e.g. --device LPC2378, or --device auto for the part "
                "the board reports (`kvflash devices` lists them)";
        return false;
    }
    if (g.device == "auto" || g.device == "AUTO") {
        // Connecting needs a device of the catalogue; the one the board names
        // is selected once it has.
        t.device_auto = true;
        t.device_id = kv::device_table()[0].id;
    } else if (!parse_device(g.device, t.device_id, error, g.given_as("--device"))) {
        return false;
    }
    t.device = &kv::device_table()[kv::find_device(t.device_id)];
    if (!g.settings.error.empty()) {
        error = g.settings.error;
        return false;
    }
    t.settings = g.settings;
    t.log_path = g.log;
    std::error_code ec;
    if (!g.log.empty() && std::filesystem::is_directory(g.log, ec)) {
        t.log_path = (std::filesystem::path(g.log) / (kvtools::format_ipv4(t.ip) + ".log")).string();
    }
    if (t.log_path.size() > 259) {
        error = "--log: the path " + t.log_path + " is longer than the 259 characters the driver keeps; give a shorter path";
        return false;
    }
    if (!t.log_path.empty() && !folder_writable(t.log_path)) {
        error = "--log " + g.log + ": " + (t.log_path == g.log ? "its folder" : "the folder") +
                " does not exist or may not be written";
        return false;
    }
    return true;
}

int usage_problem(Session& session, const char* operation, const std::string& message) {
    return session.reporter().problem(operation, kExitUsage, message);
}

int Session::load(const char* operation, const std::vector<const char*>& exports) {
    // The driver reads its settings once, when it is loaded.
    const Settings& s = g_.settings;
    set_environment("KV_LINK_RETRIES", std::to_string(s.retries));
    set_environment("KV_SEND_DELAY", s.send_delay_auto ? "auto" : "");
    set_environment("KV_ERASE_RUNS", s.erase_runs ? "1" : "");
    set_environment("KV_GIVE_UP_AFTER", s.give_up_after_s > 0 ? std::to_string(s.give_up_after_s) : "");

    const auto candidates =
        g_.library.empty() ? default_library_candidates() : std::vector<std::string>{g_.library};
    if (!library_.load(candidates)) {
        const bool variable = g_.given_as("--library") != "--library";
        return reporter_.problem(operation, kExitLibrary, "cannot load the driver library (" + library_.error() + ")",
                                 {variable ? "KVFLASH_LIBRARY names it: correct or unset the variable, or give its "
                                             "path with --library PATH"
                                           : "give its path with --library PATH"});
    }
    for (const char* name : exports) {
        if (!library_.has(name)) {
            return reporter_.problem(
                operation, kExitLibrary,
                std::string("the driver library ") + library_.path() + " has no export " + name + ", which `" +
                    operation + "` needs",
                {"use a driver library that offers it (kvflash version shows which one is loaded)"});
        }
    }
    return 0;
}

int Session::open(const char* operation, const Target& target, std::vector<const char*> exports,
                  const DeviceCheck& check) {
    if (check && !target.device_auto) {
        if (int rc = check(*target.device)) return rc;
    }
    // What a kvflash ended with SIGKILL left: its temporary logs, the
    // neighbour entry its driver made.
    const std::string cleaned = clean_leftovers();
    if (!cleaned.empty()) reporter_.info("kvflash: removed what an earlier kvflash left behind: " + cleaned);
    if (target.settings.auto_pace_off) {
        reporter_.warn("kvflash: note: --retries 0 turns the automatic pace off too (it finds the pace through "
                       "link recovery): sending at a fixed delay of " + std::to_string(kAutoPaceStartMs) +
                       " ms, where the automatic pace starts; give --delay MS for another");
    }
    // A driver of another kvflash connects its socket just after binding it:
    // one seen unconnected is looked at again before it counts.
    std::string conflict = udp_port_conflict(target.ip);
    for (int look = 0; look < 3 && !conflict.empty(); ++look) {
        sleep_ms(50);
        conflict = udp_port_conflict(target.ip);
    }
    if (!conflict.empty()) {
        return reporter_.problem(operation, kExitNoAnswer, conflict,
                                 {"stop that process (an lpcsim, kvflash or other programmer left running?), or run "
                                  "kvflash where it does not share the port, e.g. in its own network namespace",
                                  "nothing was sent to the target"});
    }
    exports.insert(exports.begin(), {"_kv_select_debug_mode", "_kv_set_timeouts", "_kv_connect", "_kv_read_signature",
                                     "_kv_select_device"});
    if (int rc = load(operation, exports)) return rc;
    set_abandon_action([this] { return abandon(); });
    stage_ = "connect";
    if (int rc = connect(target)) return rc;
    stage_ = operation;
    if (int rc = identify(operation)) return rc;
    if (check && target.device_auto) return check(*target_.device);
    return 0;
}

int Session::failed(std::string_view operation, const Outcome& outcome, JsonObject json,
                    std::vector<std::string> first_hints) {
    const LogFacts& f = log_.facts();
    FailureCause cause;
    cause.first_hints = std::move(first_hints);
    cause.command = f.command;
    cause.code = f.code;
    cause.answers = f.answers;
    if (f.last == LogFacts::Last::no_answer) cause.kind = FailureCause::Kind::no_answer;
    if (f.last == LogFacts::Last::refusal) cause.kind = FailureCause::Kind::refusal;
    if (f.last == LogFacts::Last::unconfirmed) {
        cause.kind = FailureCause::Kind::unconfirmed;
        cause.command = f.unconfirmed;
    } else if (f.last == LogFacts::Last::nothing && !f.gave_up.empty()) {
        cause.kind = FailureCause::Kind::gave_up;
        cause.command = f.gave_up;
    }
    return reporter_.failure(operation, outcome.status, outcome.text, std::move(json), cause);
}

void Session::done(JsonObject json, std::string summary, bool pace_said) {
    const LogFacts& f = log_.facts();
    if (f.recovered > 0) {
        json.integer("recovered", f.recovered);
        summary += "; " + std::to_string(f.recovered) + (f.recovered == 1 ? " exchange" : " exchanges") +
                   " recovered by the driver";
    }
    // The pace used, always: the one the driver reached, or the fixed delay.
    if (!pace_said) {
    } else if (target_.settings.send_delay_auto) {
        const std::string pace = f.pace_ms.empty() ? std::to_string(kAutoPaceStartMs) : f.pace_ms;
        json.raw("pace_ms", pace).text("pace", "auto");
        summary += "; pace " + pace + " ms";
    } else if (target_.ip != 0) {
        json.integer("pace_ms", target_.settings.send_delay_ms).text("pace", "fixed");
        summary += "; pace " + std::to_string(target_.settings.send_delay_ms) + " ms (" +
                   (target_.settings.auto_pace_off ? std::string("fixed, --retries 0") : "--delay " + std::to_string(target_.settings.send_delay_ms)) + ")";
    }
    reporter_.success(json, summary);
}

int Session::connect(const Target& target) {
    target_ = target;
    // The driver's own log tells what lies behind a failure; into the user's
    // --log, or a temporary file of kvflash's.
    if (!target.log_path.empty() && target.log_path != g_.log) reporter_.info("debug log: " + target.log_path);
    if (log_.open(target.log_path)) {
        copy_result(fn<decltype(_kv_select_debug_mode)>("_kv_select_debug_mode")(1, log_.path().c_str()));
    }
    if (target.settings.timeouts_given) {
        fn<decltype(_kv_set_timeouts)>("_kv_set_timeouts")(target.settings.short_s, target.settings.long_s);
    }
    kv_connect_options options{};
    options.interface_index = target.interface_index;
    options.device_id = target.device_id;
    options.target_address = target.ip;
    std::memcpy(options.target_mac, target.mac, sizeof options.target_mac);
    options.send_delay_ms = target.settings.send_delay_ms;
    NeighbourNote note;
    note.ip = target.ip;
    std::memcpy(note.mac, target.mac, sizeof note.mac);
    note.interface_index = target.interface_index;
    note_neighbour_entry(note);
    neighbour_note_.noted = true;
    bool permanent = false;
    learnt_mac_ = neighbour_mac(target.ip, target.interface_index, &permanent);
    if (permanent) learnt_mac_.clear();
    log_.begin_operation();
    const Outcome o = copy_result(fn<decltype(_kv_connect)>("_kv_connect")(&options, KV_CONNECT_OPTIONS_SIZE));

    JsonObject json;
    json.text("operation", "connect")
        .text("ip", kvtools::format_ipv4(target.ip))
        .text("mac", format_mac(target.mac))
        .integer("interface", target.interface_index)
        .text("device", target.device_auto ? "auto" : target.device->name)
        .integer("device_id", target.device_auto ? 0 : target.device_id);
    if (!o.ok()) {
        if (o.status == -2 && !route_exists(target.ip)) {
            return reporter_.problem(
                "connect", kExitNoAnswer, "no route to " + kvtools::format_ipv4(target.ip) + " from any interface",
                {"this host has no network that holds " + kvtools::format_ipv4(target.ip) +
                     ": check the address of --ip, and that the interface toward the board has an address in the "
                     "board's network (ip -4 addr on Linux, ipconfig on Windows)",
                 "nothing was sent to the target"});
        }
        const std::string mac = format_mac(target.mac);
        std::vector<std::string> likely;
        if (!learnt_mac_.empty() && !same_mac(learnt_mac_, mac)) {
            likely.push_back("this host's neighbour table knew " + kvtools::format_ipv4(target.ip) + " at " + learnt_mac_ +
                             " (learnt from its answers), not at --mac " + mac +
                             ": the driver sends to the MAC it is given, so a wrong --mac gets no answer at all");
        } else if (log_.facts().answers == 0 && o.text.find("handshake failed") != std::string::npos &&
                   !interface_is_loopback(target.interface_index)) {
            likely.push_back("a wrong --mac gets no answer at all: the driver enters --mac " + mac +
                             " in the neighbour table and sends to it, so check it against the board's label first");
        }
        return failed("connect", o, json, likely);
    }
    json.flag("ok", true).integer("status", o.status);
    if (trace_connected()) {
        std::optional<std::string> part_id;
        if (library_.has("_kv_read_signature")) {
            const Outcome id = copy_result(fn<decltype(_kv_read_signature)>("_kv_read_signature")());
            if (id.ok()) part_id = id.text;
        }
        trace_part_id(part_id);
    }
    reporter_.info("connected to " + kvtools::format_ipv4(target.ip) + " (" + format_mac(target.mac) + ") on interface " +
                   g_.interface_text);
    // Without the right to change the neighbour table the driver's entry is
    // not made, and the answers come through ARP from the board's own MAC.
    bool entry_permanent = false;
    const std::string now_mac = neighbour_mac(target.ip, target.interface_index, &entry_permanent);
    if (!now_mac.empty() && !entry_permanent && !same_mac(now_mac, format_mac(target.mac))) {
        reporter_.warn("kvflash: warning: the board at " + kvtools::format_ipv4(target.ip) + " answers from " + now_mac +
                       " (found by ARP), not from --mac " + format_mac(target.mac) +
                       ": the driver could not enter --mac in the neighbour table (no right to change it); check "
                       "--mac against the board's label");
    }
    if (g_.json) reporter_.success(json, "");
    if (interrupted()) {
        return reporter_.problem("connect", cancelled_exit_code(),
                                 "cancelled with " + interrupt_cause() +
                                     " before the operation began; the target is at its prompt");
    }
    return 0;
}

int Session::abandon() {
    const int code = cancelled_exit_code();
    NeighbourNote note;
    note.ip = target_.ip;
    std::memcpy(note.mac, target_.mac, sizeof note.mac);
    note.interface_index = target_.interface_index;
    remove_neighbour_entry(note);
    std::fprintf(stderr, "\n");
    const int rc = reporter_.problem(
        stage_, code,
        "cancelled with " + interrupt_cause() + " while the driver was waiting for the target (" + stage_ +
            "): kvflash ended without waiting for it",
        {stage_ == "connect" ? std::string("nothing was changed on the target")
                             : std::string("the target may be in the middle of a command; run the command again, "
                                           "and if the board does not answer, reset it into its bootloader")});
    return trace_end(rc);
}

int Session::identify(const char* operation) {
    log_.begin_operation();
    const Outcome sig = copy_result(fn<decltype(_kv_read_signature)>("_kv_read_signature")());
    if (!sig.ok()) return failed("read part id", sig, JsonObject().text("operation", operation));
    part_text_ = sig.text;
    std::string ignored;
    if (!parse_number(sig.text, part_id_, "part id", ignored)) part_id_ = 0;
    part_device_ = part_id_ != 0 ? kv::device_of_part_id(part_id_) : nullptr;
    const std::string reported = part_device_ != nullptr
                                     ? std::string("an ") + part_device_->name + " (" + hex32(part_id_) + ")"
                                     : "the part id " + sig.text + (part_id_ != 0 ? " (" + hex32(part_id_) + ")" : "");
    const bool is_info = std::strcmp(operation, "info") == 0;
    if (target_.device_auto) {
        if (part_device_ == nullptr) {
            return reporter_.problem(operation, kExitRefused,
                                     "the board reports " + reported +
                                         ", which is not in kvflash's table of published part ids, so --device auto "
                                         "cannot tell the part",
                                     {"give the part with --device NAME (`kvflash devices` lists them)"});
        }
        target_.device = part_device_;
        target_.device_id = part_device_->id;
        copy_result(fn<decltype(_kv_select_device)>("_kv_select_device")(part_device_->id, 0));
        reporter_.info("the board reports " + reported);
        return 0;
    }
    if (part_device_ == nullptr) {
        reporter_.warn("kvflash: note: the board reports " + reported +
                       ", which is not in kvflash's table of published part ids; going on with --device " +
                       target_.device->name);
        return 0;
    }
    if (part_device_ != target_.device && !is_info) {
        const std::string mismatch = "the board reports " + reported + ", --device says " + target_.device->name;
        if (!g_.force) {
            return reporter_.problem(operation, kExitRefused, mismatch,
                                     {std::string("give --device ") + part_device_->name + " (or --device auto)",
                                      std::string("or --force to go on as ") + target_.device->name +
                                          " (its sector map and sizes)"});
        }
        reporter_.warn("kvflash: warning: " + mismatch + "; going on as " + target_.device->name + " (--force)");
    }
    return 0;
}

}  // namespace kvflash
