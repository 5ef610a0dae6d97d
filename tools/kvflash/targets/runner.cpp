#include "targets/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "board/session.h"
#include "commands/commands.h"
#include "input/arguments.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/report.h"
#include "output/trace_report.h"
#include "system/child_process.h"
#include "system/os.h"
#include "system/signals.h"
#include "targets/table.h"

namespace kvflash {

namespace {

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

struct Step {
    std::string operation;
    bool ok = false;
    double seconds = 0;
    std::int64_t bytes = -1;
    bool cancelled = false;  // status -20
};

struct Board {
    const TargetsTable::Row* row = nullptr;
    std::string ip;
    std::string interface_text;  // the if column: the card the board is behind
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> environment;  // every column's value
    std::string log;
    std::unique_ptr<ChildProcess> child;
    enum State { kWaiting, kRunning, kDone, kNotStarted } state = kWaiting;
    std::chrono::steady_clock::time_point started;
    double seconds = 0;
    std::string activity = "waiting";  // what it does now, for the progress line
    int percent = -1;
    std::vector<Step> steps;
    std::string failure;     // the reason, from the failing step's object
    std::string failed_step;  // the failing step's own object, as the child wrote it
    std::string last_error;  // the child's last "kvflash: ..." line
    int exit_code = 0;
    std::int64_t bytes = 0;
    bool changed = true;

    bool ok() const { return state == kDone && exit_code == 0; }
};

// The runner's own options (taken out of the children's command lines) and
// the target options that come from the file instead.
struct ArgumentPlan {
    std::vector<std::string> kept;
    std::string error;
};

ArgumentPlan plan_arguments(int argc, char** argv, const std::function<bool(const std::string&)>& takes_value) {
    ArgumentPlan plan;
    // The runner's own options, and those it gives each board itself.
    const std::set<std::string> runner_options = {"--targets", "--jobs", "--log", "--json", "-q", "--quiet",
                                                  "--progress-lines"};
    const std::set<std::string> from_file = {"--ip", "--mac", "--if", "--device", "--serial"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string name = a.substr(0, a.find('='));
        if (from_file.count(name) != 0) {
            plan.error = name + " comes from the targets file with --targets (its column " +
                         (name == "--serial" ? std::string("serial") : name.substr(2)) + "); drop it from the command";
            return plan;
        }
        if (runner_options.count(name) != 0 && takes_value(name)) {
            if (a == name) ++i;  // its value is the next word
            continue;
        }
        if (runner_options.count(a) != 0) continue;
        plan.kept.push_back(a);
    }
    return plan;
}

// A `--task bytes:ADDRESS:HEX` after substitution is checked here, where the
// file line can still be named, rather than in a child on one board.
bool check_substituted_task(const std::string& task, std::string& error) {
    if (!task.starts_with("bytes:")) return true;
    const std::string rest = task.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return true;  // the child names the form
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    if (!parse_number(rest.substr(0, colon), address, "--task " + task + ": ADDRESS", error)) return false;
    if (!parse_byte_string(rest.substr(colon + 1), bytes, error)) {
        error = "--task " + task + ": " + error;
        return false;
    }
    return true;
}

class Display {
public:
    Display(std::vector<Board>& boards, bool quiet)
        : boards_(boards), quiet_(quiet), terminal_(stderr_is_terminal()) {}

