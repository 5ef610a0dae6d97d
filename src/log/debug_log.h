// The debug log: an append-only trace whose characters pass through a fixed
// substitution. Off (mode 0) it costs one test per entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

enum LogKind { kLogPlain = 0, kLogSent = 1, kLogReceived = 2 };

// "debug> " text, terminator.
void log_line(const char* text);
// "debug> " and the formatted text (at most 199 characters); the formats end
// in "\n" themselves, so no terminator is written.
void log_format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// "tx> ", "rx> " or "debug> ", the bytes with non-printables escaped as "\%x",
// terminator.
void log_data(int kind, const void* data, std::size_t count);
// Every entry is handed to the system in one write before the call that
// makes it returns, so a host killed at any moment leaves every entry made.
// Held by each export that logs, for the whole call: the log file is then
// opened once, at the first entry, and closed when the outermost holder
// returns, with the same bytes in it as when every entry opens and closes it
// (which is what happens while nothing holds it). Holders nest.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;
};

// Stores the log file path (259 characters at most). A longer one is not
// cut to another file's name: no path is kept, every entry is lost, and the
// reason is returned (nullptr when the path was stored).
const char* set_log_path(const char* path);
// With the log on, why the last entry since the outermost LogHold began was
// lost (the file could not be opened, with the system's reason); nullptr
// when it was written or nothing was logged.
const char* log_refused();
// Closes the log file and forgets every holder: for a call that was
// abandoned without returning (a host that jumped out of its callback).
void log_release();

// The four banner lines written at each connect.
void log_connect_banner(std::uint32_t device_id);

// The name the banner gives a major.minor system version.
const char* windows_version_name(std::uint32_t major, std::uint32_t minor);

}  // namespace kv
