// Signals that cancel a run, and the watchdog of driver calls.
#pragma once

#include <functional>
#include <string>

namespace kvflash {

// Ctrl-C, SIGTERM and SIGHUP (a closed terminal): the first only sets a
// flag, which the progress callback reads; a second one ends kvflash at once
// with 128 + its number (a wait on a silent target may last a long read
// time-out), removing the files named here first. SIGPIPE is caught, so that
// a write to a pipe without a reader fails with EPIPE.
void install_interrupt_handler();
bool interrupted();
// The signal that came first (SIGINT while none has), the exit code of a run
// it cancelled (128 + its number: 130, 143, 129), and its name for messages
// ("Ctrl-C", "SIGTERM", "SIGHUP").
int interrupt_signal();
int cancelled_exit_code();
bool is_cancelled_exit_code(int code);
std::string interrupt_cause();
void remove_on_interrupt(const std::string& path);
void forget_on_interrupt(const std::string& path);

// A call into the driver, from its start to its return. The driver answers
// a signal only at its next progress call, and some waits have none (a
// connect to a board that is not there lasts its read time-outs and their
// retries). A signal that the driver has not answered by returning within
// kAbandonAfterMs ends kvflash from a watchdog thread: the abandon action
// (set_abandon_action) says what was cancelled and undoes what the driver
// left (its neighbour entry), the files named above are removed, and the
// process ends with 128 + the signal's number. A scope is taken and left by
// one thread at a time (kvflash calls the driver from its main thread).
inline constexpr unsigned kAbandonAfterMs = 600;
class DriverCallScope {
public:
    DriverCallScope();
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;
};
// Runs on the watchdog's thread while the driver call is still under way;
// returns the exit code. An empty action: the cancel is only said.
void set_abandon_action(std::function<int()> action);

}  // namespace kvflash
