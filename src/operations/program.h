// The program operation: one engine behind _kv_program, _kv_program2,
// _kv_program3 and the bootloader update.
#pragma once

#include <cstdint>

#include "kestrovan/kv_driver.h"

namespace kv {

// What a programming run takes; the exports leave 0 and null for what they
// lack.
struct ProgramOptions {
    const char* hex_file = nullptr;  // null or empty: none
    std::uint32_t sector_checksums = 0;
    std::uint32_t fill_gaps = 0;
    std::uint32_t fill_value = 0;  // low 8 bits used
    std::uint32_t blank_protected_range = 0;
    std::int32_t task_count = 0;
    const kv_task* tasks = nullptr;
    const char* jit_module = nullptr;  // null: no JIT step
    const char* jit_parameters = nullptr;
    std::uint32_t jit_timeout_seconds = 0;
    kv_progress_fn progress = nullptr;
    std::intptr_t user_data = 0;
};

// Builds the flash and RAM images from the hex file, the JIT module and the
// production tasks, in that order, adjusts them (checksum adjuster bytes,
// protected range blanking), then writes every non-blank flash block at and
// above 0x2000 from the top of flash downward and every non-blank RAM block
// from 0x40000000 upward. Returns the result record: status 1 with the text
// unchanged, or the failure.
kv_result* program_engine(const ProgramOptions& options);

}  // namespace kv
