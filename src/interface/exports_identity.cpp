// Identification and selection exports.
#include <cstdio>
#include <cstring>

#include "devices/devices.h"
#include "core/result.h"
#include "core/state.h"
#include "core/version.h"
#include "kestrovan/kv_driver.h"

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
    if (log_path != nullptr) {
        // A longer path is cut to the field; the field stays terminated.
        std::snprintf(s.log_path, sizeof s.log_path, "%s", log_path);
    }
    set_text("");
    return set_success();
}

KV_API void KV_CALL _kv_set_autobaud_configuration(void) {}

}  // extern "C"
