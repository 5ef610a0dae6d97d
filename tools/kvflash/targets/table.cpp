#include "targets/table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "input/arguments.h"
#include "system/neighbour.h"

namespace kvflash {

namespace {

bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

std::string trimmed(std::string_view s) {
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

// One CSV line: fields separated by commas, a field in double quotes may hold
// commas and doubled quotes. False with `error`.
bool split_csv(std::string_view line, std::vector<std::string>& fields, std::string& error, char separator = ',') {
    fields.clear();
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            ++at;
            for (;;) {
                if (at >= line.size()) {
                    error = "a quoted value has no closing quote";
                    return false;
                }
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        field += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += line[at++];
            }
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
            if (at < line.size() && line[at] != separator) {
                error = "text after a quoted value; put the whole value in quotes";
                return false;
            }
        } else {
            const std::size_t comma = line.find(separator, at);
            field = trimmed(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
            if (field.find('"') != std::string::npos) {
                error = "a quote inside an unquoted value; quote the whole value and double the quote (\"a\"\"b\")";
                return false;
            }
            at = comma == std::string_view::npos ? line.size() : comma;
        }
        fields.push_back(std::move(field));
        if (at >= line.size()) return true;
        ++at;  // the comma
    }
}

// A UTF-16 file (what Windows PowerShell 5 writes by default), by its byte
// order mark, as UTF-8. False when it is not UTF-16 with a mark.
bool from_utf16(const std::string& raw, std::string& text) {
    if (raw.size() < 2) return false;
    const bool little = raw[0] == '\xFF' && raw[1] == '\xFE';
    const bool big = raw[0] == '\xFE' && raw[1] == '\xFF';
    if (!little && !big) return false;
    text.clear();
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(raw[i]);
        const auto b = static_cast<unsigned char>(raw[i + 1]);
        return little ? (std::uint32_t{b} << 8 | a) : (std::uint32_t{a} << 8 | b);
    };
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
        std::uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// The first byte of `line` that does not belong to UTF-8, or npos.
std::size_t not_utf8(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > line.size()) return i;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) return i;
        }
        i += n;
    }
    return std::string_view::npos;
}

bool is_required(std::string_view name) {
    for (const char* r : kRequiredColumns) {
        if (name == r) return true;
    }
    return name == "serial";
}

// A parser's message names the option (--ip "x" ...); here it is a column.
std::string as_column(std::string message, const char* option) {
    const std::string prefix = std::string("--") + option + " ";
    if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, 2);
    return message;
}

std::string column_list(const TargetsTable& table) {
    std::string list;
    for (const std::string& c : table.columns) list += (list.empty() ? "" : ", ") + c;
    return list;
}

// The header line: the column names, those kvflash reads found whatever
// their case, and every required one there.
bool read_header(std::vector<std::string>& fields, const std::string& at, TargetsTable& table, bool& trailing_comma,
                 std::string& error) {
    if (fields.size() > 1 && fields.back().empty()) {
        // A spreadsheet's trailing separator: no column.
        fields.pop_back();
        trailing_comma = true;
    }
    for (std::string& name : fields) {
        // The columns kvflash reads are found whatever their case.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (is_required(lower)) name = lower;
    }
    for (const std::string& name : fields) {
        if (!is_name(name)) {
            error = at + "column name \"" + name +
                    "\" is not a name (letters, digits and _, not starting with a digit); the first line is "
                    "the header, e.g. ip,mac,if,device,serial";
            return false;
        }
        if (std::count(fields.begin(), fields.end(), name) > 1) {
            error = at + "the column " + name + " is named twice in the header";
            return false;
        }
    }
    table.columns = fields;
    for (const char* required : kRequiredColumns) {
        if (table.column(required) < 0) {
            error = at + "the header lacks the column " + required +
                    "; it needs ip,mac,if,device, then any columns of your own (such as serial)";
            return false;
        }
    }
    return true;
}

// A board's values: one per column, none with a line break or a control
// character, which could not be passed on as an argument.
bool check_values(const std::vector<std::string>& fields, const TargetsTable& table, const std::string& at,
                  const std::string& at_first, std::string& error) {
    if (fields.size() != table.columns.size()) {
        error = at + std::to_string(fields.size()) + " values for the " +
                std::to_string(table.columns.size()) + " columns " + column_list(table) +
                "; give one value per column (quote a value that holds a comma)";
        return false;
    }
    for (std::size_t c = 0; c < fields.size(); ++c) {
        for (const char ch : fields[c]) {
            const auto u = static_cast<unsigned char>(ch);
            if (u == '\n') {
                error = at_first + "the value of " + table.columns[c] +
                        " holds a line break (a quoted value that goes on to the next line), which cannot be "
                        "passed on as an argument; put the value on one line";
                return false;
            }
            if ((u < 0x20 && u != '\t') || u == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02X", u);
                error = at + "the value of " + table.columns[c] + " holds the control character " + code +
                        ", which cannot be passed on as an argument; remove it";
                return false;
            }
        }
    }
    return true;
}

