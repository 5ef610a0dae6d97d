// kvflash: a command-line host for the KestrovanARMEthernet driver. It loads
// the driver library at run time as any host application does and runs one
// operation, or a natural sequence of them, on the target named by the
// target options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "common/ipv4.h"
#include "core/version.h"
#include "input/arguments.h"
#include "input/same_file.h"
#include "input/settings_input.h"
#include "output/report.h"
#include "output/trace_report.h"
#include "system/signals.h"
#include "targets/runner.h"

namespace {

// Edit distance, for the suggestion after a mistyped command.
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// A failure of the command line itself: a line on stderr, and in JSON mode
// a JSON object on stdout like every other failure.
CLI::App* find_command(CLI::App& app, const std::string& name) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

int usage_error(bool json, const std::string& operation, const std::string& message) {
    kvflash::Reporter reporter(json, false, {});
    return reporter.problem(operation, kvflash::kExitUsage, message, {"kvflash help [COMMAND] shows what is right"});
}

// What went to standard output must have reached it: a write error (a full
// disk, a pipe whose reader has gone) fails a run that would have succeeded.
int output_checked(int code) {
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int cause = errno;
    if ((flushed && !std::ferror(stdout) && std::cout.good()) || code != kvflash::kExitOk) return code;
    std::fprintf(stderr, "kvflash: cannot write standard output%s%s\n", cause != 0 ? ": " : "",
                 cause != 0 ? std::strerror(cause) : "");
    return kvflash::kExitFile;
}

int run(int argc, char** argv);

// Help on stdout: the text, or with --json one object that holds it, so that
// a script reading JSON lines never meets plain text.
int show_help(bool json, const std::string& command, const std::string& text) {
    if (json) {
        kvflash::JsonObject object;
        object.text("operation", "help").flag("ok", true).text("command", command).text("help", text);
        std::printf("%s\n", object.str().c_str());
    } else {
        std::fputs(text.c_str(), stdout);
    }
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return kvflash::kExitOk;
    std::fprintf(stderr, "kvflash: cannot write the help to standard output\n");
    return kvflash::kExitFile;
}

// Options not typed take the value of their KVFLASH_* variable, remembered as
// the variable's, so that a wrong value is reported under its name.
void take_environment(CLI::App& app, kvflash::GlobalOptions& g) {
    const std::pair<const char*, std::string*> values[] = {{"--ip", &g.ip},         {"--mac", &g.mac},
                                                           {"--if", &g.interface_text}, {"--device", &g.device},
                                                           {"--delay", &g.delay},   {"--library", &g.library}};
    for (const auto& [option, value] : values) {
        if (app.get_option(option)->count() != 0) continue;
        for (const kvflash::EnvironmentOption& e : kvflash::kEnvironmentOptions) {
            if (std::strcmp(e.option, option) != 0) continue;
            const char* text = std::getenv(e.variable);
            if (text == nullptr || *text == '\0') continue;
            *value = text;
            g.from_environment.push_back(option);
        }
    }
}

// An output (--log, --report, read's OUTPUT, log-decode's --output) that is
// an input or another output, refused before anything is written.
std::string outputs_clash(const kvflash::GlobalOptions& g, const kvflash::Command& command,
                          const std::string& targets_file) {
    using kvflash::NamedFile;
    std::vector<NamedFile> inputs = command.inputs();
    inputs.push_back({"--targets", targets_file});
    std::string log = g.log;
    std::uint32_t ip = 0;
    std::string ignored;
    std::error_code ec;
    if (!log.empty() && std::filesystem::is_directory(log, ec)) {
        log = kvflash::parse_ipv4(g.ip, ip, ignored) ? (std::filesystem::path(log) / (kvtools::format_ipv4(ip) + ".log")).string() : "";
    }
    std::vector<NamedFile> outputs{{"--log", log}, {"--report", g.report}};
    for (NamedFile& file : command.outputs()) outputs.push_back(std::move(file));
    return kvflash::output_clash(inputs, outputs);
}

// Whether an option of kvflash itself ("--ip") takes its value in the next
// word, as its declaration says.
bool takes_value(const CLI::App& app, const std::string& name) {
    const CLI::Option* option = app.get_option_no_throw(name);
    return option != nullptr && option->get_expected_min() > 0;
}

// The options every command shares (settings/settings.h), and those of
// --targets.
void add_shared_options(CLI::App& app, kvflash::GlobalOptions& g, kvflash::TargetsOptions& targets) {
    using namespace kvflash;
    const char* target = "Target";
    app.add_option("--ip", g.ip, "IPv4 address of the target, e.g. 192.168.0.100")->type_name("A.B.C.D")->group(target);
    app.add_option("--mac", g.mac, "MAC address of the target, e.g. 00:1A:F1:01:02:03 (or with '-')")
        ->type_name("MAC")->group(target);
    app.add_option("--if", g.interface_text,
                   "the host's network card the board is behind, by index or on Linux by name (lo, eth0): the driver "
                   "talks through this interface only, whatever the routing table says")
        ->type_name("INDEX|NAME")->group(target);
    app.add_option("--device", g.device,
                   "device: a name such as LPC2378 or its catalogue id (kvflash devices), or auto for the part the "
                   "board reports; a board that reports another part than --device is refused")
        ->type_name("NAME|ID|auto")->group(target);
    app.add_flag("--force", g.force, "go on when the board reports another part than --device")->group(target);
    app.add_option("--delay", g.delay,
                   "pause after every datagram sent, in ms, or auto: the driver finds the pace itself, at most 50 ms "
                   "(default auto)")
        ->type_name("MS|auto")->group(target);
    app.add_option("--timeouts", g.timeouts, "read time-outs SHORT,LONG in seconds (at least 4,15; default 4,60)")
        ->type_name("SHORT,LONG")->group(target);
    app.add_option("--retries", g.retries,
                   "run an exchange that failed again up to N times, 0-10 (default " + std::to_string(kDefaultRetries) + "; 0: the driver's documented "
                   "behaviour, no retry, and without --delay the fixed delay the automatic pace starts from, 0 ms)")
        ->type_name("N")->group(target);
    app.add_option("--give-up-after", g.give_up_after,
                   "with retries, keep trying a board that has gone silent for up to S seconds, whatever the "
                   "retries (default 30: a cable pulled and put back); 0: give up when the retries are spent")
        ->type_name("S")->group(target);
    app.add_flag_callback("--erase-runs", [&g] { g.erase_runs = true; },
                          "erase each run of neighbouring sectors with one command (the default)")->group(target);
    app.add_flag_callback("--no-erase-runs", [&g] { g.erase_runs = false; }, "erase sector by sector")->group(target);
    app.add_option("--log", g.log,
                   "append the driver's debug log to FILE (read it with log-decode); a folder that exists holds "
                   "it as FOLDER/<ip>.log")
        ->type_name("FILE")->group(target);
    const char* input = "Input";
    app.add_flag("--lenient", g.lenient,
                 "let through in a hex file what the driver itself accepts (wrong checksums, no end record, "
                 "stray lines), saying what")->group(input);
    app.add_flag("--allow-dropped", g.allow_dropped,
                 "program all the same bytes that the driver drops or cannot read back as written")->group(input);
    app.add_option("--library", g.library, "path of the driver library (default: beside kvflash)")
        ->type_name("PATH")->group("Output");
    app.add_flag("--json", g.json, "print one JSON object per operation on stdout, failures included")->group("Output");
    app.add_flag("-q,--quiet", g.quiet, "print nothing but errors")->group("Output");
    app.add_option("--report", g.report, "append one JSON line per board and run to FILE (traceability)")
        ->type_name("FILE")->group("Output");
    app.add_option("--serial", g.serial, "the board's serial number, recorded in --report")->group("Output");
    // A child of --targets: progress lines on stderr beside JSON on stdout.
    app.add_flag("--progress-lines", g.progress_lines)->group("");

    const char* boards = "Many boards";
    app.add_option("--targets", targets.file,
                   "run the command on every board of a CSV file (header ip,mac,if,device, then columns such as "
                   "serial, used as {serial} in the command); --log is then a folder. A value is data: it stays "
                   "one argument, and reaches a gen: command, which the shell runs, as the environment variable "
                   "KVFLASH_COLUMN_serial that {serial} refers to, quoted for its place, never as command text; "
                   "a value that cannot be passed so is refused with its line")
        ->type_name("FILE")->group(boards);
    app.add_option("--jobs", targets.jobs, "with --targets: at most N boards at a time (default: all)")
        ->type_name("N")->group(boards);
}

// The line before parsing: whether JSON is wanted (for the errors of the
// line too), and the command word, the first that is neither an option of
// kvflash itself nor its value.
struct FirstLook {
    bool json = false;
    std::string command;
};
FirstLook first_look(const CLI::App& app, int argc, char** argv) {
    FirstLook look;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json") look.json = true;
        if (!look.command.empty() || word.empty()) continue;
        if (word[0] == '-') {
            // An option of kvflash itself whose value is the next word.
            if (takes_value(app, word)) ++i;
            continue;
        }
        look.command = word;
    }
    return look;
}

