// lpcsim run as a process for a test or a benchmark: started with its
// arguments, its standard output and error (the "listening on" line, the
// trace, the summary) in a file, waited for until it listens, stopped with
// SIGTERM (SIGKILL if it does not end), the file removed when it is its own.
// The one place that starts lpcsim as a process; the rooms' fixtures
// (tests/integration/harness.h, bench/process_support.h) are thin shapes of it.
//
// KV_LPCSIM_PATH names the lpcsim program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kvtest {

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The arguments of an lpcsim that listens on `listen` ("address" or
// "address:port"), followed by args.
inline std::vector<std::string> listening_on(const std::string& listen, std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", listen});
    return args;
}

class LpcsimProcess {
public:
    // Starts lpcsim with args; its output goes to out_file, or (none named)
    // to a file of its own in the temporary folder.
    explicit LpcsimProcess(std::vector<std::string> args, std::string out_file = {})
        : args_(std::move(args)), out_path_(std::move(out_file)), own_file_(out_path_.empty()) {
        if (own_file_) {
            static std::atomic<int> counter{0};
            out_path_ = (std::filesystem::temp_directory_path() /
                         ("kv_lpcsim_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".out"))
                            .string();
        }
        std::vector<std::string> argv_text = {KV_LPCSIM_PATH};
        argv_text.insert(argv_text.end(), args_.begin(), args_.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, KV_LPCSIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    LpcsimProcess(const LpcsimProcess&) = delete;
    LpcsimProcess& operator=(const LpcsimProcess&) = delete;
    ~LpcsimProcess() {
        stop();
        if (own_file_) {
            std::error_code ignored;
            std::filesystem::remove(out_path_, ignored);
        }
    }

    // Whether it says it listens, waiting up to timeout_ms for the line; false
    // at once when it ended without.
    bool ready(int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!listening_) {
            const bool ended = !running();
            listening_ = output().find("listening on") != std::string::npos;
            if (listening_ || ended || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return listening_;
    }

    // Waits up to timeout_ms for it to end by itself: its exit status, or -1
    // (still running, ended by a signal, or never started).
    int wait(int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return running() ? -1 : status_;
    }

    // SIGTERM (it prints its summary then) and its exit status; SIGKILL and
    // -1 when it has not ended within timeout_ms.
    int stop(int timeout_ms = 10000) {
        if (!running()) return status_;
        ::kill(pid_, SIGTERM);
        const int status = wait(timeout_ms);
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
        }
        return status;
    }

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // What it wrote so far (or in all, once ended).
    std::string output() const { return file_text(out_path_); }
    const std::string& output_path() const { return out_path_; }
    // Its flash file (the value of --flash) as it is now; empty without one.
    std::string flash() const {
        for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
            if (args_[i] == "--flash") return file_text(args_[i + 1]);
        }
        return {};
    }

private:
    // Reaps it once it has ended, keeping its exit status.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == 0 || (got < 0 && errno == EINTR)) return true;
        status_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }

    std::vector<std::string> args_;
    std::string out_path_;
    bool own_file_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool listening_ = false;
};

}  // namespace kvtest
