#include "session.h"

#include <cstring>

#include "arguments.h"
#include "host_os.h"
#include "trace_report.h"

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

HintContext hint_context(const GlobalOptions& g) {
    return {g.ip, g.mac, g.interface_text, g.device};
}

bool parse_target(const GlobalOptions& g, Target& t, std::string& error) {
    if (g.ip.empty()) {
        error = "missing --ip: give the target's IPv4 address, e.g. --ip 192.168.0.100";
        return false;
    }
    if (!parse_ipv4(g.ip, t.ip, error)) return false;
    if (g.mac.empty()) {
        error = "missing --mac: give the target's MAC address, e.g. --mac 00:1A:F1:01:02:03";
        return false;
    }
    if (!parse_mac(g.mac, t.mac, error)) return false;
    if (g.interface_text.empty()) {
        const std::string list = interface_list();
        error = "missing --if: give the host interface on which the target is reached, by index or name" +
                (list.empty() ? std::string(", e.g. --if 1") : " (" + list + ")");
        return false;
    }
    if (!parse_interface(g.interface_text, t.interface_index, error)) return false;
    if (g.device.empty()) {
        error = "missing --device: give the target's part, e.g. --device LPC2378 (`kvflash devices` lists them)";
        return false;
    }
    if (!parse_device(g.device, t.device_id, error)) return false;
    t.device = &kv::device_table()[kv::find_device(t.device_id)];
    if (!parse_bounded(g.delay, 0, 10000, t.send_delay_ms, "--delay", error)) return false;
    if (!g.timeouts.empty()) {
        if (!parse_timeouts(g.timeouts, t.short_s, t.long_s, error)) return false;
        t.timeouts_given = true;
    }
    if (g.log.size() > 259) {
        error = "--log: the path is longer than the 259 characters the driver keeps; give a shorter path";
        return false;
    }
    return true;
}

int usage_problem(Session& session, const char* operation, const std::string& message) {
    return session.reporter().problem(operation, kExitUsage, message);
}

int Session::load(const char* operation, const std::vector<const char*>& exports) {
    const auto candidates =
        g_.library.empty() ? default_library_candidates() : std::vector<std::string>{g_.library};
    if (!library_.load(candidates)) {
        return reporter_.problem(operation, kExitLibrary, "cannot load the driver library (" + library_.error() + ")",
                                 {"give its path with --library PATH"});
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

int Session::open(const char* operation, const Target& target, std::vector<const char*> exports) {
    exports.insert(exports.begin(), {"_kv_select_debug_mode", "_kv_set_timeouts", "_kv_connect"});
    if (int rc = load(operation, exports)) return rc;
    return connect(target);
}

int Session::connect(const Target& target) {
    target_ = target;
    if (!g_.log.empty()) {
        copy_result(fn<decltype(_kv_select_debug_mode)>("_kv_select_debug_mode")(1, g_.log.c_str()));
    }
    if (target.timeouts_given) {
        fn<decltype(_kv_set_timeouts)>("_kv_set_timeouts")(target.short_s, target.long_s);
    }
    kv_connect_options options{};
    options.interface_index = target.interface_index;
    options.device_id = target.device_id;
    options.target_address = target.ip;
    std::memcpy(options.target_mac, target.mac, sizeof options.target_mac);
    options.send_delay_ms = target.send_delay_ms;
    const Outcome o = copy_result(fn<decltype(_kv_connect)>("_kv_connect")(&options, KV_CONNECT_OPTIONS_SIZE));

    JsonObject json;
    json.text("operation", "connect")
        .text("ip", format_ipv4(target.ip))
        .text("mac", format_mac(target.mac))
        .integer("interface", target.interface_index)
        .text("device", target.device->name)
        .integer("device_id", target.device_id);
    if (!o.ok()) return reporter_.failure("connect", o.status, o.text, json);
    json.flag("ok", true).integer("status", o.status);
    trace_connected(*this);
    reporter_.info("connected to the " + std::string(target.device->name) + " at " + format_ipv4(target.ip) + " (" +
                   format_mac(target.mac) + ") on interface " + g_.interface_text);
    if (g_.json) reporter_.success(json, "");
    if (interrupted()) {
        return reporter_.problem("connect", kExitCancelled,
                                 "cancelled with Ctrl-C before the operation began; the target is at its prompt");
    }
    return 0;
}

}  // namespace kvflash
