// The driver settings that every command shares, read once from their
// options into the numbers of settings/settings.h.
#pragma once

#include "settings/settings.h"

namespace kvflash {

// Reads --delay, --retries, --give-up-after, --timeouts and the erase runs of
// `g` into numbers; what is wrong with them is kept in the record's `error`.
Settings read_settings(const GlobalOptions& g);

}  // namespace kvflash
