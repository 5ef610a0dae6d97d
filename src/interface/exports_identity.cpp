// Identification and selection exports.
#include <cstdio>
#include <cstring>

#include "devices/devices.h"
#include "core/result.h"
#include "core/state.h"
#include "core/version.h"
#include "kestrovan/kv_driver.h"
#include "log/debug_log.h"

using namespace kv;

extern "C" {

KV_API kv_result* KV_CALL _kv_version(void) {
    set_text(kDriverVersion);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_longversion(void) {
    char text[KV_RESULT_TEXT_BYTES];
    std::snprintf(text, sizeof text, "%s v%s (%s) %s", kDriverName, kDriverVersion,
                  kDriverBuildDate, kDriverNotice);
    set_text(text);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_select_device(uint32_t device_id, uint32_t /*unused*/) {
    const int position = find_device(device_id);
    if (position < 0) return set_result(kErrInvalid);
    select_position(position);
    return set_success();
}

KV_API kv_result* KV_CALL _kv_select_debug_mode(int32_t mode, const char* log_path) {
    DriverState& s = state();
    s.debug_mode = mode;
    // A path longer than the field is refused rather than cut to the name of
    // another file: the log is then written nowhere, and the text says why.
    const char* refused = log_path != nullptr ? set_log_path(log_path) : nullptr;
    if (refused != nullptr) {
        char text[KV_RESULT_TEXT_BYTES];
        std::snprintf(text, sizeof text, "Debug log not written: %s", refused);
        set_text(text);
    } else {
        set_text("");
    }
    return set_success();
}

KV_API void KV_CALL _kv_set_autobaud_configuration(void) {}

}  // extern "C"
