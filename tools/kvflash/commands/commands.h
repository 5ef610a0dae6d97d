// The subcommands of kvflash, each one export of the driver or a natural
// sequence of them. Each commands/X.cpp declares its command in one place,
// a CommandDeclaration (its name, help, options and what it asks of the
// board), and the table in commands/command_table.cpp lists them; main.cpp, the
// runner of --targets, help and the completion tests all read that table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "input/same_file.h"
#include "output/trace_report.h"
#include "settings/settings.h"

namespace kvflash {

// A command as its options were parsed: the values they filled, and the run.
class Command {
public:
    virtual ~Command() = default;
    // Returns the process's exit code.
    virtual int run(const GlobalOptions& g) = 0;
    // What goes in the trace (--report) besides the steps: the files read.
    virtual void trace(TraceStart&) const {}
    // The files it reads and writes, checked against each other and against
    // --log and --report before anything is written.
    virtual std::vector<NamedFile> inputs() const { return {}; }
    virtual std::vector<NamedFile> outputs() const { return {}; }
};

struct CommandDeclaration {
    const char* name;
    const char* help;
    bool needs_board;      // it talks to a board: the target options apply
    bool runs_on_targets;  // --targets runs it on every board of its file
    // Adds the command's own options to `sub`, bound to the Command returned.
    std::unique_ptr<Command> (*declare)(CLI::App& sub);
};

template <class C>
std::unique_ptr<Command> declare(CLI::App& sub) {
    return std::make_unique<C>(sub);
}

// Every command, in the order help lists them.
const std::vector<const CommandDeclaration*>& command_table();
// The declaration named `name`; nullptr when there is none.
const CommandDeclaration* find_declaration(const std::string& name);
// "info, erase, ... or go": the commands that --targets runs.
std::string targets_commands_text();

}  // namespace kvflash
