// A child process whose standard output and standard error come back through
// pipes, line by line: the runner of --targets starts one kvflash per board
// this way and serves all of them from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvflash {

// The path of the running program, to start it again for each board.
std::string own_program_path();

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed and waited for: none is left behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program; stdin reads nothing; the child's environment
    // is this process's with `environment` (name, value) set on top. False
    // with `error`.
    bool start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment, std::string& error);
    bool started() const;
    bool running() const { return started() && !ended_; }
    // The signal that cancels the runner (Ctrl-C, SIGTERM, SIGHUP) for this
    // child alone: it cancels at its next step.
    void interrupt(int signal_number);

    // Complete lines received since the last call (without their line end).
    std::vector<std::string> take_out_lines() { return take(out_); }
    std::vector<std::string> take_err_lines() { return take(err_); }

    // Once ended: the exit code, or -1 with `end_text` naming the signal.
    int exit_code() const { return exit_code_; }
    bool exited_normally() const { return normal_exit_; }
    const std::string& end_text() const { return end_text_; }

    // Waits up to timeout_ms for any of the children to write or end, and
    // takes what came. Returns early on a signal (Ctrl-C).
    static void serve(const std::vector<ChildProcess*>& children, int timeout_ms);

private:
    struct Stream {
        std::intptr_t handle = -1;
        std::string partial;
        std::vector<std::string> lines;
        bool open() const { return handle != -1; }
    };
    static std::vector<std::string> take(Stream& s);
    void received(Stream& s, const char* data, std::size_t size);
    // Reads what is there without blocking; false at the end of the stream.
    bool drain(Stream& s);
    void close_stream(Stream& s);
    void check_ended(bool wait);

    Stream out_;
    Stream err_;
    std::intptr_t process_ = -1;  // pid on POSIX, process handle on Windows
    bool ended_ = false;
    bool normal_exit_ = false;
    int exit_code_ = -1;
    std::string end_text_;
};

}  // namespace kvflash
