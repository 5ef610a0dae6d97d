// Ctrl-C, SIGTERM and SIGHUP, the files removed when a second one ends
// kvflash at once, and the watchdog of driver calls.
#include "system/signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "common/ipv4.h"
#include "system/neighbour.h"
#include "system/os.h"

namespace kvflash {

namespace {
// The signal that asked kvflash to cancel (SIGINT, SIGTERM or SIGHUP), 0
// while none has come.
volatile std::sig_atomic_t g_signal = 0;

// Files to remove when a second signal ends kvflash at once: fixed buffers,
// so that the handler reads nothing that may be changing.
constexpr int kRemoveSlots = 4;
char g_remove[kRemoveSlots][300];

void say(const char* text, std::size_t size) {
#if defined(_WIN32)
    _write(2, text, static_cast<unsigned>(size));
#else
    if (write(2, text, size) < 0) {
        // Nothing more can be said (a closed terminal after SIGHUP).
    }
#endif
}

extern "C" void on_interrupt(int signal_number) {
#if defined(_WIN32)
    // The C runtime puts the default handler back before it calls this one.
    std::signal(signal_number, on_interrupt);
#endif
    if (g_signal == 0) {
        g_signal = signal_number;
        // Said at once: a wait on a silent target may last the read time-out
        // and its retries before the next step can cancel.
        static const char kCtrlC[] = "\nkvflash: cancelling at the next step; Ctrl-C again to end at once.\n";
#if !defined(_WIN32)
        static const char kTerm[] = "\nkvflash: SIGTERM: cancelling at the next step; a second signal ends at once.\n";
        static const char kHup[] = "\nkvflash: SIGHUP: cancelling at the next step; a second signal ends at once.\n";
        if (signal_number == SIGTERM) {
            say(kTerm, sizeof kTerm - 1);
            return;
        }
        if (signal_number == SIGHUP) {
            say(kHup, sizeof kHup - 1);
            return;
        }
#endif
        say(kCtrlC, sizeof kCtrlC - 1);
        return;
    }
    static const char kMessage[] =
        "\nkvflash: interrupted again: ending at once. The target may be in the middle of a command; "
        "if it does not answer, reset it into its bootloader.\n";
    say(kMessage, sizeof kMessage - 1);
    for (auto& path : g_remove) {
#if defined(_WIN32)
        if (path[0] != '\0') _unlink(path);
#else
        if (path[0] != '\0') unlink(path);
#endif
    }
    _exit(128 + signal_number);
}

#if !defined(_WIN32)
// A write to a pipe whose reader has gone then fails with EPIPE, which
// kvflash reports, instead of ending it silently. A caught signal is the
// default again in every program kvflash starts.
extern "C" void on_broken_pipe(int) {}
#endif
}  // namespace

void remove_on_interrupt(const std::string& path) {
    if (path.size() >= sizeof g_remove[0]) return;
    for (auto& slot : g_remove) {
        if (slot[0] == '\0') {
            std::memcpy(slot, path.c_str(), path.size() + 1);
            return;
        }
    }
}

void forget_on_interrupt(const std::string& path) {
    for (auto& slot : g_remove) {
        if (path == slot) slot[0] = '\0';
    }
}


void install_interrupt_handler() {
    std::signal(SIGINT, on_interrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, on_interrupt);
    // A closed terminal or ssh session: cancelled as SIGTERM is.
    std::signal(SIGHUP, on_interrupt);
    std::signal(SIGPIPE, on_broken_pipe);
#endif
}

bool interrupted() { return g_signal != 0; }

int interrupt_signal() { return g_signal != 0 ? static_cast<int>(g_signal) : SIGINT; }

int cancelled_exit_code() { return 128 + interrupt_signal(); }

bool is_cancelled_exit_code(int code) {
#if defined(_WIN32)
    return code == 128 + SIGINT;
#else
    return code == 128 + SIGINT || code == 128 + SIGTERM || code == 128 + SIGHUP;
#endif
}

std::string interrupt_cause() {
#if !defined(_WIN32)
    if (interrupt_signal() == SIGTERM) return "SIGTERM";
    if (interrupt_signal() == SIGHUP) return "SIGHUP";
#endif
    return "Ctrl-C";
}


// ---- The watchdog of driver calls ----

namespace {
#if defined(_WIN32)
CRITICAL_SECTION g_call_lock;
INIT_ONCE g_call_lock_once = INIT_ONCE_STATIC_INIT;
BOOL CALLBACK init_call_lock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_call_lock);
    return TRUE;
}
void lock_calls() {
    InitOnceExecuteOnce(&g_call_lock_once, init_call_lock, nullptr, nullptr);
    EnterCriticalSection(&g_call_lock);
}
void unlock_calls() { LeaveCriticalSection(&g_call_lock); }
#else
pthread_mutex_t g_call_lock = PTHREAD_MUTEX_INITIALIZER;
void lock_calls() { pthread_mutex_lock(&g_call_lock); }
void unlock_calls() { pthread_mutex_unlock(&g_call_lock); }
#endif
// Guarded by the lock: how deep in driver calls the main thread is, and the
// action. The action is a pointer that is never freed, so that the
// watchdog never sees one destroyed at the end of the process.
int g_call_depth = 0;
std::function<int()>* g_abandon = nullptr;
bool g_watchdog_started = false;

void remove_noted_files() {
    for (auto& path : g_remove) {
#if defined(_WIN32)
        if (path[0] != '\0') _unlink(path);
#else
        if (path[0] != '\0') unlink(path);
#endif
    }
}

// Looks at the signal flag every 50 ms. Once a signal has come, and the main
// thread is inside a driver call kAbandonAfterMs later, it ends the process;
// while the main thread is outside one (it then reaches its own cancel
// soon), it lets it be.
void watch() {
    std::uint32_t waited = 0;
    for (;;) {
        sleep_ms(50);
        if (g_signal == 0) continue;
        waited += 50;
        if (waited < kAbandonAfterMs) continue;
        lock_calls();
        if (g_call_depth == 0) {
            unlock_calls();
            continue;
        }
        // The lock stays taken: the main thread cannot leave the call and
        // write what this thread writes.
        const int code = g_abandon != nullptr && *g_abandon ? (*g_abandon)() : 128 + static_cast<int>(g_signal);
        std::fflush(stdout);
        std::fflush(stderr);
        remove_noted_files();
        forget_neighbour_note();
        _exit(code);
    }
}

#if defined(_WIN32)
DWORD WINAPI watch_thread(LPVOID) {
    watch();
    return 0;
}
#else
void* watch_thread(void*) {
    watch();
    return nullptr;
}
#endif

void start_watchdog() {
    if (g_watchdog_started) return;
    g_watchdog_started = true;
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
#else
    // The signals stay with the main thread: its waits see EINTR as before.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watch_thread, nullptr) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}
}  // namespace

DriverCallScope::DriverCallScope() {
    lock_calls();
    start_watchdog();
    ++g_call_depth;
    unlock_calls();
}

DriverCallScope::~DriverCallScope() {
    lock_calls();
    --g_call_depth;
    unlock_calls();
}

void set_abandon_action(std::function<int()> action) {
    lock_calls();
    if (g_abandon == nullptr) g_abandon = new std::function<int()>;
    *g_abandon = std::move(action);
    unlock_calls();
}

}  // namespace kvflash
