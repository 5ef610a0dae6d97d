// The table of kvflash's commands: one line per command, in the order that
// help lists them. Each is declared in its own file.
#include "commands/commands.h"

namespace kvflash {

extern const CommandDeclaration kVersionCommand, kDevicesCommand, kInfoCommand, kEraseCommand, kBlankCheckCommand,
    kProgramCommand, kVerifyCommand, kReadCommand, kGoCommand, kLogDecodeCommand;

const std::vector<const CommandDeclaration*>& command_table() {
    static const std::vector<const CommandDeclaration*> table{
        &kVersionCommand, &kDevicesCommand, &kInfoCommand, &kEraseCommand, &kBlankCheckCommand,
        &kProgramCommand, &kVerifyCommand,  &kReadCommand, &kGoCommand,    &kLogDecodeCommand,
    };
    return table;
}

const CommandDeclaration* find_declaration(const std::string& name) {
    for (const CommandDeclaration* d : command_table()) {
        if (name == d->name) return d;
    }
    return nullptr;
}

std::string targets_commands_text() {
    std::vector<std::string> names;
    for (const CommandDeclaration* d : command_table()) {
        if (d->runs_on_targets) names.push_back(d->name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace kvflash
