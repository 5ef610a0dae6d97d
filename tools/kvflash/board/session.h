// A run against a target: the target options checked, the driver library
// loaded and its exports found, the debug log and time-outs set, connected.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "output/report.h"
#include "settings/settings.h"
#include "system/driver_library.h"
#include "system/driver_log.h"
#include "system/neighbour.h"
#include "system/signals.h"

namespace kvflash {

struct Target {
    std::uint32_t ip = 0;
    std::uint8_t mac[6] = {};
    std::uint32_t interface_index = 0;
    std::uint32_t device_id = 0;
    const kv::DeviceRecord* device = nullptr;
    bool device_auto = false;  // --device auto: the part the board reports
    Settings settings;  // the driver settings (settings/settings.h)
    // The driver's debug log: --log FILE, or FOLDER/<ip>.log when --log names
    // a folder (as with --targets); empty without --log.
    std::string log_path;
};

// The result record, copied at once (the next call overwrites it).
struct Outcome {
    std::int32_t status = 0;
    std::uint8_t values[8] = {};
    std::string text;
    bool ok() const { return status >= 1; }
};
Outcome copy_result(const kv_result* result);

// Target options typed by a person: false with a message that says what is
// wrong and what would be right.
bool parse_target(const GlobalOptions& g, Target& target, std::string& error);

HintContext hint_context(const GlobalOptions& g);

// An export of the driver, called inside a DriverCallScope, so that a
// signal the driver does not answer soon still ends kvflash (system/signals.h).
template <class F>
class DriverFunction;
template <class R, class... A>
class DriverFunction<R(A...)> {
public:
    using Pointer = R (*)(A...);
    explicit DriverFunction(Pointer f) : f_(f) {}
    R operator()(A... a) const {
        DriverCallScope scope;
        return f_(a...);
    }
    explicit operator bool() const { return f_ != nullptr; }

private:
    Pointer f_;
};

// Checks of a command that need the device: run before connecting when the
// device is given, else as soon as the board has named its part.
using DeviceCheck = std::function<int(const kv::DeviceRecord&)>;

class Session {
public:
    explicit Session(const GlobalOptions& g) : g_(g), reporter_(g.json, g.quiet, hint_context(g)) {}

    // Loads the library and finds `exports`; 0 or the exit code (reported).
    int load(const char* operation, const std::vector<const char*>& exports);
    // A device command's start: `check` with the device, no other process on
    // the target's port, the library with the connect exports and `exports`,
    // connect, and the board's part held against --device. 0 or the exit code
    // (reported).
    int open(const char* operation, const Target& target, std::vector<const char*> exports,
             const DeviceCheck& check = {});

    // The driver's failure, named with what its debug log shows behind it.
    int failed(std::string_view operation, const Outcome& outcome, JsonObject json,
               std::vector<std::string> first_hints = {});
    // Success: the summary with the exchanges the driver recovered and the
    // pace it reached, when it did either.
    // `pace`: the summary ends with the pace used (not for info's table).
    void done(JsonObject json, std::string summary, bool pace = true);
    // Marks the start of an operation in the driver's log.
    void begin() { log_.begin_operation(); }

    // The part the board reported at connect: its text, number and catalogue record.
    const std::string& part_text() const { return part_text_; }
    std::uint32_t part_id() const { return part_id_; }
    const kv::DeviceRecord* part_device() const { return part_device_; }

    DriverLibrary& library() { return library_; }
    Reporter& reporter() { return reporter_; }
    const GlobalOptions& options() const { return g_; }
    const Target& target() const { return target_; }
    bool progress_shown() const { return !g_.quiet && (!g_.json || g_.progress_lines); }

    template <class F>
    DriverFunction<F> fn(const char* name) const {
        return DriverFunction<F>(library_.get<F>(name));
    }
    // What a cancel during a driver call is called ("connect", "program").
    void set_stage(std::string stage) { stage_ = std::move(stage); }

private:
    // Debug log, time-outs, connect; 0 or the exit code (reported).
    int connect(const Target& target);
    // The board's part against --device; 0 or the exit code (reported).
    int identify(const char* operation);
    // A signal that the driver did not answer: said, reported, the neighbour
    // entry deleted; on the watchdog's thread (system/signals.h).
    int abandon();

    // Removes the note of the neighbour entry once the library, declared
    // after it, has been unloaded and has deleted the entry itself.
    struct NeighbourNoteGuard {
        bool noted = false;
        ~NeighbourNoteGuard() {
            if (noted) forget_neighbour_note();
        }
    };

    const GlobalOptions& g_;
    Reporter reporter_;
    DriverLog log_;
    std::string part_text_;
    std::uint32_t part_id_ = 0;
    const kv::DeviceRecord* part_device_ = nullptr;
    std::string stage_ = "connect";
    std::string learnt_mac_;  // the neighbour table's MAC for the target before connecting, when not permanent
    NeighbourNoteGuard neighbour_note_;
    // Declared last: unloaded first, while the reporter still exists.
    Target target_;
    DriverLibrary library_;
};

// A wrong argument of a command: reported before anything is sent.
int usage_problem(Session& session, const char* operation, const std::string& message);

}  // namespace kvflash
