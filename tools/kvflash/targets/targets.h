// kvflash --targets FILE COMMAND ...: the command run on every board that a
// CSV file lists, one kvflash child process per board, at most --jobs at a
// time, with a progress line per board and a table of the results at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace kvflash {

// The targets file: a header with at least ip,mac,if,device, then one line
// per board. Columns of the user's own (serial, ...) are values for
// placeholders in the command.
struct TargetsTable {
    std::string path;
    std::vector<std::string> columns;
    struct Row {
        int line = 0;
        std::vector<std::string> values;  // one per column
    };
    std::vector<Row> rows;

    int column(std::string_view name) const;  // -1 when missing
    const std::string& value(const Row& row, std::string_view name) const;
};

// Reads and checks the file: header, the four columns, one value per column,
// each board's address, MAC, interface and device, no ip twice. False with
// "FILE:LINE: what is wrong".
bool read_targets_file(const std::string& path, TargetsTable& table, std::string& error);

// `{name}` replaced by the board's value of column `name`; `{{` and `}}` are
// literal braces; braces around anything but a name stay as they are.
// False with `error` for a name that is no column.
bool substitute_columns(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                        std::string& out, std::string& error);

// The name of the environment variable that carries a column's value to
// every board's kvflash, and from it to a generator: KVFLASH_COLUMN_serial.
std::string column_variable(std::string_view column);

// The command of a `--task gen:COMMAND` with each `{name}` made a reference
// to the column's environment variable, quoted as its place in the command
// needs ("${KVFLASH_COLUMN_name}" outside quotes, the reference alone inside
// double quotes, closed and reopened inside single quotes), so that the shell
// takes the board's value as one word of data and never reads it as syntax.
// Windows' cmd.exe has no such quoting: there the value itself is put in,
// in double quotes, and a value that holds what cmd.exe or a program's
// argument splitting would read (" % ! ^ & | < > ( ), a trailing backslash)
// is refused. False with `error`.
bool substitute_generator(std::string_view command, const TargetsTable& table, const TargetsTable::Row& row,
                          std::string& out, std::string& error);

struct TargetsOptions {
    std::string file;
    std::string jobs;
};

// Runs `command` (the subcommand's name) on every board; argv is the whole
// command line, from which the runner's own options are taken out and each
// board's target options put in. `per_board_outputs` are arguments that must
// differ from board to board (the output file of read). Returns the exit code.
int run_targets(int argc, char** argv, const GlobalOptions& g, const TargetsOptions& t, const std::string& command,
                const std::vector<std::string>& per_board_outputs);

}  // namespace kvflash
