#include "output/report.h"

#include <cstdio>

#include "output/trace_report.h"
#include "system/driver_log.h"
#include "system/os.h"
#include "system/signals.h"

namespace kvflash {

const char* exit_code_table() {
    return "Exit codes:\n"
           "  0    success (blank-check: every sector checked is blank)\n"
           "  2    the command line or the input is wrong (an input file missing, unreadable or not valid);\n"
           "       nothing was sent\n"
           "  3    the driver library cannot be loaded or lacks the export\n"
           "  4    no answer from the target, or no connection (status -2, -7), or another process holds the port\n"
           "  5    code read protection is on: the device refused to be read, or refused a command with 19\n"
           "       CODE_READ_PROTECTION_ENABLED\n"
           "  6    verify found a difference (status -17)\n"
           "  7    an output cannot be created or written (standard output and --report included), or a file\n"
           "       the driver opens cannot be opened or used (status -9, -10, -15)\n"
           "  8    the target or the driver refused the operation (status -5, -16, -18, -19), or the board is\n"
           "       another part than --device\n"
           "  9    the JIT module or a generator failed (status -23)\n"
           "  10   blank-check: a sector is not blank\n"
           "  130  cancelled with Ctrl-C (status -20); the target is left at its prompt\n"
           "  143  cancelled by SIGTERM: 128 + the signal's number, as 130 is for Ctrl-C (SIGINT)\n"
           "  129  cancelled by SIGHUP (a closed terminal or ssh session), as SIGTERM is\n";
}

std::string hex32(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

namespace {
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The unlock command of these bootloaders, "O 40523".
bool is_unlock(std::string_view command) { return command.rfind("O ", 0) == 0; }

// How often the driver ran an exchange again: "once (--retries 1)", "up to 3
// times (--retries 3)".
std::string retry_times(const HintContext& c) {
    if (c.retries == 1) return "once (--retries 1)";
    const std::string n = std::to_string(c.retries);
    return "up to " + n + " times (--retries " + n + ")";
}

// "; on a faulty link give more, up to --retries 10", unless it was 10.
std::string more_retries(const HintContext& c, const char* where) {
    if (c.retries >= kMaxRetries) return "";
    return std::string("; ") + where + " give more, up to --retries " + std::to_string(kMaxRetries);
}
}  // namespace

const char* cause_of_exit(int code) {
    switch (code) {
        case kExitOk:
            return "";
        case kExitUsage:
            return "usage";
        case kExitLibrary:
            return "library";
        case kExitNoAnswer:
            return "no_answer";
        case kExitProtected:
            return "protected";
        case kExitDiffers:
            return "differs";
        case kExitFile:
            return "file";
        case kExitRefused:
            return "refused";
        case kExitJit:
            return "jit";
        case kExitNotBlank:
            return "not_blank";
        default:
            return is_cancelled_exit_code(code) ? "cancelled" : "failed";
    }
}

int exit_code_for(std::int32_t status, std::string_view text) {
    switch (status) {
        case 1:
        case 2:
            return kExitOk;
        case 3:
            return kExitNotBlank;
        case -2:
        case -7:
            return kExitNoAnswer;
        case -17:
            return kExitDiffers;
        case -9:
        case -10:
        case -15:
            return kExitFile;
        case -20:
            return cancelled_exit_code();
        case -23:
            return kExitJit;
        case -18:
            return contains(text, "security violation") ? kExitProtected : kExitRefused;
        default:
            return kExitRefused;
    }
}

std::vector<std::string> hints_for(std::int32_t status, std::string_view text, const HintContext& c) {
    std::vector<std::string> hints;
    if (status == -2 && contains(text, "failed to register IP address")) {
        hints.push_back("entering the target in the neighbour table was refused: run with the right to change it "
                        "(root or CAP_NET_ADMIN on Linux, Administrator on Windows), and check --if " +
                        c.interface_text);
    }
    if (status == -2 && contains(text, "failed to initalize UDP layer")) {
        // The driver talks through --if only, and could not open its socket there.
        const std::string list = interface_list();
        hints.push_back("the driver could not open its socket on --if " + c.interface_text +
                        ": the interface has no IPv4 address, has gone, or refused the binding (--log FILE says "
                        "which)" + (list.empty() ? std::string() : "; this host's interfaces: " + list));
    } else if (status == -2 || status == -7) {
        const auto link = link_hints(c);
        hints.insert(hints.end(), link.begin(), link.end());
    } else if (status == -18 && contains(text, "security violation")) {
        hints.push_back("code read protection is on: the device must be erased before it can be read "
                        "(kvflash erase --all), which also lifts the protection");
    } else if (status == -17) {
        hints.push_back("the flash differs from the file: program erases the sectors it writes unless --no-erase "
                        "is given, since programming only clears bits");
        hints.push_back("an image programmed with --checksums must be verified with --checksums too");
    } else if (status == -15) {
        hints.push_back("check that the file exists and can be read");
    } else if (status == -9) {
        hints.push_back("check that the folder exists and that you may write there");
    } else if (status == -10) {
        hints.push_back("check the addresses of the image: flash from 0x2000, and RAM outside 0x40000120-0x400001FF");
    } else if (status == -20) {
        hints.push_back((interrupted() ? "cancelled with " + interrupt_cause() + ": " : std::string()) +
                        "the operation was stopped between two steps; the target is at its prompt, so run the "
                        "command again to finish");
    } else if (status == -23) {
        hints.push_back("check the JIT module: it is run as MODULE COMMANDFILE; it must write Intel HEX to the "
                        "path on line 1 of COMMANDFILE, may write one line of text to the path on line 2, and must "
                        "exit with code 1 within --jit-timeout seconds");
    } else if (status == -5 && contains(text, "nothing to erase")) {
        hints.push_back("every sector chosen is protected (the first 8 KB); give --include-protected or choose "
                        "other sectors");
    } else if (status == -16) {
        hints.push_back("the driver does not offer this for --device " + c.device +
                        "; check that it names the board's part");
    } else if (status == -18) {
        hints.push_back("the bootloader refused a command, or its answers did not add up (a checksum that kept "
                        "failing, an answer out of place); check that --device " + c.device +
                        " names the board's part (kvflash info shows its part id) and, on a faulty link, try a "
                        "larger send delay");
        hints.push_back("run again with --log FILE and read the exchange with kvflash log-decode FILE");
    }
    return hints;
}

std::vector<std::string> refusal_hints(const FailureCause& cause, const HintContext& c,
                                       const std::vector<std::string>& general) {
    if (cause.code == 19) {
        // The same advice as for a read that the protection refused.
        return {"code read protection is on: the device must be erased before it can be read or programmed "
                "(kvflash erase --all), which also lifts the protection"};
    }
    if (is_unlock(cause.command)) {
        // "O 40523" opens the flash commands (erase, copy, write to RAM, go):
        // without it no flash operation can run.
        std::vector<std::string> hints;
        if (cause.code == 16) {
            hints.push_back("the bootloader knows the unlock command but not its code: it is not the Ethernet "
                            "bootloader of the LPC23xx/LPC24xx parts that kvflash programs");
        } else {
            hints.push_back("a refused unlock means that the flash commands stay closed: the board's bootloader "
                            "does not take the unlock of the LPC23xx/LPC24xx Ethernet bootloader, so it is "
                            "another bootloader or a program of the board answering in its place");
        }
        hints.push_back("kvflash info shows what the board reports (part id, bootloader version); check that "
                        "the board is reset into its Ethernet bootloader and that --device " + c.device +
                        " names its part");
        return hints;
    }
    return general;
}

std::vector<std::string> link_hints(const HintContext& c) {
    std::vector<std::string> hints;
    hints.push_back("check the address: is the board at --ip " + c.ip + " with the MAC address --mac " + c.mac +
                    "?");
    hints.push_back("check the interface: --if " + c.interface_text +
                    " must be the host interface on which the board is reached");
    hints.push_back("check that the board is in its Ethernet bootloader (reset it into ISP mode)");
    hints.push_back("check the rights to change the neighbour table (root or CAP_NET_ADMIN on Linux, "
                    "Administrator on Windows); the driver enters the target there");
    hints.push_back("on a slow or busy link try a larger send delay, e.g. --delay 100, and longer time-outs, "
                    "e.g. --timeouts 8,60");
    return hints;
}

std::vector<std::string> garbled_link_hints(const HintContext& c, bool unconfirmed) {
    // The board answered, but what came back did not add up: datagrams were
    // lost, reordered or repeated on the way.
    std::vector<std::string> hints;
    hints.push_back(unconfirmed ? "the board's answers did not agree when read again: datagrams were lost, "
                                  "corrupted, reordered or repeated on the way, and the driver does not take such "
                                  "an outcome for done"
                                : "the board answered, but its answers came cut short, corrupted or out of place: "
                                  "datagrams were lost, corrupted, reordered or repeated on the way");
    if (c.retries == 0) {
        hints.push_back("with --retries 0 the driver runs no exchange twice and confirms no outcome by a second "
                        "reading; --retries " + std::to_string(kDefaultRetries) + " (the default) does both");
    } else {
        hints.push_back(std::string(unconfirmed ? "the driver read again " : "the driver ran the exchange again ") +
                        retry_times(c) + more_retries(c, "on a link this faulty"));
    }
    hints.push_back("check the network between the host and the board: a switch, bridge, VPN or wireless link on "
                    "the way may reorder or repeat datagrams");
    hints.push_back("run again with --log FILE and read the exchange with kvflash log-decode FILE");
    return hints;
}

std::vector<std::string> lost_link_hints(const HintContext& c, int answers) {
    // The address, the interface and the neighbour entry were right: the
    // board answered. What changed is on the board's side or on the way.
    std::vector<std::string> hints;
    hints.push_back("the board answered " + std::to_string(answers) + (answers == 1 ? " datagram" : " datagrams") +
                    " and then stopped: check that it is still powered, connected and in its Ethernet "
                    "bootloader (a reset, a watchdog or a started program leaves it)");
    if (c.retries == 0) {
        hints.push_back("with --retries 0 the driver runs no exchange twice; --retries " + std::to_string(kDefaultRetries) +
                        " (the default) repeats an "
                        "exchange whose datagram was lost");
    } else {
        hints.push_back("the driver repeated the exchange " + retry_times(c) +
                        more_retries(c, "on a link that loses datagrams in bursts"));
    }
    hints.push_back("on a slow or busy link try a larger send delay, e.g. --delay 100, and longer time-outs, "
                    "e.g. --timeouts 8,60");
    return hints;
}

void Reporter::success(const JsonObject& object, const std::string& summary) {
    trace_step(object.str());
    if (json_) {
        std::printf("%s\n", object.str().c_str());
    } else if (!summary.empty() && !quiet_) {
        std::printf("%s\n", summary.c_str());
    }
    std::fflush(stdout);
}

int Reporter::failure(std::string_view operation, std::int32_t status, std::string_view text, JsonObject object,
                      const FailureCause& cause) {
    int code = exit_code_for(status, text);
    auto hints = hints_for(status, text, context_);
    std::string what;
    const bool protection = contains(text, "security violation");
    if (cause.kind == FailureCause::Kind::no_answer && !protection && (status == -2 || status == -18)) {
        // A lost or missing answer, whatever status the driver gives it.
        code = kExitNoAnswer;
        what = "no answer from the target" + (cause.command.empty() ? std::string() : " to \"" + cause.command + "\"");
        if (cause.answers > 0) {
            what += " (it had answered before)";
            hints = lost_link_hints(context_, cause.answers);
        } else if (status == -18) {
            hints = link_hints(context_);
        }
    } else if (cause.kind == FailureCause::Kind::unconfirmed && !protection && status == -18) {
        what = "the outcome could not be confirmed (the driver says \"" + cause.command + "\")";
        hints = garbled_link_hints(context_, true);
    } else if (cause.kind == FailureCause::Kind::gave_up && !protection && status == -18) {
        what = "the exchange \"" + cause.command + "\" kept breaking and no retry was left";
        hints = garbled_link_hints(context_, false);
    } else if (cause.kind == FailureCause::Kind::refusal && !protection && status == -18) {
        what = std::string("the bootloader refused ") + (is_unlock(cause.command) ? "the unlock " : "") + "\"" +
               cause.command + "\" with " + std::to_string(cause.code) + " " +
               isp_return_code_name(cause.code);
        hints = refusal_hints(cause, context_, hints);
        if (cause.code == 19) code = kExitProtected;
    }
    if (what.empty()) {
        std::fprintf(stderr, "kvflash: %.*s failed: status %d: %.*s\n", static_cast<int>(operation.size()),
                     operation.data(), status, static_cast<int>(text.size()), text.data());
    } else {
        std::fprintf(stderr, "kvflash: %.*s failed: %s\n  the driver says: status %d: %.*s\n",
                     static_cast<int>(operation.size()), operation.data(), what.c_str(), status,
                     static_cast<int>(text.size()), text.data());
    }
    hints.insert(hints.begin(), cause.first_hints.begin(), cause.first_hints.end());
    for (const auto& hint : hints) std::fprintf(stderr, "  - %s\n", hint.c_str());
    {
        object.flag("ok", false).integer("status", status).text("text", text).integer("exit_code", code);
        if (!what.empty()) object.text("error", what);
        if (!what.empty() && cause.kind == FailureCause::Kind::no_answer) {
            object.text("cause", "no_answer").text("command", cause.command);
        } else if (!what.empty() && cause.kind == FailureCause::Kind::unconfirmed) {
            object.text("cause", "unconfirmed").text("detail", cause.command);
        } else if (!what.empty() && cause.kind == FailureCause::Kind::gave_up) {
            object.text("cause", "gave_up").text("command", cause.command);
        } else if (!what.empty()) {
            object.text("cause", "refused").text("command", cause.command).integer("return_code", cause.code);
            object.text("return_code_name", isp_return_code_name(cause.code));
        } else {
            object.text("cause", cause_of_exit(code));
        }
        object.texts("hints", hints);
    }
    trace_step(object.str());
    if (json_) {
        std::printf("%s\n", object.str().c_str());
        std::fflush(stdout);
    }
    return code;
}

int Reporter::problem(std::string_view operation, int code, const std::string& message,
                      const std::vector<std::string>& hints) {
    JsonObject object;
    object.text("operation", operation).flag("ok", false).text("error", message).integer("exit_code", code);
    object.text("cause", cause_of_exit(code)).texts("hints", hints);
    trace_step(object.str());
    std::fprintf(stderr, "kvflash: %s\n", message.c_str());
    for (const auto& hint : hints) std::fprintf(stderr, "  - %s\n", hint.c_str());
    if (json_) {
        std::printf("%s\n", object.str().c_str());
        std::fflush(stdout);
    }
    return code;
}

void Reporter::info(const std::string& line) const {
    if (!json_ && !quiet_) std::fprintf(stderr, "%s\n", line.c_str());
}

void Reporter::warn(const std::string& line) const {
    if (!json_) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace kvflash