// The lines on which each board was met: a board twice, or a MAC address or
// a serial number twice on one interface, names two boards that cannot both
// be the one meant.
struct SeenLines {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> board;  // (interface, ip) -> line
    std::map<std::pair<std::uint32_t, std::string>, int> mac;
    std::map<std::pair<std::uint32_t, std::string>, int> serial;
};

// A board's target values, each as its option would take it, and the board
// not one of an earlier line.
bool check_board(const TargetsTable::Row& row, const TargetsTable& table, const std::string& at, SeenLines& seen_lines,
                 std::string& error) {
    std::uint32_t ip = 0;
    std::uint8_t mac[6];
    std::uint32_t index = 0;
    std::uint32_t device = 0;
    if (!parse_ipv4(table.value(row, "ip"), ip, error)) {
        error = at + as_column(error, "ip");
        return false;
    }
    if (!parse_mac(table.value(row, "mac"), mac, error)) {
        error = at + as_column(error, "mac");
        return false;
    }
    if (!parse_interface(table.value(row, "if"), index, error)) {
        error = at + as_column(error, "if");
        return false;
    }
    if (!parse_device(table.value(row, "device"), device, error)) {
        error = at + as_column(error, "device");
        return false;
    }
    // A board is its interface and its address: boards at one factory
    // address behind different cards are different boards.
    const auto [seen, fresh] = seen_lines.board.emplace(std::make_pair(index, ip), row.line);
    if (!fresh) {
        error = at + "ip " + table.value(row, "ip") + " on interface " + table.value(row, "if") +
                " is the board of line " + std::to_string(seen->second) +
                " already; each board behind one interface needs an address of its own (the same address is "
                "fine behind another interface)";
        return false;
    }
    const std::string& interface = table.value(row, "if");
    // On a loopback interface (simulated targets, with the loopback's
    // all-zero address) the MAC is not used.
    const bool no_mac = std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0; });
    const auto [mac_seen, mac_fresh] =
        no_mac || interface_is_loopback(index) ? std::make_pair(seen_lines.mac.end(), true)
                                     : seen_lines.mac.emplace(std::make_pair(index, format_mac(mac)), row.line);
    if (!mac_fresh) {
        error = at + "mac " + table.value(row, "mac") + " on " + interface + " is the board of line " +
                std::to_string(mac_seen->second) + " already; two boards on one interface cannot share a MAC "
                "address (a line copied without its MAC changed?)";
        return false;
    }
    if (const std::string& serial = table.value(row, "serial"); !serial.empty()) {
        const auto [serial_seen, serial_fresh] = seen_lines.serial.emplace(std::make_pair(index, serial), row.line);
        if (!serial_fresh) {
            error = at + "serial " + serial + " is the board of line " +
                    std::to_string(serial_seen->second) + " already, on " + interface +
                    "; each board needs a serial number of its own";
            return false;
        }
    }
    return true;
}

}  // namespace

int TargetsTable::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == name) return static_cast<int>(i);
    }
    return -1;
}

const std::string& TargetsTable::value(const Row& row, std::string_view name) const {
    static const std::string none;
    const int i = column(name);
    return i < 0 ? none : row.values[static_cast<std::size_t>(i)];
}