    void step(Board& b, const Step& s, const std::string& reason) {
        if (quiet_ || terminal_) return;
        std::string line = b.label + ": " + s.operation + (s.ok ? " ok" : s.cancelled ? " cancelled" : " FAILED");
        if (s.bytes >= 0 && s.ok) line += ", " + std::to_string(s.bytes) + " bytes";
        line += " (" + seconds_text(s.seconds) + ")";
        if (!s.ok && !reason.empty()) line += ": " + reason;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    void ended(Board& b) {
        if (quiet_ || terminal_) return;
        std::fprintf(stderr, "%s: %s\n", b.label.c_str(), outcome(b).c_str());
        std::fflush(stderr);
    }

    // On a terminal: one line per board, redrawn in place.
    void draw(bool force) {
        if (quiet_ || !terminal_) return;
        const auto now = std::chrono::steady_clock::now();
        bool changed = force;
        for (const Board& b : boards_) changed = changed || b.changed || b.state == Board::kRunning;
        if (!changed || (!force && drawn_ && now - last_ < std::chrono::milliseconds(100))) return;
        last_ = now;
        const int columns = std::max(terminal_columns() - 1, 20);
        std::string screen;
        if (drawn_) screen += "\x1b[" + std::to_string(boards_.size()) + "A";
        for (Board& b : boards_) {
            std::string line = b.label;
            line.resize(std::max<std::size_t>(line.size() + 2, width_), ' ');
            if (b.state == Board::kRunning) {
                line += b.activity;
                if (b.percent >= 0) line += " " + std::to_string(b.percent) + "%";
                line += "  " + seconds_text(since(b.started));
            } else if (b.state == Board::kWaiting) {
                line += "waiting";
            } else {
                line += outcome(b);
            }
            if (static_cast<int>(line.size()) > columns) line.resize(static_cast<std::size_t>(columns));
            screen += "\r\x1b[2K" + line + "\n";
            b.changed = false;
        }
        std::fputs(screen.c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
    }

    void set_width(std::size_t w) { width_ = w; }

    static std::string outcome(const Board& b) {
        if (b.state == Board::kNotStarted) return "not started (cancelled)";
        if (b.ok()) {
            std::string s = "ok in " + seconds_text(b.seconds);
            if (b.bytes > 0) s += ", " + std::to_string(b.bytes) + " bytes";
            return s;
        }
        return (is_cancelled_exit_code(b.exit_code) ? "cancelled" : "FAILED") + std::string(" (exit ") +
               std::to_string(b.exit_code) + ")" + (b.failure.empty() ? "" : ": " + b.failure);
    }

private:
    std::vector<Board>& boards_;
    bool quiet_;
    bool terminal_;
    bool drawn_ = false;
    std::size_t width_ = 16;
    std::chrono::steady_clock::time_point last_;
};

// What the child's JSON object for a step says.
void take_step(Board& b, const std::string& line, const std::string& command, Display& display) {
    JsonFields f;
    if (!f.parse(line) || !f.has("operation")) return;
    Step s;
    s.operation = f.text("operation");
    s.ok = f.flag("ok");
    s.bytes = f.has("bytes") ? static_cast<std::int64_t>(f.number("bytes")) : -1;
    s.cancelled = f.number("status") == -20;
    const double now = since(b.started);
    double before = 0;
    for (const Step& earlier : b.steps) before += earlier.seconds;
    s.seconds = std::max(0.0, now - before);
    std::string reason;
    if (!s.ok) {
        // The cause as the run names it ("the bootloader refused ... with 19
        // CODE_READ_PROTECTION_ENABLED"), the driver's text and status after.
        if (f.has("error") && f.has("status")) {
            reason = s.operation + ": " + f.text("error") + "; the driver says: " + f.text("text") + " (status " +
                     std::to_string(static_cast<int>(f.number("status"))) + ")";
        } else if (f.has("status")) {
            reason = s.operation + ": " + f.text("text") + " (status " + std::to_string(static_cast<int>(f.number("status"))) + ")";
        } else {
            reason = s.operation + ": " + f.text("error");
        }
        if (b.failure.empty()) {
            b.failure = reason;
            b.failed_step = line;
        }
    }
    if (s.ok && f.has("blank") && !f.flag("blank") && b.failure.empty()) {
        b.failure = "blank-check: sector " + std::to_string(static_cast<int>(f.number("sector"))) + " is not blank";
    }
    // A step that failed or was cancelled halfway gives the bytes it did.
    if (s.operation == command && s.bytes >= 0) b.bytes = s.bytes;
    b.steps.push_back(s);
    b.activity = s.operation + (s.ok ? " done" : " failed");
    b.percent = -1;
    b.changed = true;
    display.step(b, s, reason);
}

// A child's progress line: "programming: 40%  ..." (or without percent).
void take_progress(Board& b, const std::string& line) {
    if (line.starts_with("kvflash: ")) {
        b.last_error = line.substr(9);
        return;
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 || line.starts_with(" ")) return;
    b.activity = line.substr(0, colon);
    const std::string rest = line.substr(colon + 2);
    const auto pct = rest.find('%');
    b.percent = pct != std::string::npos && pct <= 4 ? std::atoi(rest.c_str()) : -1;
    b.changed = true;
}

std::string board_json(const TargetsTable& table, const Board& b) {
    JsonObject fields;
    for (std::size_t i = 0; i < table.columns.size(); ++i) fields.text(table.columns[i], b.row->values[i]);
    std::vector<JsonObject> steps;
    for (const Step& step : b.steps) {
        JsonObject s;
        s.text("operation", step.operation).flag("ok", step.ok).number("seconds", step.seconds);
        if (step.bytes >= 0) s.integer("bytes", step.bytes);
        steps.push_back(std::move(s));
    }
    const char* result = b.state == Board::kNotStarted ? "not started"
                         : b.ok()                      ? "ok"
                         : is_cancelled_exit_code(b.exit_code) ? "cancelled"
                                                         : "failed";
    JsonObject o;
    o.text("board", b.ip).text("if", b.interface_text).object("fields", fields).flag("ok", b.ok()).text("result", result);
    o.integer("exit_code", b.exit_code).number("seconds", b.seconds).integer("bytes", b.bytes);
    if (!b.ok()) o.text("reason", b.failure);
    // Every field of the failure that a run on this board alone gives.
    JsonFields failed;
    if (!b.ok() && failed.parse(b.failed_step)) {
        o.text("cause", failed.text("cause", cause_of_exit(b.exit_code)));
        for (const char* key : {"error", "text", "command", "detail", "return_code_name", "address", "expected", "found"}) {
            if (failed.has(key)) o.text(key, failed.text(key));
        }
        for (const char* key : {"status", "return_code"}) {
            if (failed.has(key)) o.integer(key, static_cast<std::int64_t>(failed.number(key)));
        }
        o.texts("hints", failed.texts("hints"));
    } else if (!b.ok()) {
        o.text("cause", cause_of_exit(b.exit_code)).texts("hints", {});
    }
    o.objects("steps", steps);
    if (!b.log.empty()) o.text("log", b.log);
    return o.str();
}

void print_table(const TargetsTable& table, const std::vector<Board>& boards) {
    const bool serials = table.column("serial") >= 0;
    std::size_t w_board = 5;
    std::size_t w_if = 2;
    std::size_t w_serial = 6;
    for (const Board& b : boards) {
        w_board = std::max(w_board, b.ip.size());
        w_if = std::max(w_if, b.interface_text.size());
        if (serials) w_serial = std::max(w_serial, table.value(*b.row, "serial").size());
    }
    const auto pad = [](std::string s, std::size_t w) {
        s.resize(std::max(s.size(), w), ' ');
        return s;
    };
    std::string head = pad("board", w_board) + "  " + pad("if", w_if) + "  ";
    if (serials) head += pad("serial", w_serial) + "  ";
    head += pad("result", 11) + "  " + pad("time", 9) + "  " + pad("bytes", 8) + "  reason";
    std::printf("%s\n", head.c_str());
    int good = 0;
    for (const Board& b : boards) {
        std::string line = pad(b.ip, w_board) + "  " + pad(b.interface_text, w_if) + "  ";
        if (serials) line += pad(table.value(*b.row, "serial"), w_serial) + "  ";
        const std::string result = b.state == Board::kNotStarted ? "not started"
                                   : b.ok()                      ? "ok"
                                   : is_cancelled_exit_code(b.exit_code) ? "cancelled"
                                                                   : "failed (" + std::to_string(b.exit_code) + ")";
        line += pad(result, 11) + "  " + pad(b.state == Board::kNotStarted ? "-" : seconds_text(b.seconds), 9) + "  " +
                pad(std::to_string(b.bytes), 8);
        if (!b.ok()) line += "  " + b.failure;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
        if (b.ok()) ++good;
    }
    std::printf("%d of %zu boards succeeded\n", good, boards.size());
    // What to do about each failure, as a run on that board alone says it.
    for (const Board& b : boards) {
        JsonFields failed;
        if (b.ok() || !failed.parse(b.failed_step)) continue;
        for (const std::string& hint : failed.texts("hints")) std::printf("  - %s: %s\n", b.label.c_str(), hint.c_str());
    }
    std::fflush(stdout);
}

#if defined(_WIN32)
// On Windows the drivers of the boards behind one card all bind that card's
// address and port 41825, and Windows hands each datagram that arrives there
// to one of those sockets, not to the one that talks to its sender: a
// board's answers may reach another board's driver and be dropped there.
void warn_boards_sharing_a_card(const Reporter& reporter, const TargetsTable& table, std::uint32_t jobs) {
    if (jobs < 2) return;
    std::map<std::uint32_t, std::pair<std::string, int>> per_card;  // index -> (as written, boards)
    for (const TargetsTable::Row& row : table.rows) {
        std::uint32_t index = 0;
        std::string error;
        if (!parse_interface(table.value(row, "if"), index, error)) continue;
        auto& [text, count] = per_card[index];
        text = table.value(row, "if");
        ++count;
    }
    for (const auto& [index, card] : per_card) {
        if (card.second < 2) continue;
        reporter.warn("kvflash: warning: " + std::to_string(card.second) + " boards behind interface " + card.first +
                      " may run at once; on Windows their drivers share the card's address and port 41825, and Windows "
                      "may hand one board's answers to another board's driver, which drops them: expect retries, "
                      "and boards given up as not answering. --jobs 1 runs them one after another; a card per "
                      "board gives each driver an address of its own");
    }
}
#endif

// A line in the report for a board whose own run wrote none.
void report_unwritten(const std::string& path, const TargetsTable& table, const Board& b, const std::string& command) {
    JsonObject board;
    board.text("ip", b.ip).text("mac", table.value(*b.row, "mac")).text("if", table.value(*b.row, "if"));
    board.text("device", table.value(*b.row, "device"));
    JsonObject o;
    o.text("time", utc_time_now()).object("board", board).null("part_id");
    o.text("serial", table.value(*b.row, "serial")).text("command", command).objects("steps", {});
    o.flag("ok", false).integer("exit_code", b.exit_code);
    o.text("result", b.state == Board::kNotStarted ? "not started" : "failed");
    o.text("reason", b.failure).number("seconds", b.seconds);
    std::string error;
    if (!append_report_line(path, o.str(), error)) std::fprintf(stderr, "kvflash: %s\n", error.c_str());
}

// What a run over the boards works from, checked before any board's line is
// made: the file, --jobs, the arguments kept for the boards, --report.
struct TargetsRun {
    TargetsTable table;
    std::uint32_t jobs = 0;
    ArgumentPlan plan;
    std::string report_path;
};

// Reads the targets file and checks the run's own options (--jobs, the
// outputs, --report, the --log folder): 0, or the exit code of the refusal.
int check_run(int argc, char** argv, const GlobalOptions& g, const TargetsOptions& t,
              const std::vector<std::string>& per_board_outputs,
              const std::function<bool(const std::string&)>& takes_value, Reporter& reporter, TargetsRun& run) {
    const auto refuse = [&](const std::string& message) { return reporter.problem("targets", kExitUsage, message); };
    std::string error;
    if (!read_targets_file(t.file, run.table, error)) return refuse(error);
    run.jobs = static_cast<std::uint32_t>(run.table.rows.size());
    if (!t.jobs.empty() && !parse_bounded(t.jobs, 1, 1024, run.jobs, "--jobs", error)) return refuse(error);
    run.plan = plan_arguments(argc, argv, takes_value);
    if (!run.plan.error.empty()) return refuse(run.plan.error);
    for (const std::string& output : per_board_outputs) {
        if (output == "-") {
            return refuse("read with --targets writes one file per board, not a dump on stdout: give OUTPUT with a "
                          "column in it, e.g. read 0x2000 +256 dump-{ip}.hex");
        }
    }
    for (std::size_t i = 0; i < run.plan.kept.size(); ++i) {
        if (run.plan.kept[i] == "--report" && i + 1 < run.plan.kept.size()) run.report_path = run.plan.kept[i + 1];
        if (run.plan.kept[i].starts_with("--report=")) run.report_path = run.plan.kept[i].substr(9);
    }
    if (!run.report_path.empty()) {
        std::FILE* f = std::fopen(run.report_path.c_str(), "ab");
        if (f == nullptr) {
            return reporter.problem("targets", kExitFile, "--report " + run.report_path + ": cannot append to the file",
                                    {"check that the folder exists and that you may write there"});
        }
        std::fclose(f);
    }
    if (!g.log.empty()) {
        std::error_code ec;
        const std::filesystem::path log_path(g.log);
        if (!std::filesystem::is_directory(log_path, ec) &&
            (std::filesystem::exists(log_path, ec) || log_path.has_extension())) {
            return reporter.problem("targets", kExitUsage,
                                    "--log " + g.log + ": with --targets, --log names a folder that gets one debug "
                                    "log per board (FOLDER/<ip>.log); " + g.log +
                                    (std::filesystem::exists(log_path, ec) ? " is a file"
                                                                           : " looks like a file's name") +
                                    ", so nothing was made",
                                    {"give a folder, e.g. --log logs (it is made when it does not exist)"});
        }
        std::filesystem::create_directories(g.log, ec);
        if (!std::filesystem::is_directory(g.log, ec)) {
            return reporter.problem("targets", kExitFile,
                                    "--log " + g.log + ": with --targets this is a folder, one log per board, and it "
                                    "cannot be made",
                                    {"give a folder that you may write in"});
        }
    }
    return 0;
}

// Every board's command line, made and checked before any board starts: 0,
// or the exit code of the refusal.
int make_board_lines(const GlobalOptions& g, const TargetsRun& run, const std::vector<std::string>& per_board_outputs,
                     Reporter& reporter, std::vector<Board>& boards) {
    const auto refuse = [&](const std::string& message) { return reporter.problem("targets", kExitUsage, message); };
    boards.resize(run.table.rows.size());
    std::string error;
    const std::string self = own_program_path();
    // An address that several rows share (one board per card, each at its
    // factory address) names its boards with their interface too.
    std::map<std::uint32_t, int> rows_at;
    for (const TargetsTable::Row& row : run.table.rows) {
        std::uint32_t ip = 0;
        if (parse_ipv4(run.table.value(row, "ip"), ip, error)) ++rows_at[ip];
    }
    error.clear();
    std::map<std::string, int> output_line;
    for (std::size_t i = 0; i < run.table.rows.size(); ++i) {
        Board& b = boards[i];
        const TargetsTable::Row& row = run.table.rows[i];
        b.row = &row;
        b.ip = run.table.value(row, "ip");
        b.interface_text = run.table.value(row, "if");
        std::uint32_t ip = 0;
        const bool shared = parse_ipv4(b.ip, ip, error) && rows_at[ip] > 1;
        const std::string name = shared ? b.ip + " on " + b.interface_text : b.ip;
        const std::string& serial = run.table.value(row, "serial");
        b.label = serial.empty() ? name : name + " (" + serial + ")";
        b.argv = {self, "--json"};
        if (!g.quiet) b.argv.push_back("--progress-lines");
        for (const char* c : kRequiredColumns) {
            b.argv.push_back(std::string("--") + c);
            b.argv.push_back(run.table.value(row, c));
        }
        if (!serial.empty()) b.argv.insert(b.argv.end(), {"--serial", serial});
        for (std::size_t c = 0; c < run.table.columns.size(); ++c) {
            b.environment.emplace_back(column_variable(run.table.columns[c]), row.values[c]);
        }
        if (!g.log.empty()) {
            b.log = (std::filesystem::path(g.log) / (shared ? b.ip + "-" + b.interface_text + ".log" : b.ip + ".log")).string();
            b.argv.insert(b.argv.end(), {"--log", b.log});
        }
        for (std::size_t k = 0; k < run.plan.kept.size(); ++k) {
            const std::string& raw = run.plan.kept[k];
            const bool task_value = k > 0 && run.plan.kept[k - 1] == "--task";
            const std::size_t task_at = task_value ? 0 : raw.starts_with("--task=") ? 7 : std::string::npos;
            std::string word;
            if (task_at != std::string::npos && raw.compare(task_at, 4, "gen:") == 0) {
                // A generator's command goes to a shell: the values go as
                // environment variables that it refers to, never as its text.
                std::string generator;
                if (!substitute_generator(std::string_view(raw).substr(task_at + 4), run.table, row, generator, error)) {
                    return refuse(error);
                }
                word = raw.substr(0, task_at + 4) + generator;
            } else if (!substitute_columns(raw, run.table, row, word, error)) {
                return refuse(error);
            }
            const bool jit_args_value = k > 0 && run.plan.kept[k - 1] == "--jit-args";
            if ((jit_args_value || raw.starts_with("--jit-args=")) && !check_jit_args_values(raw, run.table, row, error)) {
                return refuse(error);
            }
            const std::string task = task_at == std::string::npos ? std::string() : word.substr(task_at);
            if (!task.empty() && !check_substituted_task(task, error)) {
                return refuse(run.table.path + ":" + std::to_string(row.line) + ": " + error);
            }
            b.argv.push_back(word);
        }
        for (const std::string& output : per_board_outputs) {
            std::string mine;
            if (!substitute_columns(output, run.table, row, mine, error)) return refuse(error);
            const auto [seen, fresh] = output_line.emplace(mine, row.line);
            if (!fresh) {
                return refuse(run.table.path + ":" + std::to_string(row.line) + ": the board of line " +
                              std::to_string(seen->second) + " writes " + mine +
                              " too; put a column in OUTPUT so that each board has its own file, e.g. dump-{ip}.hex");
            }
        }
    }
    return 0;
}

// The boards run, at most --jobs at a time, until each has ended; a signal
// is passed on to the running ones and cancels those not started. Returns
// whether a signal came.
bool run_boards(std::vector<Board>& boards, const TargetsRun& run, const std::string& command, Display& display) {
    bool cancelling = false;
    std::string error;
    std::size_t next = 0;
    for (;;) {
        if (interrupted() && !cancelling) {
            cancelling = true;
            for (Board& b : boards) {
                if (b.state == Board::kRunning) b.child->interrupt(interrupt_signal());
                if (b.state == Board::kWaiting) {
                    b.state = Board::kNotStarted;
                    b.exit_code = cancelled_exit_code();
                    b.failure = "cancelled with " + interrupt_cause() + " before it started";
                    b.changed = true;
                }
            }
        }
        std::size_t running = 0;
        for (const Board& b : boards) running += b.state == Board::kRunning ? 1 : 0;
        while (!cancelling && next < boards.size() && running < run.jobs) {
            Board& b = boards[next++];
            b.child = std::make_unique<ChildProcess>();
            b.started = std::chrono::steady_clock::now();
            b.changed = true;
            if (!b.child->start(b.argv, b.environment, error)) {
                b.state = Board::kDone;
                b.exit_code = kExitRefused;
                b.failure = error;
                display.ended(b);
                continue;
            }
            b.state = Board::kRunning;
            b.activity = "connecting";
            ++running;
        }
        if (running == 0 && (cancelling || next >= boards.size())) break;

        std::vector<ChildProcess*> live;
        for (Board& b : boards) {
            if (b.state == Board::kRunning) live.push_back(b.child.get());
        }
        ChildProcess::serve(live, 100);
        for (Board& b : boards) {
            if (b.state != Board::kRunning) continue;
            for (const std::string& line : b.child->take_out_lines()) take_step(b, line, command, display);
            for (const std::string& line : b.child->take_err_lines()) take_progress(b, line);
            if (b.child->running()) continue;
            b.state = Board::kDone;
            b.seconds = since(b.started);
            // A child that the signal reached before it could take it as a
            // cancel ended by it: cancelled all the same.
            b.exit_code = b.child->exited_normally() ? b.child->exit_code()
                          : cancelling               ? cancelled_exit_code()
                                                     : kExitRefused;
            if (b.failure.empty() && b.exit_code != 0) {
                b.failure = !b.child->exited_normally() ? "kvflash " + b.child->end_text()
                            : !b.last_error.empty()     ? b.last_error
                                                        : "kvflash ended with " + b.child->end_text();
            }
            b.changed = true;
            display.ended(b);
            if (!run.report_path.empty() && !b.child->exited_normally()) report_unwritten(run.report_path, run.table, b, command);
        }
        display.draw(false);
    }
    return cancelling;
}

// The run's exit code, after its JSON lines or its table.
int finish_run(const GlobalOptions& g, const TargetsTable& table, const std::vector<Board>& boards,
               const std::string& command, bool cancelling, std::chrono::steady_clock::time_point begun) {
    // 0 only when every board succeeded; the failures' own code when they
    // agree, else 1.
    int code = 0;
    for (const Board& b : boards) {
        if (b.ok()) continue;
        if (code == 0) code = b.exit_code;
        else if (code != b.exit_code) code = 1;
    }
    if (cancelling) code = cancelled_exit_code();
    if (g.json) {
        // JSON Lines: one object per board, then the run's.
        for (const Board& b : boards) std::printf("%s\n", board_json(table, b).c_str());
        int counts[4] = {};  // ok, failed, cancelled, not started
        for (const Board& b : boards) {
            ++counts[b.state == Board::kNotStarted ? 3 : b.ok() ? 0 : is_cancelled_exit_code(b.exit_code) ? 2 : 1];
        }
        JsonObject run;
        run.text("operation", "targets").flag("ok", code == 0).integer("exit_code", code);
        if (code != 0) run.text("cause", cause_of_exit(code == 1 ? -1 : code));
        run.text("command", command).text("file", table.path).integer("boards", static_cast<std::int64_t>(boards.size()));
        run.integer("succeeded", counts[0]).integer("failed", counts[1]).integer("cancelled", counts[2]);
        run.integer("not_started", counts[3]).number("seconds", since(begun));
        std::printf("%s\n", run.str().c_str());
        std::fflush(stdout);
    } else {
        print_table(table, boards);
    }
    return code;
}

}  // namespace

int run_targets(int argc, char** argv, const GlobalOptions& g, const TargetsOptions& t, const std::string& command,
                const std::vector<std::string>& per_board_outputs,
                const std::function<bool(const std::string&)>& takes_value) {
    Reporter reporter(g.json, hint_context(g));
    const CommandDeclaration* declared = find_declaration(command);
    if (declared == nullptr || !declared->runs_on_targets) {
        return reporter.problem("targets", kExitUsage, "--targets runs a device command on every board: " +
                                                           targets_commands_text() + ", not " + command);
    }
    TargetsRun run;
    if (int rc = check_run(argc, argv, g, t, per_board_outputs, takes_value, reporter, run)) return rc;
    std::vector<Board> boards;
    if (int rc = make_board_lines(g, run, per_board_outputs, reporter, boards)) return rc;

    Display display(boards, g.quiet || g.json);
    std::size_t width = 0;
    for (const Board& b : boards) width = std::max(width, b.label.size());
    display.set_width(width + 2);
    reporter.info("running " + command + " on " + plural(boards.size(), "board", "boards") + " from " + run.table.path +
                  ", " + std::to_string(run.jobs) + " at a time");
#if defined(_WIN32)
    warn_boards_sharing_a_card(reporter, run.table, run.jobs);
#endif
    const auto begun = std::chrono::steady_clock::now();
    const bool cancelling = run_boards(boards, run, command, display);
    display.draw(true);
    if (!run.report_path.empty()) {
        for (const Board& b : boards) {
            if (b.state == Board::kNotStarted) report_unwritten(run.report_path, run.table, b, command);
        }
    }
    const int code = finish_run(g, run.table, boards, command, cancelling, begun);
    reporter.info("all boards done in " + seconds_text(since(begun)));
    return code;
}

}  // namespace kvflash
