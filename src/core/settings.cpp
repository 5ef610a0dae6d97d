#include "core/settings.h"

#include <cstring>

#include "platform/platform.h"

namespace kv {
namespace {

// The environment as the process holds it, not the C runtime's copy. Each
// value is read before the next is asked for.
const char* environment_value(const char* name) {
    static char value[64];
    return plat::environment_variable(name, value, sizeof value) ? value : nullptr;
}

// Read when the library is loaded, before any export can be called.
Settings g_settings = settings_from(environment_value);

// Decimal digits only, taken as at most `most`; -1 for anything else.
int bounded_number(const char* v, int most) {
    if (*v == '\0') return -1;
    int n = 0;
    for (const char* p = v; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        if (n <= most) n = n * 10 + (*p - '0');
    }
    return n > most ? most : n;
}

}  // namespace

Settings& settings() { return g_settings; }

Settings settings_from(const char* (*get)(const char* name)) {
    Settings s;
    if (const char* v = get("KV_LINK_RETRIES"); v != nullptr) {
        if (const int n = bounded_number(v, kMostLinkRetries); n >= 0) s.link_retries = n;
    }
    if (const char* v = get("KV_GIVE_UP_AFTER"); v != nullptr) {
        if (const int n = bounded_number(v, kMostGiveUpAfterS); n >= 0) s.give_up_after_s = n;
    }
    if (const char* v = get("KV_SEND_DELAY"); v != nullptr) {
        s.send_delay_auto = std::strcmp(v, "auto") == 0;
    }
    if (const char* v = get("KV_ERASE_RUNS"); v != nullptr) {
        s.erase_runs = std::strcmp(v, "1") == 0;
    }
    return s;
}

}  // namespace kv