bool read_targets_file(const std::string& path, TargetsTable& table, std::string& error) {
    table = TargetsTable{};
    table.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "--targets " + path + ": cannot read the file; give a CSV file with the header ip,mac,if,device";
        return false;
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string decoded;
    if (from_utf16(raw, decoded)) raw = std::move(decoded);  // UTF-16 with its byte order mark
    std::istringstream lines(raw);
    std::string line;
    int number = 0;
    SeenLines seen_lines;
    char separator = ',';
    bool header_trailing_comma = false;
    const auto at = [&](int n) { return path + ":" + std::to_string(n) + ": "; };
    while (std::getline(lines, line)) {
        ++number;
        const int first_line = number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // a spreadsheet's byte order mark
        const std::string bare = trimmed(line);
        if (bare.empty() || bare[0] == '#') continue;
        if (const std::size_t bad = not_utf8(line); bad != std::string::npos) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(line[bad]));
            error = at(number) + "the byte " + code + " is not UTF-8: the file is in another encoding (Latin-1 or "
                    "Windows-1252, as older spreadsheets save it?); save it as UTF-8 (CSV UTF-8) or UTF-16";
            return false;
        }
        if (table.columns.empty() && line.find(',') == std::string::npos && line.find(';') != std::string::npos) {
            separator = ';';  // Excel in locales whose decimal mark is a comma
        }
        std::vector<std::string> fields;
        // A quoted value may go on over the line's end.
        while (!split_csv(line, fields, error, separator)) {
            std::string next;
            if (error.find("no closing quote") == std::string::npos || !std::getline(lines, next)) {
                error = at(first_line) + error;
                return false;
            }
            ++number;
            if (!next.empty() && next.back() == '\r') next.pop_back();
            line += "\n" + next;
        }
        if (table.columns.empty()) {
            if (!read_header(fields, at(number), table, header_trailing_comma, error)) return false;
            continue;
        }
        if (header_trailing_comma && fields.size() == table.columns.size() + 1 && fields.back().empty()) {
            fields.pop_back();
        }
        if (!check_values(fields, table, at(number), at(first_line), error)) return false;
        TargetsTable::Row row;
        row.line = number;
        row.values = fields;
        for (const char* required : kRequiredColumns) {
            if (table.value(row, required).empty()) {
                error = at(number) + "no value for " + required;
                return false;
            }
        }
        if (!check_board(row, table, at(number), seen_lines, error)) return false;
        table.rows.push_back(std::move(row));
    }
    if (table.columns.empty()) {
        error = path + ": the file is empty; its first line is the header ip,mac,if,device (then columns such as serial)";
        return false;
    }
    if (table.rows.empty()) {
        error = path + ": no boards below the header; give one line per board, e.g. 192.168.0.100,00:1A:F1:01:02:03,eth0,LPC2378";
        return false;
    }
    return true;
}

namespace {

// The value of placeholder `name` on this board, or null with `error` (no
// such column, or no value on this line).
const std::string* placeholder_value(std::string_view name, const TargetsTable& table, const TargetsTable::Row& row,
                                     std::string& error) {
    const int c = table.column(name);
    if (c < 0) {
        error = "{" + std::string(name) + "} in the command is not a column of " + table.path +
                " (its columns: " + column_list(table) + "; write {{ and }} for literal braces)";
        return nullptr;
    }
    const std::string& value = row.values[static_cast<std::size_t>(c)];
    if (value.empty()) {
        error = table.path + ":" + std::to_string(row.line) + ": no value for " + std::string(name) +
                ", which the command uses as {" + std::string(name) + "}";
        return nullptr;
    }
    return &value;
}

// The placeholder that starts at text[i] ("{name}"), or empty.
std::string_view placeholder_at(std::string_view text, std::size_t i) {
    if (text[i] != '{') return {};
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view name = text.substr(i + 1, close - i - 1);
    return is_name(name) ? name : std::string_view();
}

}  // namespace

bool substitute_columns(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                        std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
            out += text[i];
            i += 2;
            continue;
        }
        const std::string_view name = placeholder_at(text, i);
        if (!name.empty()) {
            const std::string* value = placeholder_value(name, table, row, error);
            if (value == nullptr) return false;
            out += *value;
            i += name.size() + 2;
            continue;
        }
        out += text[i++];
    }
    return true;
}

std::string column_variable(std::string_view column) { return "KVFLASH_COLUMN_" + std::string(column); }

