// The JIT module and the production tasks: the data sources of a programming
// run besides its hex file.
#include "operations/production.h"

#include <cstring>
#include <new>

#include "hexfile/hex_reader.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/state.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::int32_t kReasonJitMessage = 9;

// ---- the JIT module --------------------------------------------------------

// Writes the command file: the two paths, then every non-empty piece of the
// parameter text between blanks on a line of its own. The caller's text is
// read, never changed.
bool write_command_file(const char* path, const char* data_path, const char* message_path,
                        const char* parameters) {
    UniqueFile file = open_with_attempts(path, "w");
    if (!file) return false;
    std::fprintf(file.get(), "%s\n%s\n", data_path, message_path);
    if (parameters == nullptr) return true;
    for (const char* at = parameters; *at != '\0';) {
        const char* end = at;
        while (*end != '\0' && *end != ' ') ++end;
        if (end != at) {
            std::fwrite(at, 1, static_cast<std::size_t>(end - at), file.get());
            std::fputc('\n', file.get());
        }
        at = *end == ' ' ? end + 1 : end;
    }
    return true;
}

// The first line of the message file, the line feed included when it fits;
// empty when the file cannot be opened or holds nothing.
void read_message(const char* path, char* message) {
    message[0] = '\0';
    UniqueFile file = open_with_attempts(path, "r");
    if (!file) return;
    if (std::fgets(message, static_cast<int>(kJitMessageBytes), file.get()) == nullptr) message[0] = '\0';
}

int jit_failure(JitOutcome& out, const char* error) {
    std::snprintf(out.error, sizeof out.error, "%s", error);
    return -1;
}

std::uint32_t timeout_ms_of(std::uint32_t seconds) {
    const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
    // The largest finite wait: on Windows the all-ones value means for ever.
    return ms >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(ms);
}

// ---- production tasks ------------------------------------------------------

enum class Placement { stored, dropped, bootloader_ram };

// One task byte at address a: into the flash image below its size, else into
// the RAM image (never into the bootloader's window), else dropped.
Placement place_byte(const ProgramImages& images, std::uint32_t a, std::uint8_t value) {
    if (a < images.flash_size) {
        images.flash[a] = value;
        return Placement::stored;
    }
    if (a >= kHexRamBase && a - kHexRamBase < images.ram_size) {
        if (a >= kHexBootloaderRamFirst && a <= kHexBootloaderRamLast) return Placement::bootloader_ram;
        images.ram[a - kHexRamBase] = value;
        return Placement::stored;
    }
    return Placement::dropped;
}

kv_result* direct_entry(const kv_task& task, const ProgramImages& images) {
    if (task.length == 0 || (task.length > 0 && task.data == nullptr)) {
        return set_result(kErrHexProgram, "The direct entry production task requires data to program.");
    }
    for (std::int32_t i = 0; i < task.length; ++i) {
        const std::uint32_t a = task.address + static_cast<std::uint32_t>(i);
        if (place_byte(images, a, task.data[i]) == Placement::bootloader_ram) {
            return set_result(kErrHexProgram, kHexBootloaderRamDetail);
        }
    }
    return nullptr;
}

kv_result* binary_file(const kv_task& task, const char* name, const ProgramImages& images) {
    constexpr const char* kUnopened = "Unable to open the production task binary file.";
    UniqueFile file = open_with_attempts(name, "rb");
    if (!file) return set_result(kErrHexOpen, kUnopened);
    std::uint8_t block[4096];
    std::uint32_t a = task.address;
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, file.get());
        // A read that fails part way is not the end of the file.
        if (std::ferror(file.get()) != 0) return set_result(kErrHexOpen, kUnopened);
        if (n == 0) break;
        for (std::size_t k = 0; k < n; ++k, ++a) {
            if (place_byte(images, a, block[k]) == Placement::bootloader_ram) {
                return set_result(kErrHexProgram, kHexBootloaderRamDetail);
            }
        }
    }
    return nullptr;
}