// A command word that is no command of kvflash: refused with the likely one.
int unknown_command(CLI::App& app, bool json, const std::string& command) {
    // The words of other flashing tools for the same jobs.
    static const std::pair<const char*, const char*> kOtherTools[] = {
        {"flash", "program"},    {"write_flash", "program"}, {"write", "program"}, {"upload", "program"},
        {"burn", "program"},     {"load", "program"},        {"erase_flash", "erase"},
        {"erase_region", "erase"}, {"read_flash", "read"},   {"dump", "read"},     {"reset", "go"},
        {"run", "go"},           {"chip_id", "info"},        {"flash_id", "info"}, {"verify_flash", "verify"},
    };
    for (const auto& [word, ours] : kOtherTools) {
        if (command == word) {
            return usage_error(json, "kvflash", "\"" + command + "\" is not a kvflash command; did you mean \"" +
                                                    ours + "\"?");
        }
    }
    std::string best;
    std::size_t best_distance = 3;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        const std::size_t d = distance(command, sub->get_name());
        if (d < best_distance) {
            best_distance = d;
            best = sub->get_name();
        }
    }
    return usage_error(json, "kvflash",
                       "\"" + command + "\" is not a kvflash command" +
                           (best.empty() ? std::string() : "; did you mean \"" + best + "\"?"));
}

