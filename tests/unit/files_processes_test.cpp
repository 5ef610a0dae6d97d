// Files and child processes, with the real objects of the system: every file
// the driver reads must be a regular file (a directory or a FIFO fails at
// once, and a read that fails part way is a failure), a hex generator that
// cannot be started is a failure, a child holds only its standard streams,
// and a child that outlives its wait is ended and reaped.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "core/progress.h"
#include "hexfile/hex_reader.h"
#include "log/debug_log.h"
#include "operations/production.h"
#include "program_support.h"

namespace kv::real {
int poll_timeout_ms(std::uint64_t remaining_ms);
std::uint64_t now_ms();
std::uint64_t now_us();
void pause_until_us(std::uint64_t deadline_us);
plat::RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms, std::uint32_t* exit_code);
bool start_system_command(const char* command_line);
}  // namespace kv::real

namespace {

namespace fs = std::filesystem;
using kvtest::HexText;

// No child of this process is left, running or as a zombie.
bool no_children_left() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class FilesAndProcesses : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The JIT module's temporary files go into this test's folder.
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        had_tmpdir_ = std::getenv("TMPDIR") != nullptr;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        ProgramTest::TearDown();
    }

    // Runs call; if it is still inside after 10 s (held in open() on a FIFO),
    // a writer is opened on every FIFO of the test's folder to let it out, and
    // the test fails.
    kv_result* without_hanging(const std::function<kv_result*()>& call) {
        auto running = std::async(std::launch::async, call);
        if (running.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "held in open() on a FIFO";
            for (const auto& e : fs::recursive_directory_iterator(dir_)) {
                if (!e.is_fifo()) continue;
                const int w = open(e.path().c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
            }
        }
        return running.get();
    }

    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

// Every opener of a file for reading, given a directory and a FIFO without a
// writer: status -15 with its own text, nothing sent to the target.
TEST_F(FilesAndProcesses, DirectoryAndFifoAreNotFilesToRead) {
    const std::string directory = path("a directory");
    fs::create_directories(directory);
    const std::string fifo = path("a fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Opener {
        const char* name;
        std::function<kv_result*(const std::string&)> call;
        const char* text;
    };
    const std::vector<Opener> openers = {
        {"program", [&](const std::string& p) { return program(p); }, "Unable to open Hex file. Reselect the Hex file."},
        {"verify", [](const std::string& p) { return _kv_verify(p.c_str(), 0, nullptr, 0); },
         "Unable to open Hex file. Reselect the Hex file."},
        {"erase by hex file",
         [](const std::string& p) { return _kv_erase(KV_ERASE_HEX_FILE, nullptr, 0, nullptr, 0, p.c_str()); },
         "Unable to open Hex file. Reselect the Hex file."},
        {"hex file task", [&](const std::string& p) { return program_tasks({task(KV_TASK_HEX_FILE, 0, p)}); },
         "Unable to open Hex file. Unable to open the production task hex file."},
        {"binary file task",
         [&](const std::string& p) { return program_tasks({task(KV_TASK_BINARY_FILE, 0x2000, p)}); },
         "Unable to open Hex file. Unable to open the production task binary file."},
    };
    for (const Opener& o : openers) {
        for (const std::string& p : {directory, fifo}) {
            SCOPED_TRACE(std::string(o.name) + " of " + p);
            kv::fake::clear_sent();
            const kv_result* r = without_hanging([&] { return o.call(p); });
            EXPECT_EQ(r->status, -15);
            EXPECT_STREQ(r->text, o.text);
            EXPECT_TRUE(kv::fake::sent().empty());
        }
    }
}

// The JIT module leaves a directory or a FIFO where its data file should be.
TEST_F(FilesAndProcesses, JitDataFileThatIsNotARegularFile) {
    for (const char* word : {"dir-data", "fifo-data"}) {
        SCOPED_TRACE(word);
        kv::fake::clear_sent();
        const kv_result* r = without_hanging([&] {
            return _kv_program(nullptr, 0, 0, 0, 0, KV_TEST_CHILD_PATH, word, 10, 0, 0, nullptr, 0);
        });
        EXPECT_EQ(r->status, -15);
        EXPECT_STREQ(r->text, "Unable to open Hex file. Unable to open the JIT data file.");
        EXPECT_TRUE(kv::fake::sent().empty());
    }
}

// A FILE whose reads hand out `good` and then fail with EIO.
std::FILE* failing_after(const std::string& good) {
    struct Cookie {
        std::string data;
        std::size_t at = 0;
    };
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buffer, std::size_t size) -> ssize_t {
        auto* cookie = static_cast<Cookie*>(c);
        if (cookie->at >= cookie->data.size()) {
            errno = EIO;
            return -1;
        }
        const std::size_t n = std::min(size, cookie->data.size() - cookie->at);
        std::memcpy(buffer, cookie->data.data() + cookie->at, n);
        cookie->at += n;
        return static_cast<ssize_t>(n);
    };
    io.close = [](void* c) -> int {
        delete static_cast<Cookie*>(c);
        return 0;
    };
    return fopencookie(new Cookie{good, 0}, "r", io);
}

