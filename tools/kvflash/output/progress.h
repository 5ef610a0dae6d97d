// Progress of a long operation, fed by the driver's progress callback: a bar
// with percent, bytes, rate and time left on a terminal, plain one-line
// updates (every tenth) when stderr is not a terminal, nothing when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kestrovan/kv_driver.h"

namespace kvflash {

class Progress {
public:
    // What is counted: bytes of a transfer (shown with a rate and the time
    // left), or sectors of an erase, work that is no transfer (shown as a
    // count and the time taken).
    enum class Unit { bytes, sectors };

    // total 0: the amount is not known in advance (no percent).
    Progress(std::string label, std::uint64_t total, bool enabled, Unit unit = Unit::bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set_label(std::string label);
    void advance_to(std::uint64_t done);
    // A line of its own above the bar (e.g. a JIT module's message).
    void note(const std::string& line);
    // The operation succeeded: the bar shows 100 % (never before this).
    void complete();
    // Takes the bar off the screen; the summary line follows.
    void finish();

    std::uint64_t done() const { return done_; }
    double seconds() const;

private:
    void draw(bool force);
    void clear_line();

    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    Unit unit_;
    bool enabled_;
    bool terminal_;
    bool shown_ = false;
    bool completed_ = false;
    int last_tenth_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// What an operation makes of one callback call: the amount done so far, in
// the unit of its progress.
using ProgressStep = std::function<std::uint64_t(std::int32_t reason, std::intptr_t value, std::int32_t count)>;

// Handed to the driver as the callback's user data.
struct ProgressFeed {
    ProgressFeed(Progress* shown, ProgressStep to_bytes) : progress(shown), step(std::move(to_bytes)) {}
    Progress* progress;
    ProgressStep step;
    std::uint32_t calls = 0;
    bool cancelled = false;  // the callback answered 0 because of Ctrl-C
    std::string jit_message;  // the last message of a JIT module
};

// The callback given to the driver: 0 (cancel) once Ctrl-C was pressed.
std::int32_t KV_CALL progress_callback(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                       std::intptr_t user_data);

// "1.5 KiB", "12.0 MiB".
std::string format_bytes(double bytes);

// "1 sector", "2 sectors".
std::string plural(std::uint64_t n, const char* one, const char* many);

}  // namespace kvflash