// kvflash help [COMMAND].
int run_help(CLI::App& app, bool json, const std::string& topic_name) {
    if (topic_name.empty()) {
        // The whole tool's help: App::help would follow the parsed "help"
        // subcommand and show that one's.
        return show_help(json, "", app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    }
    CLI::App* topic = find_command(app, topic_name);
    if (topic == nullptr) return usage_error(json, "help", "\"" + topic_name + "\" is not a kvflash command");
    return show_help(json, topic_name, topic->help(app.get_name()));
}

}  // namespace

int main(int argc, char** argv) {
    kvflash::install_interrupt_handler();
    return output_checked(run(argc, argv));
}

namespace {

int run(int argc, char** argv) {
    using namespace kvflash;

    CLI::App app{"kvflash: program, erase, verify and read LPC23xx/LPC24xx flash through the Ethernet bootloader,\n"
                 "with the KestrovanARMEthernet driver library."};
    app.name("kvflash");
    app.fallthrough();  // target options may follow the subcommand too
    app.require_subcommand(1);
    app.set_version_flag("-v,--version", std::string("kvflash ") + kv::kDriverVersion +
                                          " (kvflash version shows the driver library it loads)");
    const std::string target_footer =
        "\nTarget options (before or after the command): --ip A.B.C.D, --mac MAC, --if INDEX|NAME,\n"
        "--device NAME|ID|auto, --delay MS|auto, --timeouts SHORT,LONG, --retries N, --[no-]erase-runs,\n"
        "--log FILE, --force; input: --lenient, --allow-dropped; output: --json, -q, --library PATH.\n"
        "`kvflash --help` explains each.";
    app.footer(std::string("\nTarget options may also come from the environment: KVFLASH_IP, KVFLASH_MAC, KVFLASH_IF,\n"
                           "KVFLASH_DEVICE, KVFLASH_DELAY, KVFLASH_LIBRARY.\n\n") +
               exit_code_table() +
               "  With --targets: 0 when every board succeeded, else the failed boards' code when they agree, 1 when\n"
               "  they differ.\n");

    GlobalOptions g;
    TargetsOptions targets_o;
    add_shared_options(app, g, targets_o);

    auto* help = app.add_subcommand("help", "this help, or a command's: kvflash help COMMAND");
    std::string help_topic;
    help->add_option("COMMAND", help_topic, "the command to explain")->type_name("COMMAND");
    // The commands, as each declares itself (commands/commands.h).
    struct Declared {
        const CommandDeclaration* declaration;
        CLI::App* sub;
        std::unique_ptr<Command> command;
    };
    std::vector<Declared> declared;
    for (const CommandDeclaration* d : command_table()) {
        CLI::App* sub = app.add_subcommand(d->name, d->help);
        if (d->needs_board) sub->footer(target_footer);
        declared.push_back({d, sub, d->declare(*sub)});
    }

    // Before parsing: JSON wanted for errors too, and the command word.
    const FirstLook look = first_look(app, argc, argv);
    const bool json = look.json;
    const std::string& command = look.command;
    if (!command.empty() && find_command(app, command) == nullptr) return unknown_command(app, json, command);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // --help, of the tool or of the command before it.
        const auto chosen = app.get_subcommands();
        return show_help(json, chosen.empty() ? std::string() : chosen.front()->get_name(), app.help());
    } catch (const CLI::CallForVersion& e) {
        if (!json) return app.exit(e) == 0 ? kExitOk : kExitUsage;
        JsonObject object;
        object.text("operation", "version").flag("ok", true).text("kvflash_version", e.what());
        std::printf("%s\n", object.str().c_str());
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;
        return usage_error(json, command.empty() ? "kvflash" : command, e.what());
    }
    take_environment(app, g);
    g.settings = read_settings(g);

