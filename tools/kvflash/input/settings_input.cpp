#include "input/settings_input.h"

#include "input/arguments.h"

namespace kvflash {

Settings read_settings(const GlobalOptions& g) {
    Settings s;
    s.erase_runs = g.erase_runs;
    std::string error;
    if (!parse_delay(g.delay, s.send_delay_ms, s.send_delay_auto, error, g.given_as("--delay"))) {
        // Handed to the driver as no pace of its own, as typed.
        s.error = error;
        s.send_delay_auto = false;
        s.send_delay_ms = 50;
    }
    std::uint32_t retries = kDefaultRetries;
    if (parse_amount(g.retries, 0, kMaxRetries, retries, "--retries", "", error)) {
        s.retries = retries;
    } else if (s.error.empty()) {
        s.error = error;
    }
    std::uint32_t give_up = kDefaultGiveUpAfterS;
    if (parse_amount(g.give_up_after, 0, kMaxGiveUpAfterS, give_up, "--give-up-after", "", error)) {
        s.give_up_after_s = give_up;
    } else if (s.error.empty()) {
        s.error = error;
    }
    if (s.retries == 0 && s.send_delay_auto) {
        // The driver finds its pace from what its recovery sees; without
        // recovery it would pace every datagram at the ceiling, 50 ms.
        s.send_delay_auto = false;
        s.send_delay_ms = kAutoPaceStartMs;
        s.auto_pace_off = true;
    }
    if (!g.timeouts.empty()) {
        if (parse_timeouts(g.timeouts, s.short_s, s.long_s, error)) {
            s.timeouts_given = true;
        } else if (s.error.empty()) {
            s.error = error;
        }
    }
    return s;
}

}  // namespace kvflash
