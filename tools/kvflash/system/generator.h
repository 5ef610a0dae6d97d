// A hex generator run through the system's shell.
#pragma once

#include <cstdint>
#include <string>

namespace kvflash {

// A hex generator run through the system's shell, its standard output
// captured, at most `timeout_s` seconds (then it is stopped).
struct GeneratorRun {
    bool started = false;
    bool timed_out = false;
    bool cancelled = false;  // Ctrl-C while it ran
    int exit_code = -1;
    std::string output;
    double seconds = 0;
};
GeneratorRun run_generator(const std::string& command, std::uint32_t timeout_s);

}  // namespace kvflash