    if (help->parsed()) return run_help(app, json, help_topic);
    const Declared* chosen = nullptr;
    for (const Declared& d : declared) {
        if (d.sub->parsed()) chosen = &d;
    }
    if (chosen == nullptr) return usage_error(json, "kvflash", "give a command");
    const std::string name = chosen->declaration->name;
    if (const std::string clash = outputs_clash(g, *chosen->command, targets_o.file); !clash.empty()) {
        Reporter reporter(json, false, {});
        return reporter.problem(name, kExitUsage, clash);
    }
    if (!targets_o.file.empty()) {
        std::vector<std::string> outputs;
        for (const NamedFile& file : chosen->command->outputs()) outputs.push_back(file.path);
        try {
            return run_targets(argc, argv, g, targets_o, name, outputs,
                               [&app](const std::string& option) { return takes_value(app, option); });
        } catch (const std::exception& e) {
            Reporter reporter(json, false, {});
            return reporter.problem("kvflash", kExitRefused, e.what());
        }
    }
    if (!targets_o.jobs.empty()) return usage_error(json, name, "--jobs goes with --targets FILE");
    const auto run_command = [&]() -> int {
        try {
            return chosen->command->run(g);
        } catch (const std::exception& e) {
            Reporter reporter(json, false, {});
            return reporter.problem(name, kExitRefused, e.what());
        }
    };
    TraceStart trace{g.report, g.serial, name, {}, {}};
    chosen->command->trace(trace);
    std::string trace_error;
    if (!trace_begin(g, trace, trace_error)) {
        Reporter reporter(json, false, {});
        return reporter.problem(name, kExitFile, trace_error,
                                {"give --report a file that you may append to; nothing was sent"});
    }
    return trace_end(run_command());
}

}  // namespace
