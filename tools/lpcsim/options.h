// The command line of the lpcsim server.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lpcsim.h"

namespace lpcsim {

inline constexpr std::uint16_t kIspPort = 41825;

struct Options {
    Config config;
    std::uint32_t listen_address = 0x7F000002u;  // 127.0.0.2
    std::uint16_t listen_port = kIspPort;
    std::uint32_t stray_address = 0;  // 0: the listen address + 1
    std::string flash_file;           // empty: blank flash, kept in memory only
    bool trace = false;
    double exit_after_idle_s = 0;     // 0: run until a signal
    // The receive side of a small embedded stack: one datagram handled every
    // line_time_us (a copy or an erase holds the target for its own time as
    // well), at most rx_queue waiting; one arriving to a full queue is lost.
    bool rx_model = false;            // set by --rx-queue or --line-time
    std::uint32_t rx_queue = 0xFFFFFFFFu;
    std::uint32_t line_time_us = 0;
    bool help = false;

    bool operator==(const Options&) const = default;
};

// One option of the command line: the parser, the help and the manual's test
// all read this table.
struct OptionRow {
    const char* group;  // the heading of its part of the help
    const char* name;   // "--drop"
    const char* value;  // what it takes, as the help shows it ("P"); nullptr for a switch
    const char* help;   // lines separated by "\n"
    const char* field;  // what it sets, in Options
    // Sets the field from the value (empty for a switch); false when the
    // value is malformed.
    bool (*apply)(const std::string& value, Options& options);
};
std::span<const OptionRow> option_table();

// Fills options from the arguments (argv[0] is the program). False with a
// message in error when an argument is unknown or malformed.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);

// The --help text.
std::string usage();

// "A.B.C.D" to a host-order address; false when it is not one.
bool parse_ipv4(const std::string& text, std::uint32_t& address);

}  // namespace lpcsim