kv_result* hex_file(const char* name, const ProgramImages& images) {
    constexpr const char* kUnopened = "Unable to open the production task hex file.";
    UniqueFile file = open_with_attempts(name, "r");
    if (!file) return set_result(kErrHexOpen, kUnopened);
    return hex_load_file(file.get(), images.flash, images.flash_size, images.ram, images.ram_size, kUnopened);
}

kv_result* hex_generator(const char* command_line, const ProgramImages& images, const GeneratorWait& wait) {
    std::unique_ptr<char[]> output(new (std::nothrow) char[kGeneratorOutputBytes]);
    if (!output) return set_result(kErrHexOpen, "Failed to allocate memory for hex generator output.");
    bool cancelled = false;
    if (run_capture_output(command_line, output.get(), wait, &cancelled) == 0) {
        if (cancelled) return set_result(kErrCancelled);
        return set_result(kErrHexOpen, "The hex generator production task failed or didn't generate output.");
    }
    return hex_load_text(output.get(), images.flash, images.flash_size, images.ram, images.ram_size);
}

}  // namespace

namespace {

// The files open now: a call has a few at a time (the hex file, a task's
// file, the JIT module's files, the read-back's output).
constexpr int kOpenFilesKept = 16;
std::FILE* g_open_files[kOpenFilesKept] = {};

void keep_open(std::FILE* file) {
    for (std::FILE*& slot : g_open_files) {
        if (slot == nullptr) {
            slot = file;
            return;
        }
    }
}

}  // namespace

UniqueFile open_with_attempts(const char* path, const char* mode) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (std::FILE* file = plat::open_file(path, mode)) {
            keep_open(file);
            return UniqueFile(file);
        }
    }
    return UniqueFile();
}

int close_file(std::FILE* file) {
    if (file == nullptr) return 0;
    for (std::FILE*& slot : g_open_files) {
        if (slot == file) slot = nullptr;
    }
    return std::fclose(file);
}

void close_abandoned_files() {
    for (std::FILE*& slot : g_open_files) {
        if (slot != nullptr) std::fclose(slot);
        slot = nullptr;
    }
}

int jit_run(const char* module, const char* parameters, std::uint32_t timeout_seconds, JitOutcome& out) {
    out.data_path[0] = '\0';
    out.message[0] = '\0';
    out.error[0] = '\0';

    char directory[kTempDirectoryChars];
    if (!plat::temp_directory(directory, sizeof directory)) return jit_failure(out, "Failed to get temporary path");

    char command_path[kTempPathChars];
    char message_path[kTempPathChars];
    if (!plat::temp_file_name(directory, "jit", command_path, sizeof command_path) ||
        !plat::temp_file_name(directory, "jit", out.data_path, sizeof out.data_path) ||
        !plat::temp_file_name(directory, "jit", message_path, sizeof message_path)) {
        return jit_failure(out, "Failed to get temporary filename");
    }
    if (!write_command_file(command_path, out.data_path, message_path, parameters)) {
        return jit_failure(out, "Failed to create command file");
    }

    // The module and the command file go to the platform apart, so a blank in
    // either path cannot start another program or split the argument.
    std::uint32_t exit_code = 0;
    switch (plat::run_program(module, command_path, timeout_ms_of(timeout_seconds), &exit_code)) {
        case plat::RunResult::ended: break;
        case plat::RunResult::start_failed:
            plat::delete_file(command_path);
            return jit_failure(out, "Failed to start JIT Module");
        case plat::RunResult::timed_out: return jit_failure(out, "Timed out waiting for JIT Module to complete");
        case plat::RunResult::wait_failed: return jit_failure(out, "Failed to wait for JIT Module");
        case plat::RunResult::exit_code_failed: return jit_failure(out, "Failed to get exit code from JIT Module");
    }

    read_message(message_path, out.message);
    plat::delete_file(command_path);
    plat::delete_file(message_path);
    if (exit_code != 1) return jit_failure(out, "JIT Module encountered error during execution");
    return 1;
}