// A file that fails part way is a failure with the caller's text for a file
// that cannot be opened; what came before it was read.
TEST_F(FilesAndProcesses, ReadErrorPartWayIsAFailureNotTheEnd) {
    HexText hex;
    hex.byte(0x2000, 0x11);
    std::string text = hex.str();
    text.resize(text.find(":00000001FF"));  // no end-of-file record: the error comes instead

    std::vector<std::uint8_t> flash(kvtest::kFlashSize, 0xFF);
    std::vector<std::uint8_t> ram(kvtest::kRamImageSize, 0xFF);
    std::unique_ptr<std::FILE, kv::FileCloser> file(failing_after(text));
    ASSERT_NE(file, nullptr);
    const kv_result* r =
        kv::hex_load_file(file.get(), flash.data(), kvtest::kFlashSize, ram.data(), kvtest::kRamImageSize,
                          "Unable to open the JIT data file.");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, -15);
    EXPECT_STREQ(r->text, "Unable to open Hex file. Unable to open the JIT data file.");
    EXPECT_EQ(flash[0x2000], 0x11);

    std::unique_ptr<std::FILE, kv::FileCloser> again(failing_after(text));
    int records = 0;
    EXPECT_EQ(kv::hex_scan_file(again.get(), [&](const kv::HexRecord&) { return ++records, 0; }), kv::kHexReadFailed);
    EXPECT_EQ(records, 1);
}

// The shell starts, but the generator does not: not found (127) or found and
// not runnable (126). Nothing is programmed.
TEST_F(FilesAndProcesses, GeneratorThatCannotBeStarted) {
    const std::string not_runnable = path("generator.sh");
    kvtest::write_file(not_runnable, "#!/bin/sh\necho ':00000001FF'\n");
    fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string& command : {path("no such generator"), not_runnable}) {
        SCOPED_TRACE(command);
        const std::string quoted = "'" + command + "'";
        char output[kv::kGeneratorOutputBytes];
        EXPECT_EQ(kv::run_capture_output(quoted.c_str(), output), 0u);
        EXPECT_STREQ(output, "");

        kv::fake::clear_sent();
        const kv_result* r = program_tasks({task(KV_TASK_HEX_GENERATOR, 0, quoted)});
        EXPECT_EQ(r->status, -15);
        EXPECT_STREQ(r->text,
                     "Unable to open Hex file. The hex generator production task failed or didn't generate output.");
        EXPECT_TRUE(commands('C').empty());
    }
    EXPECT_TRUE(no_children_left());
}

// A descriptor that the host left without close-on-exec: neither the JIT
// module nor the hex generator holds it (nor any other above 2).
TEST_F(FilesAndProcesses, ChildrenHoldOnlyTheirStandardStreams) {
    const int host_fd = open("/dev/null", O_RDONLY);  // as a host may leave one
    ASSERT_GE(host_fd, 0);
    const std::string listing = path("fds.txt");
    HexText hex;
    hex.byte(0x2000, 0x22);
    const std::string data = hex_file(hex);

    ASSERT_EQ(_kv_program(nullptr, 0, 0, 0, 0, KV_TEST_CHILD_PATH, ("fds=" + listing + " copy=" + data).c_str(), 10,
                          0, 0, nullptr, 0)
                  ->status,
              1)
        << text();
    EXPECT_EQ(kvtest::read_file(listing), "") << "JIT module";

    std::remove(listing.c_str());
    const std::string child = std::string("'") + KV_TEST_CHILD_PATH + "'";
    const std::string generator = child + " --fds '" + listing + "'; " + child + " --hex 8192 1";
    ASSERT_EQ(program_tasks({task(KV_TASK_HEX_GENERATOR, 0, generator)})->status, 1) << text();
    EXPECT_EQ(kvtest::read_file(listing), "") << "hex generator";
    close(host_fd);
}

