// The lpcsim UDP server.
#pragma once

#include "options.h"

namespace lpcsim {

// Serves one simulated target until SIGINT, SIGTERM or the idle time, then
// prints the summary. Returns the process exit status.
int run_server(const Options& options);

}  // namespace lpcsim
