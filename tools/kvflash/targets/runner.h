// kvflash --targets FILE COMMAND ...: the command run on every board that a
// CSV file lists, one kvflash child process per board, at most --jobs at a
// time, with a progress line per board and a table of the results at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace kvflash {

struct TargetsOptions {
    std::string file;
    std::string jobs;
};

// Runs `command` (the subcommand's name) on every board; argv is the whole
// command line, from which the runner's own options are taken out and each
// board's target options put in. `per_board_outputs` are arguments that must
// differ from board to board (the output file of read); `takes_value` tells
// whether an option of kvflash itself takes its value in the next word.
// Returns the exit code.
int run_targets(int argc, char** argv, const GlobalOptions& g, const TargetsOptions& t, const std::string& command,
                const std::vector<std::string>& per_board_outputs,
                const std::function<bool(const std::string&)>& takes_value);

}  // namespace kvflash
