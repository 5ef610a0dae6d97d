// What kvflash tells: a one-line summary on success, the driver's status and
// text verbatim on failure with what to check, a JSON object per operation
// for scripts, and the exit code of each class of failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/json.h"
#include "settings/settings.h"

namespace kvflash {

// Exit codes, one per class of failure (listed in --help and the README).
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,        // the command line is wrong; nothing was sent
    kExitLibrary = 3,      // the driver library cannot be loaded or lacks an export
    kExitNoAnswer = 4,     // no answer from the target, or no connection (-2, -7)
    kExitProtected = 5,    // code read protection refused the read
    kExitDiffers = 6,      // verify found a difference (-17)
    kExitFile = 7,         // a file cannot be opened, created or used (-9, -10, -15)
    kExitRefused = 8,      // the target or the driver refused the operation (-5, -16, -18, -19)
    kExitJit = 9,          // the JIT module failed (-23)
    kExitNotBlank = 10,    // blank-check: a sector holds data
    kExitCancelled = 130,  // Ctrl-C (-20); the target is left at its prompt
};

const char* exit_code_table();  // the text for --help

// "0x00002000": an address as kvflash writes it.
std::string hex32(std::uint64_t value);

// The JSON "cause" of a failure that ended with this exit code ("usage",
// "file", "no_answer", "cancelled", ...); empty for success.
const char* cause_of_exit(int code);

// The class of a driver status (and its text, which tells protection apart).
int exit_code_for(std::int32_t status, std::string_view text);

// What the person can check after this failure.
struct HintContext {
    std::string ip;
    std::string mac;
    std::string interface_text;
    std::string device;
    std::uint32_t retries = kDefaultRetries;  // --retries, read (settings/settings.h)
};
std::vector<std::string> hints_for(std::int32_t status, std::string_view text, const HintContext& context);
// The hints for a link that gave no answer.
std::vector<std::string> link_hints(const HintContext& context);
// The hints for a link that answered `answers` datagrams and then went quiet.
std::vector<std::string> lost_link_hints(const HintContext& context, int answers);
// The hints for a link that garbles what it carries: an outcome that the
// driver could not confirm (`unconfirmed`), or an exchange that kept breaking.
std::vector<std::string> garbled_link_hints(const HintContext& context, bool unconfirmed);

// What the driver's debug log showed behind a failure.
struct FailureCause {
    // unconfirmed: a check of the outcome failed; gave_up: an exchange kept
    // breaking (answers cut short or out of place) until no retry was left.
    enum class Kind { unknown, no_answer, refusal, unconfirmed, gave_up } kind = Kind::unknown;
    // The command refused, left unanswered or given up; for unconfirmed, the
    // driver's line.
    std::string command;
    int code = 0;         // the bootloader's return code of a refusal
    int answers = 0;      // datagrams the target had sent in this run
    std::vector<std::string> first_hints;  // what is likely here, before the general hints
};

// The hints after the bootloader refused `cause.command`: code read
// protection and the unlock have their own; else `general`.
std::vector<std::string> refusal_hints(const FailureCause& cause, const HintContext& context,
                                       const std::vector<std::string>& general);

// One line on stdout per result, in JSON or for a person.
class Reporter {
public:
    Reporter(bool json, bool quiet, HintContext context) : json_(json), quiet_(quiet), context_(std::move(context)) {}
    Reporter(bool json, HintContext context) : Reporter(json, false, std::move(context)) {}

    bool json() const { return json_; }
    bool quiet() const { return quiet_; }
    // Writes the JSON object when in JSON mode, else the summary line (if not
    // empty and not quiet).
    void success(const JsonObject& object, const std::string& summary);
    // What failed, named for what it is (no answer, a refusal and its return
    // code), the driver's status and text verbatim, then what to check;
    // returns the exit code.
    int failure(std::string_view operation, std::int32_t status, std::string_view text, JsonObject object,
                const FailureCause& cause = {});
    // A failure of kvflash itself (arguments, library); returns `code`.
    int problem(std::string_view operation, int code, const std::string& message,
                const std::vector<std::string>& hints = {});
    // A line for a person on stderr (not in JSON mode, not when quiet).
    void info(const std::string& line) const;
    // A warning on stderr, also when quiet (not in JSON mode).
    void warn(const std::string& line) const;

private:
    bool json_;
    bool quiet_;
    HintContext context_;
};

}  // namespace kvflash
