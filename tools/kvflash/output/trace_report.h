// Traceability, as production lines keep it: --report FILE appends one JSON
// line per board and run, with the time, the board's address, its part
// identification, the image files and their SHA-256, the serial number and
// each step's result and time. A run of kvflash writes its own line; the
// runner of --targets writes one for a board whose run never wrote it (not
// started, or its process killed).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace kvflash {

// The time now as "2026-12-24T03:40:00Z".
std::string utc_time_now();

// Appends `line` and a line end to `path` in one write. False with `error`.
bool append_report_line(const std::string& path, const std::string& line, std::string& error);

// What a run records besides its steps: the command and the files it reads.
struct TraceStart {
    std::string report_path;
    std::string serial;
    std::string command;
    std::string image;               // FILE.hex of program or verify, or the file of erase --for
    std::vector<std::string> tasks;  // --task words, as given
};

// Starts the record of this run (checks that the report can be appended to);
// false with `error`. Without a report path nothing is recorded.
bool trace_begin(const GlobalOptions& g, const TraceStart& start, std::string& error);
// The digest of an input file (the image or a task's file, as named in the
// command) over the bytes kvflash read and handed on: it replaces the one
// taken at the start, so that a file replaced meanwhile is not reported.
void trace_input(const std::string& file, const std::string& sha256);
// A step's outcome, the JSON object that kvflash reports for it.
void trace_step(const std::string& json_object);
// Connected: the connect step; true when a record is kept, which then wants
// the part identification read for it (trace_part_id; none when unread).
bool trace_connected();
void trace_part_id(const std::optional<std::string>& part_id);
// Writes the line; returns the exit code (a report that cannot be written
// turns success into kExitFile).
int trace_end(int exit_code);

}  // namespace kvflash
