// The subcommands of kvflash, each one export of the driver or a natural
// sequence of them. Each returns the process's exit code.
#pragma once

#include <string>
#include <vector>

#include "settings/settings.h"

namespace kvflash {

struct EraseOptions {
    bool all = false;
    std::vector<std::string> sectors;
    std::string for_file;
    bool include_protected = false;
    bool keep_protected = false;  // the default; still accepted
};

struct BlankCheckOptions {
    std::vector<std::string> sectors;
};

struct ProgramOptions {
    std::string file;
    std::string fill;
    bool checksums = false;
    bool blank_protected = false;
    std::string jit;
    std::string jit_args;
    std::string jit_timeout = "30";
    std::vector<std::string> tasks;
    std::string gen_timeout = "60";
    bool raw_binary = false;  // program a bin: task's file byte for byte even when it reads as an image file
    bool no_verify = false;
    bool no_erase = false;
    bool verify = false;  // the default; still accepted
    bool erase = false;   // the default; still accepted
};

struct VerifyOptions {
    std::string file;
    bool checksums = false;
};

struct ReadOptions {
    std::string start;
    std::string end;
    std::string output;
};

struct GoOptions {
    std::string address;
    bool thumb = false;
    std::string pause = "0";
};

struct LogDecodeOptions {
    std::string file;
    std::string output;
};

int run_version(const GlobalOptions& g);
int run_devices(const GlobalOptions& g);
int run_info(const GlobalOptions& g);
int run_erase(const GlobalOptions& g, const EraseOptions& o);
int run_blank_check(const GlobalOptions& g, const BlankCheckOptions& o);
int run_program(const GlobalOptions& g, const ProgramOptions& o);
int run_verify(const GlobalOptions& g, const VerifyOptions& o);
int run_read(const GlobalOptions& g, const ReadOptions& o);
int run_go(const GlobalOptions& g, const GoOptions& o);
int run_log_decode(const GlobalOptions& g, const LogDecodeOptions& o);

}  // namespace kvflash
