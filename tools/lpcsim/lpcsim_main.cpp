// lpcsim: a simulated LPC23xx/LPC24xx Ethernet bootloader on UDP.
//
//   lpcsim [--listen 127.0.0.2:41825] [--device LPC2378] [--flash FILE] ...
//
// See --help for the target's settings and the faults it can inject.
#include <cstdio>
#include <string>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    lpcsim::Options options;
    std::string error;
    if (!lpcsim::parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "lpcsim: %s\n(lpcsim --help lists the options)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(lpcsim::usage().c_str(), stdout);
        return 0;
    }
    return lpcsim::run_server(options);
}