// A neighbour command past its 5000 ms, a JIT module past its time-out, and a
// generator that closes its output and stays: each is ended and reaped.
TEST_F(FilesAndProcesses, ChildPastItsWaitIsEndedAndReaped) {
    std::uint32_t exit_code = 0;
    EXPECT_EQ(kv::real::run_system_command("sleep 30", 100, &exit_code), kv::plat::RunResult::timed_out);
    EXPECT_TRUE(no_children_left()) << "neighbour command";

    EXPECT_EQ(_kv_program(nullptr, 0, 0, 0, 0, KV_TEST_CHILD_PATH, "sleep=30000", 0, 0, 0, nullptr, 0)->status, -23);
    EXPECT_TRUE(no_children_left()) << "JIT module";

    char output[kv::kGeneratorOutputBytes];
    EXPECT_EQ(kv::run_capture_output("exec >/dev/null 2>&1; sleep 30", output), 0u);
    EXPECT_TRUE(no_children_left()) << "hex generator";
}

// The unload's neighbour command is started and not waited for, and it is
// not this process's child (no zombie is left for the host to reap); a tool
// that is not in the system's folders is not started.
TEST_F(FilesAndProcesses, AStartedSystemCommandIsNotWaitedForNorLeftAsAChild) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(kv::real::start_system_command("sleep 30"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(no_children_left());
    EXPECT_FALSE(kv::real::start_system_command("no-such-tool-of-the-system here"));
    EXPECT_FALSE(kv::real::start_system_command(""));
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A call that the host abandoned (it left its callback by a jump: no
// destructor of the call ran) leaves its files open and the log held; the
// next call releases them: the files are closed, the log is closed and
// taken afresh, and it says so.
TEST_F(FilesAndProcesses, WhatAnAbandonedCallHeldIsReleased) {
    enable_log();
    const std::size_t before = open_descriptors();
    alignas(kv::LogHold) unsigned char abandoned_hold[sizeof(kv::LogHold)];
    new (abandoned_hold) kv::LogHold;  // never ended
    kv::log_line("inside the abandoned call");
    kvtest::write_file(path("input.hex"), ":00000001FF\n");
    kv::open_with_attempts(path("input.hex").c_str(), "r").release();  // never closed
    kv::open_with_attempts(path("output.hex").c_str(), "w").release();
    EXPECT_EQ(open_descriptors(), before + 3);

    kv::release_abandoned_call();
    EXPECT_EQ(open_descriptors(), before);
    {
        const kv::LogHold next_call;
        kv::log_line("the next call");
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(log_text(), "debug> inside the abandoned call\n"
                          "debug> The previous call did not return: its progress callback was left by a jump; its "
                          "files, log and timer resolution are released\n"
                          "debug> the next call\n");
    // A file closed by its call is not closed again.
    kv::UniqueFile closed = kv::open_with_attempts(path("input.hex").c_str(), "r");
    closed.reset();
    kv::release_abandoned_call();
    EXPECT_EQ(open_descriptors(), before);
}

// Whether a process has ended (gone, or a zombie that is not ours to reap)
// within 10 s: a signal takes a moment to end a process that another
// parent reaps.
bool process_ended(const std::string& pid_file) {
    const std::string pid = kvtest::read_file(pid_file);
    if (pid.empty()) return false;
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(std::stol(pid)) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A generator whose output is not closed (it stays, or a helper it started
// keeps it open) holds the run only until the bound (here a JIT time-out of
// 1 s): it and its group are ended, and the task fails as one that gave no
// output. Meanwhile the callback hears how long it has waited; a cancel
// there ends the generator at once.
TEST_F(FilesAndProcesses, GeneratorThatKeepsItsOutputOpenIsEndedAtTheBound) {
    const std::string pid_file = path("generator.pid");
    struct Case {
        const char* name;
        std::string command;
        std::uint32_t jit_timeout_seconds;
        int cancel_at;  // the callback's call that returns 0; 0: none
        int status;
        const char* text;
    } cases[] = {
        {"never closes", "echo $$ >'" + pid_file + "'; exec sleep 30", 1, 0, -15,
         "Unable to open Hex file. The hex generator production task failed or didn't generate output."},
        {"a helper holds it", "sleep 30 & echo $! >'" + pid_file + "'", 1, 0, -15,
         "Unable to open Hex file. The hex generator production task failed or didn't generate output."},
        {"cancelled while it waits", "echo $$ >'" + pid_file + "'; exec sleep 30", 30, 2, -20,
         "The operation was cancelled."},
    };
    struct Calls {
        std::vector<std::intptr_t> waited;
        std::vector<std::int32_t> bounds;
        std::vector<std::int32_t> other_reasons;
        int cancel_at = 0;
    };
    auto callback = [](std::int32_t reason, std::intptr_t value, std::int32_t count, std::intptr_t user) -> std::int32_t {
        auto* calls = reinterpret_cast<Calls*>(user);
        if (reason != kv::kReasonGeneratorWait) {
            calls->other_reasons.push_back(reason);
            return 1;
        }
        calls->waited.push_back(value);
        calls->bounds.push_back(count);
        return static_cast<int>(calls->waited.size()) == calls->cancel_at ? 0 : 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pid_file.c_str());
        Calls calls;
        calls.cancel_at = c.cancel_at;
        const std::vector<kv_task> tasks = {task(KV_TASK_HEX_GENERATOR, 0, c.command)};
        const auto started = std::chrono::steady_clock::now();
        const kv_result* r = _kv_program3("", 0, 0, 0, 0, 1, tasks.data(), nullptr, nullptr, c.jit_timeout_seconds, 0,
                                          0, callback, reinterpret_cast<std::intptr_t>(&calls));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r->status, c.status);
        EXPECT_STREQ(r->text, c.text);
        EXPECT_TRUE(commands('C').empty());
        // Far below the generator's 30 s, whatever the machine's load.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_TRUE(process_ended(pid_file)) << "the generator's process " << kvtest::read_file(pid_file);
        ASSERT_FALSE(calls.waited.empty());
        EXPECT_TRUE(std::is_sorted(calls.waited.begin(), calls.waited.end()));
        EXPECT_EQ(calls.bounds.front(), static_cast<std::int32_t>(c.jit_timeout_seconds * 1000));
        EXPECT_TRUE(calls.other_reasons.empty());
        if (c.cancel_at != 0) {
            EXPECT_EQ(calls.waited.size(), static_cast<std::size_t>(c.cancel_at));
        }
    }
    EXPECT_TRUE(no_children_left());
    // Without a JIT time-out the bound is the long time-out.
    EXPECT_EQ(kv::generator_bound_ms(0), 60000u);
    _kv_set_timeouts(4, 20);
    EXPECT_EQ(kv::generator_bound_ms(0), 20000u);
    EXPECT_EQ(kv::generator_bound_ms(3), 3000u);
}

// poll takes an int; a longer wait must not turn into a negative time-out,
// which would wait for ever.
TEST(PollTimeout, ClampedToTheLargestInt) {
    EXPECT_EQ(kv::real::poll_timeout_ms(0), 0);
    EXPECT_EQ(kv::real::poll_timeout_ms(4000), 4000);
    EXPECT_EQ(kv::real::poll_timeout_ms(INT_MAX), INT_MAX);
    EXPECT_EQ(kv::real::poll_timeout_ms(std::uint64_t{INT_MAX} + 1), INT_MAX);
    EXPECT_EQ(kv::real::poll_timeout_ms(0xFFFFFFFFu), INT_MAX);
}

// The automatic pace spaces datagrams by waiting for a deadline: the wait
// never ends before it (the part a sleep cannot keep to is watched on the
// clock), and a deadline already past costs nothing.
TEST(PauseUntil, NeverEndsBeforeItsDeadline) {
    for (const std::uint64_t us : {1u, 40u, 100u, 150u, 250u, 1500u, 5000u}) {
        for (int i = 0; i < 5; ++i) {
            const std::uint64_t deadline = kv::real::now_us() + us;
            kv::real::pause_until_us(deadline);
            EXPECT_GE(kv::real::now_us(), deadline) << us << " us";
        }
    }
    const std::uint64_t ms = kv::real::now_ms();
    const std::uint64_t us = kv::real::now_us();
    EXPECT_LE(us / 1000u - ms, 1u);  // one clock
    kv::real::pause_until_us(us - 1000);
    kv::real::pause_until_us(0);
    EXPECT_LT(kv::real::now_us() - us, 1000000u);
}

}  // namespace
