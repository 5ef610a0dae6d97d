// The targets file of kvflash --targets: one board per line of a CSV file,
// the values of its columns put into each board's command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvflash {

// The targets file: a header with at least ip,mac,if,device, then one line
// per board. Columns of the user's own (serial, ...) are values for
// placeholders in the command.
// The columns every targets file has, the board's target options.
inline constexpr const char* kRequiredColumns[] = {"ip", "mac", "if", "device"};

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
// each board's address, MAC, interface and device, no ip twice on one interface. False with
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

// The values that `{name}` brings into a --jit-args value hold no space: the
// driver cuts a JIT module's parameters at every space. False with `error`
// naming the file line.
bool check_jit_args_values(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                           std::string& error);

}  // namespace kvflash
