// The data sources of a programming run besides its hex file: the JIT module
// (a program of the user's that writes the data for one unit) and the
// production tasks (direct bytes, hex files, binary files, hex generators).
// Every source writes into the flash and RAM images of the run, each over what
// came before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "kestrovan/kv_driver.h"

namespace kv {

// The two images of a programming run. The flash image is indexed by flash
// address, the RAM image by RAM address - 0x40000000.
struct ProgramImages {
    std::uint8_t* flash = nullptr;
    std::uint32_t flash_size = 0;
    std::uint8_t* ram = nullptr;
    std::uint32_t ram_size = 0;
};

// ---- files ---------------------------------------------------------------

// Closes a file that open_with_attempts opened: fclose's result.
int close_file(std::FILE* file);
struct FileCloser {
    void operator()(std::FILE* file) const { close_file(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
// Closes every file that open_with_attempts opened and nothing closed: those
// of a call that the host abandoned (it left its progress callback without
// returning, so that no destructor of the call ran).
void close_abandoned_files();

// Files named by the host (and the JIT module's files) are opened with up to
// five attempts in a row, without a pause. Empty when every attempt failed. A
// file opened for reading must be a regular file that can be read: a
// directory or a FIFO fails every attempt at once (plat::open_file).
inline constexpr int kOpenAttempts = 5;
UniqueFile open_with_attempts(const char* path, const char* mode);

// ---- JIT module ----------------------------------------------------------

// Room for the temporary directory and for each temporary path.
inline constexpr std::size_t kTempDirectoryChars = 1000;
inline constexpr std::size_t kTempPathChars = 1100;
// The module's message, its terminating NUL included.
inline constexpr std::size_t kJitMessageBytes = 2000;
inline constexpr std::size_t kJitErrorBytes = 100;

struct JitOutcome {
    char data_path[kTempPathChars] = {};
    char message[kJitMessageBytes] = {};  // first line of the message file, or empty
    char error[kJitErrorBytes] = {};      // set when the run returns -1
};

// Runs the module once: writes a command file (data file path, message file
// path, then one line per blank-separated word of parameters) into three new
// temporary files named "jit...", starts module with the command file's path
// as its one argument, waits up to timeout_seconds, reads the first line of
// the message file and deletes the command and message files once the module
// has ended. Returns 1 with out.data_path when the module ended with exit code
// 1, else -1 with out.error. On a time-out, a failed wait or a failed exit
// code query the files stay where they are; a module that cannot be started
// leaves only the data and message files.
int jit_run(const char* module, const char* parameters, std::uint32_t timeout_seconds, JitOutcome& out);

// The JIT step of a programming run: jit_run, the module's message to the
// progress callback (reason 9) before the outcome is looked at, then the data
// file read into the images and deleted. nullptr means go on; otherwise the
// result record the run returns.
kv_result* jit_step(const char* module, const char* parameters, std::uint32_t timeout_seconds,
                    kv_progress_fn progress, std::intptr_t user_data, const ProgramImages& images);

// ---- production tasks ----------------------------------------------------

// The hex generator's captured output: 65535 characters and the NUL.
inline constexpr std::size_t kGeneratorOutputBytes = 65536;

// A hex generator may run for this long before its output must be closed:
// the JIT time-out of the call when it has one (not 0), else the long
// time-out (60 s unless _kv_set_timeouts changed it). Meanwhile the progress
// callback, if any, is called with kReasonGeneratorWait, the milliseconds
// waited and the bound, about every 100 ms; a return of 0 ends the
// generator and the run with -20. At the bound the generator and what it
// started are ended and the task fails as one that gave no output (-15).
inline constexpr std::int32_t kReasonGeneratorWait = 10;
struct GeneratorWait {
    std::uint32_t bound_ms = 60000;
    kv_progress_fn progress = nullptr;
    std::intptr_t user_data = 0;
};
std::uint32_t generator_bound_ms(std::uint32_t jit_timeout_seconds);

// The task records in array order, each over what came before. nullptr means
// go on; otherwise the result record of the failing task (later tasks do not
// run).
kv_result* run_production_tasks(std::int32_t task_count, const kv_task* tasks, const ProgramImages& images,
                                const GeneratorWait& wait = GeneratorWait{});

// Runs a hex generator's command line with its standard output and error
// captured into buffer (kGeneratorOutputBytes). Returns the characters
// gathered, 0 when it cannot be started or prints nothing, or when the wait
// ended it first (*cancelled then says whether the callback did).
std::size_t run_capture_output(const char* command_line, char* buffer);
std::size_t run_capture_output(const char* command_line, char* buffer, const GeneratorWait& wait, bool* cancelled);

}  // namespace kv
