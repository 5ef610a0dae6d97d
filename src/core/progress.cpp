#include "core/progress.h"

namespace kv {
namespace {

#if defined(_WIN32) && defined(__i386__)
// Calls fn(reason, value, count, user_data) as a __cdecl caller would, and
// gives its answer back in EAX with ESP exactly as it was before the call.
// ESP is kept in ESI, which either convention preserves, so it does not
// matter whether the callee leaves its 16 bytes of arguments on the stack
// (__cdecl) or pops them itself (__stdcall). A plain call from C++ would
// leave ESP 16 bytes off after a __stdcall callee, and the compiler, which
// addresses locals and saved registers from ESP, would then read the wrong
// words. The arguments are pushed on a 16-byte boundary, as callees built
// with SSE code expect.
//
// At entry: 4(%esp) fn, 8 reason, 12 value, 16 count, 20 user_data; after
// the two pushes they lie 8 bytes higher, at 8(%ebp) to 24(%ebp).
__attribute__((naked, noinline, noclone)) std::int32_t call_either_convention(kv_progress_fn, std::int32_t,
                                                                              std::intptr_t, std::int32_t,
                                                                              std::intptr_t) {
    asm("pushl %ebp\n\t"
        "movl %esp, %ebp\n\t"
        "pushl %esi\n\t"
        "movl %esp, %esi\n\t"
        "andl $-16, %esp\n\t"
        "pushl 24(%ebp)\n\t"
        "pushl 20(%ebp)\n\t"
        "pushl 16(%ebp)\n\t"
        "pushl 12(%ebp)\n\t"
        "call *8(%ebp)\n\t"
        "movl %esi, %esp\n\t"
        "popl %esi\n\t"
        "popl %ebp\n\t"
        "ret\n\t");
}
#endif

}  // namespace

std::int32_t call_progress(kv_progress_fn progress, std::int32_t reason, std::intptr_t value, std::int32_t count,
                           std::intptr_t user_data) {
#if defined(_WIN32) && defined(__i386__)
    return call_either_convention(progress, reason, value, count, user_data);
#else
    return progress(reason, value, count, user_data);
#endif
}

}  // namespace kv
