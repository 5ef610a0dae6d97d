// The one way the driver calls the host's progress callback.
#pragma once

#include <cstdint>

#include "kestrovan/kv_driver.h"

namespace kv {

// Calls progress(reason, value, count, user_data) and returns its answer;
// progress must not be null. On 32-bit Windows the callback may be __cdecl
// or __stdcall: hosts in Delphi, Visual Basic or .NET hand over __stdcall
// functions, which take their own arguments off the stack, and the driver
// keeps its stack pointer whatever the callee does with them. There an
// exception that the callback raises and does not handle itself is stopped
// at this call, logged, and answered as 0 (cancel): the operation ends with
// -20 and releases what it holds (plat::call_host).
std::int32_t call_progress(kv_progress_fn progress, std::int32_t reason, std::intptr_t value, std::int32_t count,
                           std::intptr_t user_data);

// Releases what an abandoned call held (plat::take_abandoned_call): its
// files, the debug log it held open, its marks of a call in progress and the
// timer resolution it raised. Run by the next call that logs (LogHold), on
// its way in; the call's memory is not found again.
void release_abandoned_call();

}  // namespace kv
