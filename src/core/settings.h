// Settings beyond the documented interface, read once from the environment
// when the library is loaded. With none of the variables set every exchange,
// count, time-out and log line is the documented one.
//
//   KV_LINK_RETRIES=N   0 to 10: how often a failed exchange is run again
//                       after the bootloader is brought back to its prompt
//   KV_SEND_DELAY=auto  the pause after a datagram found by the driver itself,
//                       with the connect options' send delay as its ceiling
//                       (only with link retries on)
//   KV_ERASE_RUNS=1     an erase of a sector list sends one command for each
//                       run of neighbouring sectors
//   KV_GIVE_UP_AFTER=S  (only with link retries on) a run of an exchange that
//                       heard nothing from the target spends no retry until
//                       the target has been silent for S seconds
#pragma once

namespace kv {

struct Settings {
    int link_retries = 0;
    bool send_delay_auto = false;
    bool erase_runs = false;
    int give_up_after_s = 0;  // 0: off
};

// The most retries KV_LINK_RETRIES asks for; a larger count is taken as this.
inline constexpr int kMostLinkRetries = 10;
// The longest KV_GIVE_UP_AFTER is taken as (an hour).
inline constexpr int kMostGiveUpAfterS = 3600;

// The settings in force. Tests may change them between cases.
Settings& settings();

// The settings that a given environment asks for: get returns a variable's
// value or null. A value that cannot be read leaves its setting off; a retry
// count above 10 is taken as 10.
Settings settings_from(const char* (*get)(const char* name));

}  // namespace kv
