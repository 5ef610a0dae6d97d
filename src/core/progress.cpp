#include "core/progress.h"

#include <cstring>

#include "log/debug_log.h"
#include "operations/production.h"
#include "platform/platform.h"

namespace kv {

std::int32_t call_progress(kv_progress_fn progress, std::int32_t reason, std::intptr_t value, std::int32_t count,
                           std::intptr_t user_data) {
#if defined(_WIN32)
    // Either calling convention, and an exception the host raises in its
    // callback stops there (platform.h): the operation then ends as if the
    // callback had asked to cancel, and releases everything on its way out.
    void* fn = nullptr;
    static_assert(sizeof fn == sizeof progress);
    std::memcpy(&fn, &progress, sizeof fn);
    const plat::HostCall r = plat::call_host(fn, reason, value, count, user_data);
    if (r.raised) {
        log_format("The progress callback raised exception 0x%08lX: the operation is cancelled\n",
                   static_cast<unsigned long>(r.exception_code));
        return 0;
    }
    return r.answer;
#else
    return progress(reason, value, count, user_data);
#endif
}

void release_abandoned_call() {
    log_release();
    close_abandoned_files();
    // The call that runs now holds one.
    plat::keep_precise_pauses(1);
    log_line("The previous call did not return: its progress callback was left by a jump; its files, log and timer "
             "resolution are released");
}

}  // namespace kv