namespace {
#if defined(_WIN32)
// A gen: command for cmd.exe: each value in double quotes, checked for what
// cmd.exe or the generator's argument splitting would read in it.
bool substitute_for_cmd(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                        std::string& out, std::string& error) {
    const std::string where = table.path + ":" + std::to_string(row.line) + ": ";
    // cmd.exe: double quotes are its only quoting, and they stop neither %
    // nor ! expansion; the generator then splits its command line by the C
    // runtime's rules, where a backslash before a quote escapes it.
    bool quoted = false;
    bool escaped = false;  // after ^ outside quotes
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
            out += text[i];
            escaped = false;
            i += 2;
            continue;
        }
        const std::string_view name = placeholder_at(text, i);
        if (!name.empty()) {
            const std::string* value = placeholder_value(name, table, row, error);
            if (value == nullptr) return false;
            if (escaped) {
                error = "--task gen: {" + std::string(name) + "} follows a ^, which would take its quote; drop the ^";
                return false;
            }
            const std::size_t bad = value->find_first_of("\"%!^&|<>()");
            if (bad != std::string::npos || value->back() == '\\') {
                error = where + "the value \"" + *value + "\" of " + std::string(name) + " holds " +
                        (bad != std::string::npos ? std::string("the character ") + (*value)[bad]
                                                  : std::string("a trailing backslash")) +
                        ", which cmd.exe or the generator's argument splitting would read; on Windows a value in a "
                        "gen: command may not hold \" % ! ^ & | < > ( ) nor end with a backslash";
                return false;
            }
            out += quoted ? *value : "\"" + *value + "\"";
            i += name.size() + 2;
            continue;
        }
        const char c = text[i++];
        out += c;
        if (escaped) {
            escaped = false;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '^' && !quoted) {
            escaped = true;
        }
    }
    return true;
}
#else
// A gen: command for the POSIX shell: each value as a reference to its
// variable, quoted for its place.
bool substitute_for_shell(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                          std::string& out, std::string& error) {
    // The POSIX shell's quoting, as far as a placeholder's place needs it:
    // outside quotes, inside single or double quotes, after a backslash, and
    // inside $( ) or backquotes, where quoting starts afresh.
    enum class Quote { none, single, dbl };
    struct Frame {
        Quote quote;     // the quoting around the substitution
        bool backquote;  // `...` rather than $(...)
        int parens;      // open ( inside $(...)
    };
    Quote quote = Quote::none;
    bool escaped = false;
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
            out += text[i];
            escaped = false;
            i += 2;
            continue;
        }
        const std::string_view name = placeholder_at(text, i);
        if (!name.empty()) {
            if (placeholder_value(name, table, row, error) == nullptr) return false;
            if (escaped) {
                error = "--task gen: {" + std::string(name) + "} follows a backslash, which would take its quote; "
                        "drop the backslash";
                return false;
            }
            const std::string reference = "${" + column_variable(name) + "}";
            out += quote == Quote::dbl      ? reference
                   : quote == Quote::single ? "'\"" + reference + "\"'"
                                            : "\"" + reference + "\"";
            i += name.size() + 2;
            continue;
        }
        const char c = text[i++];
        out += c;
        if (escaped) {
            escaped = false;
            continue;
        }
        if (quote == Quote::single) {
            if (c == '\'') quote = Quote::none;
            continue;
        }
        if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quote = quote == Quote::dbl ? Quote::none : Quote::dbl;
        } else if (c == '\'' && quote == Quote::none) {
            quote = Quote::single;
        } else if (c == '`') {
            if (quote == Quote::none && !frames.empty() && frames.back().backquote) {
                quote = frames.back().quote;
                frames.pop_back();
            } else {
                frames.push_back({quote, true, 0});
                quote = Quote::none;
            }
        } else if (c == '$' && i < text.size() && text[i] == '(') {
            out += text[i++];
            frames.push_back({quote, false, 0});
            quote = Quote::none;
        } else if (quote == Quote::none && !frames.empty() && !frames.back().backquote) {
            if (c == '(') ++frames.back().parens;
            if (c == ')' && frames.back().parens-- == 0) {
                quote = frames.back().quote;
                frames.pop_back();
            }
        }
    }
    return true;
}
#endif
}  // namespace

bool substitute_generator(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                          std::string& out, std::string& error) {
    out.clear();
#if defined(_WIN32)
    return substitute_for_cmd(text, table, row, out, error);
#else
    return substitute_for_shell(text, table, row, out, error);
#endif
}

// The driver cuts a JIT module's parameters at every space: a value with a
// space in it would reach the module as two parameters.
bool check_jit_args_values(std::string_view text, const TargetsTable& table, const TargetsTable::Row& row,
                           std::string& error) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{{") == 0) {
            ++i;
            continue;
        }
        const std::string_view name = placeholder_at(text, i);
        if (name.empty()) continue;
        const std::string* value = placeholder_value(name, table, row, error);
        if (value == nullptr) return false;
        if (value->find(' ') != std::string::npos) {
            error = table.path + ":" + std::to_string(row.line) + ": the value \"" + *value + "\" of " +
                    std::string(name) + " holds a space, and the JIT module's parameters are cut at spaces, so it "
                    "would reach the module as several; give values without spaces to --jit-args";
            return false;
        }
    }
    return true;
}

}  // namespace kvflash
