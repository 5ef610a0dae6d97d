// The subcommands of kvflash, each one export of the driver or a natural
// sequence of them. Each returns the process's exit code.
#pragma once

#include <string>
#include <vector>

namespace kvflash {

// The environment variables that give an option's value when it is not
// typed; a wrong value is reported under the variable's name.
struct EnvironmentOption {
    const char* option;
    const char* variable;
};
inline constexpr EnvironmentOption kEnvironmentOptions[] = {
    {"--ip", "KVFLASH_IP"},         {"--mac", "KVFLASH_MAC"},     {"--if", "KVFLASH_IF"},
    {"--device", "KVFLASH_DEVICE"}, {"--delay", "KVFLASH_DELAY"}, {"--library", "KVFLASH_LIBRARY"},
};

struct GlobalOptions {
    std::string ip;
    std::string mac;
    std::string interface_text;
    std::string device;
    std::string delay = "auto";
    std::string timeouts;
    std::string log;
    std::string library;
    std::string retries = "10";
    std::string give_up_after = "30";  // seconds
    bool erase_runs = true;
    bool force = false;          // go on when the board reports another part than --device
    bool lenient = false;        // let through what the driver itself would accept in a hex file
    bool allow_dropped = false;  // program bytes that the driver drops or cannot read back
    bool json = false;
    bool quiet = false;
    std::string report;           // --report FILE (output/trace_report.h)
    std::string serial;           // --serial, recorded in the report
    bool progress_lines = false;  // progress lines even with --json (a child of --targets)
    std::vector<std::string> from_environment;  // the options whose value came from their variable

    // "--ip", or "KVFLASH_IP" when the value came from the environment.
    std::string given_as(const std::string& option) const {
        for (const std::string& o : from_environment) {
            if (o != option) continue;
            for (const EnvironmentOption& e : kEnvironmentOptions) {
                if (option == e.option) return e.variable;
            }
        }
        return option;
    }
};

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