kv_result* jit_step(const char* module, const char* parameters, std::uint32_t timeout_seconds,
                    kv_progress_fn progress, std::intptr_t user_data, const ProgramImages& images) {
    JitOutcome outcome;
    const int run = jit_run(module, parameters, timeout_seconds, outcome);

    // The message goes to the host before the outcome is looked at, so that a
    // module can explain its own failure.
    if (outcome.message[0] != '\0' && progress != nullptr) {
        if (call_progress(progress, kReasonJitMessage, reinterpret_cast<std::intptr_t>(outcome.message), 0, user_data) == 0) {
            return set_result(kErrCancelled);
        }
    }
    if (run != 1) return set_result(kErrJit, outcome.error);

    constexpr const char* kUnopened = "Unable to open the JIT data file.";
    UniqueFile data = open_with_attempts(outcome.data_path, "r");
    if (!data) return set_result(kErrHexOpen, kUnopened);
    if (kv_result* failure =
            hex_load_file(data.get(), images.flash, images.flash_size, images.ram, images.ram_size, kUnopened)) {
        return failure;
    }
    data.reset();
    plat::delete_file(outcome.data_path);
    return nullptr;
}

kv_result* run_production_tasks(std::int32_t task_count, const kv_task* tasks, const ProgramImages& images,
                                const GeneratorWait& wait) {
    if (task_count <= 0 || tasks == nullptr) return nullptr;
    for (std::int32_t t = 0; t < task_count; ++t) {
        const kv_task& task = tasks[t];
        // The name field need not hold a NUL of its own.
        char name[sizeof task.name + 1];
        std::memcpy(name, task.name, sizeof task.name);
        name[sizeof task.name] = '\0';

        kv_result* failure = nullptr;
        switch (task.kind) {
            case KV_TASK_DIRECT_ENTRY: failure = direct_entry(task, images); break;
            case KV_TASK_HEX_FILE: failure = hex_file(name, images); break;
            case KV_TASK_BINARY_FILE: failure = binary_file(task, name, images); break;
            case KV_TASK_HEX_GENERATOR: failure = hex_generator(name, images, wait); break;
            default: break;  // not a kind of task: skipped
        }
        if (failure != nullptr) return failure;
    }
    return nullptr;
}

std::size_t run_capture_output(const char* command_line, char* buffer) {
    return plat::capture_output(command_line, buffer, kGeneratorOutputBytes);
}

std::uint32_t generator_bound_ms(std::uint32_t jit_timeout_seconds) {
    return jit_timeout_seconds != 0 ? timeout_ms_of(jit_timeout_seconds) : state().channel.long_timeout_ms;
}

namespace {

bool generator_still_wanted(void* context, std::uint32_t waited_ms) {
    const auto& wait = *static_cast<const GeneratorWait*>(context);
    if (wait.progress == nullptr) return true;
    const auto bound = static_cast<std::int32_t>(wait.bound_ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : wait.bound_ms);
    return call_progress(wait.progress, kReasonGeneratorWait, static_cast<std::intptr_t>(waited_ms), bound,
                         wait.user_data) != 0;
}

}  // namespace

std::size_t run_capture_output(const char* command_line, char* buffer, const GeneratorWait& wait, bool* cancelled) {
    plat::CaptureBound bound;
    // The all-ones value is no bound at all.
    bound.timeout_ms = wait.bound_ms < 0xFFFFFFFFu ? wait.bound_ms : 0xFFFFFFFEu;
    bound.keep_waiting = generator_still_wanted;
    bound.context = const_cast<GeneratorWait*>(&wait);
    plat::CaptureEnd end = plat::CaptureEnd::delivered;
    const std::size_t n = plat::capture_output(command_line, buffer, kGeneratorOutputBytes, bound, &end);
    if (end == plat::CaptureEnd::timed_out) {
        char line[120];
        std::snprintf(line, sizeof line, "The hex generator did not close its output within %lu ms: ended",
                      static_cast<unsigned long>(wait.bound_ms));
        log_line(line);
    }
    if (end == plat::CaptureEnd::cancelled) log_line("The hex generator was cancelled: ended");
    *cancelled = end == plat::CaptureEnd::cancelled;
    return n;
}

}  // namespace kv
