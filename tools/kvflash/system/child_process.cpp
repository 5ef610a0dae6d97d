#include "system/child_process.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kvflash {

std::vector<std::string> ChildProcess::take(Stream& s) {
    std::vector<std::string> lines;
    lines.swap(s.lines);
    return lines;
}

void ChildProcess::received(Stream& s, const char* data, std::size_t size) {
    s.partial.append(data, size);
    std::size_t from = 0;
    for (std::size_t at; (at = s.partial.find('\n', from)) != std::string::npos; from = at + 1) {
        std::string line = s.partial.substr(from, at - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.lines.push_back(std::move(line));
    }
    s.partial.erase(0, from);
}

void ChildProcess::close_stream(Stream& s) {
    if (!s.open()) return;
#if defined(_WIN32)
    CloseHandle(reinterpret_cast<HANDLE>(s.handle));
#else
    ::close(static_cast<int>(s.handle));
#endif
    s.handle = -1;
    if (!s.partial.empty()) {
        s.lines.push_back(s.partial);
        s.partial.clear();
    }
}

bool ChildProcess::started() const { return process_ != -1; }

ChildProcess::~ChildProcess() {
    if (running()) {
#if defined(_WIN32)
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
#else
        kill(static_cast<pid_t>(process_), SIGKILL);
#endif
        check_ended(true);
    }
    close_stream(out_);
    close_stream(err_);
#if defined(_WIN32)
    if (started()) CloseHandle(reinterpret_cast<HANDLE>(process_));
#endif
}

#if defined(_WIN32)

std::string own_program_path() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::string("kvflash.exe") : std::string(path, n);
}

namespace {

// One argument quoted as the C runtime splits a command line again.
std::string quote_argument(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    return q + "\"";
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment, std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        error = "cannot create a pipe";
        return false;
    }
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        error = "cannot create a pipe";
        return false;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + quote_argument(a);
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    // The child inherits this process's environment: the variables are set
    // for the start and put back as they were.
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& [name, value] : environment) {
        char old_value[32768];
        const DWORD n = GetEnvironmentVariableA(name.c_str(), old_value, sizeof old_value);
        before.emplace_back(name, n > 0 && n < sizeof old_value ? std::string(old_value, n) : std::string());
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    const BOOL ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    for (const auto& [name, value] : before) SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!ok) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        error = "cannot start " + argv[0] + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(pi.hThread);
    process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    out_.handle = reinterpret_cast<std::intptr_t>(out_read);
    err_.handle = reinterpret_cast<std::intptr_t>(err_read);
    return true;
}

// A console's Ctrl-C reaches every process on it, the children included;
// there is no signal for one child alone.
void ChildProcess::interrupt(int) {}

bool ChildProcess::drain(Stream& s) {
    if (!s.open()) return false;
    char piece[4096];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(reinterpret_cast<HANDLE>(s.handle), nullptr, 0, nullptr, &available, nullptr)) {
            close_stream(s);
            return false;
        }
        if (available == 0) return true;
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(s.handle), piece, sizeof piece < available ? sizeof piece : available, &n,
                      nullptr) ||
            n == 0) {
            close_stream(s);
            return false;
        }
        received(s, piece, n);
    }
}

void ChildProcess::check_ended(bool wait) {
    if (!running()) return;
    const HANDLE h = reinterpret_cast<HANDLE>(process_);
    if (WaitForSingleObject(h, wait ? INFINITE : 0) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    ended_ = true;
    normal_exit_ = true;
    exit_code_ = static_cast<int>(code);
    end_text_ = "exit code " + std::to_string(exit_code_);
}

void ChildProcess::serve(const std::vector<ChildProcess*>& children, int timeout_ms) {
    // Pipes cannot be waited on together with processes here: look every 20 ms.
    for (int waited = 0;; waited += 20) {
        bool any = false;
        for (ChildProcess* c : children) {
            if (!c->running()) continue;
            const std::size_t before = c->out_.lines.size() + c->err_.lines.size();
            c->drain(c->out_);
            c->drain(c->err_);
            c->check_ended(false);
            if (!c->running()) {
                c->drain(c->out_);
                c->drain(c->err_);
                c->close_stream(c->out_);
                c->close_stream(c->err_);
            }
            any = any || !c->running() || c->out_.lines.size() + c->err_.lines.size() != before;
        }
        if (any || waited >= timeout_ms) return;
        Sleep(20);
    }
}

#else

std::string own_program_path() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n <= 0 ? std::string("kvflash") : std::string(path, static_cast<std::size_t>(n));
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment, std::string& error) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const auto& v) { return v.first == name; });
        if (!replaced) variables.emplace_back(entry);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // A process group of its own: a Ctrl-C at the terminal reaches the
    // runner alone, which passes it on once. In the terminal's group a
    // board would hear it twice, and take the second for "end at once".
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SIGPIPE, which kvflash catches, is the default again in the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attributes, pointers.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    process_ = pid;
    out_.handle = out[0];
    err_.handle = err[0];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    return true;
}

void ChildProcess::interrupt(int signal_number) {
    if (running()) kill(static_cast<pid_t>(process_), signal_number);
}

bool ChildProcess::drain(Stream& s) {
    if (!s.open()) return false;
    char piece[4096];
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(s.handle), piece, sizeof piece);
        if (n > 0) {
            received(s, piece, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close_stream(s);
        return false;
    }
}

void ChildProcess::check_ended(bool wait) {
    if (!running()) return;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(process_), &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<pid_t>(process_)) return;
    ended_ = true;
    if (WIFEXITED(status)) {
        normal_exit_ = true;
        exit_code_ = WEXITSTATUS(status);
        end_text_ = "exit code " + std::to_string(exit_code_);
    } else {
        exit_code_ = -1;
        const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        end_text_ = "ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
}

void ChildProcess::serve(const std::vector<ChildProcess*>& children, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<std::pair<ChildProcess*, Stream*>> owners;
    for (ChildProcess* c : children) {
        for (Stream* s : {&c->out_, &c->err_}) {
            if (!s->open()) continue;
            fds.push_back({static_cast<int>(s->handle), POLLIN, 0});
            owners.emplace_back(c, s);
        }
    }
    // A child whose streams are closed is only waited for; a grandchild that
    // kept its pipes open must not hide that the child itself has ended.
    const int wait = fds.empty() ? 0 : timeout_ms;
    if (!fds.empty()) {
        const int n = poll(fds.data(), fds.size(), wait);
        if (n > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents != 0) owners[i].first->drain(*owners[i].second);
            }
        }
    } else if (timeout_ms > 0) {
        usleep(static_cast<useconds_t>(timeout_ms < 50 ? timeout_ms : 50) * 1000u);
    }
    for (ChildProcess* c : children) {
        c->check_ended(false);
        if (c->started() && !c->running()) {
            c->drain(c->out_);
            c->drain(c->err_);
            c->close_stream(c->out_);
            c->close_stream(c->err_);
        }
    }
}

#endif

}  // namespace kvflash
