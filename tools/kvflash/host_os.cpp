#include "host_os.h"

#include <csignal>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <net/if.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kvflash {

namespace {
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }
}  // namespace

std::string program_directory() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::string p(path, n);
    const auto slash = p.find_last_of("\\/");
#else
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    const auto slash = p.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    winsize ws{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    return 80;
}

std::uint32_t interface_index_of(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return 0;
#else
    return if_nametoindex(name.c_str());
#endif
}

bool interface_index_exists(std::uint32_t index) {
#if defined(_WIN32)
    (void)index;
    return true;
#else
    char name[IF_NAMESIZE + 1] = {};
    return if_indextoname(index, name) != nullptr;
#endif
}

std::string interface_list() {
    std::string list;
#if !defined(_WIN32)
    struct if_nameindex* all = if_nameindex();
    if (all == nullptr) return list;
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i) {
        if (!list.empty()) list += ", ";
        list += i->if_name;
        list += '=';
        list += std::to_string(i->if_index);
    }
    if_freenameindex(all);
#endif
    return list;
}

void sleep_ms(std::uint32_t ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
#endif
}

void install_interrupt_handler() {
    std::signal(SIGINT, on_interrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, on_interrupt);
#endif
}

bool interrupted() { return g_interrupted != 0; }

}  // namespace kvflash
