// kvflash's settings: the options that every command shares, as typed
// (GlobalOptions), and the driver settings among them read once into
// numbers (Settings), which the target, the environment handed to the
// driver, the hints and the JSON all take from here. The defaults are
// stated here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvflash {

inline constexpr std::uint32_t kDefaultRetries = 10;  // --retries
inline constexpr std::uint32_t kMaxRetries = 10;
// --give-up-after: how long a board gone silent is tried, long enough for a
// cable pulled and put back.
inline constexpr std::uint32_t kDefaultGiveUpAfterS = 30;
inline constexpr std::uint32_t kMaxGiveUpAfterS = 3600;
inline constexpr const char* kDefaultDelay = "auto";  // --delay: the driver finds the pace
inline constexpr bool kDefaultEraseRuns = true;       // --erase-runs
// The pause after each datagram that the automatic pace starts from.
inline constexpr std::uint32_t kAutoPaceStartMs = 0;

// The environment variables that give an option's value when it is not
// typed; a wrong value is reported under the variable's name.
struct EnvironmentOption {
    const char* option;
    const char* variable;
};
inline constexpr EnvironmentOption kEnvironmentOptions[] = {
    {"--ip", "KVFLASH_IP"},         {"--mac", "KVFLASH_MAC"},     {"--if", "KVFLASH_IF"},
    {"--device", "KVFLASH_DEVICE"}, {"--delay", "KVFLASH_DELAY"}, {"--library", "KVFLASH_LIBRARY"},
};

// The driver settings, read from their options once (input/settings_input.h).
struct Settings {
    std::uint32_t retries = kDefaultRetries;
    std::uint32_t send_delay_ms = 50;
    bool send_delay_auto = true;
    // --retries 0 with --delay auto: the automatic pace needs link recovery,
    // so the fixed delay it starts from is used, and said.
    bool auto_pace_off = false;
    bool timeouts_given = false;
    std::uint32_t short_s = 0;
    std::uint32_t long_s = 0;
    bool erase_runs = kDefaultEraseRuns;
    std::uint32_t give_up_after_s = kDefaultGiveUpAfterS;
    // What is wrong with --delay, --retries, --give-up-after or --timeouts,
    // the first of them; empty when all are right. Reported by the commands
    // that talk to a board; the others run on the defaults.
    std::string error;
};

struct GlobalOptions {
    std::string ip;
    std::string mac;
    std::string interface_text;
    std::string device;
    std::string delay = kDefaultDelay;
    std::string timeouts;
    std::string log;
    std::string library;
    std::string retries = std::to_string(kDefaultRetries);
    std::string give_up_after = std::to_string(kDefaultGiveUpAfterS);
    bool erase_runs = kDefaultEraseRuns;
    bool force = false;          // go on when the board reports another part than --device
    bool lenient = false;        // let through what the driver itself would accept in a hex file
    bool allow_dropped = false;  // program bytes that the driver drops or cannot read back
    bool json = false;
    bool quiet = false;
    std::string report;           // --report FILE (output/trace_report.h)
    std::string serial;           // --serial, recorded in the report
    bool progress_lines = false;  // progress lines even with --json (a child of --targets)
    std::vector<std::string> from_environment;  // the options whose value came from their variable
    Settings settings;            // the driver settings above, read once (input/settings_input.h)

    // "--ip", or "KVFLASH_IP" when the value came from the environment.
    std::string given_as(const std::string& option) const;
};

}  // namespace kvflash
