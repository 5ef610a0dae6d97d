#include "system/os.h"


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

namespace kvflash {

#if !defined(_WIN32)
std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}
#endif

std::string temporary_file(const char* prefix) {
#if defined(_WIN32)
    char folder[MAX_PATH + 1] = {};
    char name[MAX_PATH + 1] = {};
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, prefix, 0, name) == 0) return {};
    return name;
#else
    // The process id in the name tells clean_leftovers whose file it is.
    std::string pattern = temporary_folder() + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) return {};
    close(fd);
    return buffer.data();
#endif
}

void set_environment(const char* name, const std::string& value) {
#if defined(_WIN32)
    // The driver DLL reads its settings with the C runtime's getenv.
    std::string assignment = std::string(name) + "=" + value;
    _putenv(assignment.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

bool folder_writable(const std::string& path) {
    const auto slash = path.find_last_of(
#if defined(_WIN32)
        "\\/"
#else
        "/"
#endif
    );
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
#if defined(_WIN32)
    return _access(folder.c_str(), 2) == 0;
#else
    return access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

bool file_writable(const std::string& path) {
#if defined(_WIN32)
    return _access(path.c_str(), 2) == 0;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}

void read_stdin_as_bytes() {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

bool replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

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

bool stdout_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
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

namespace {

// An IPv4 socket address's address, dotted (its bytes are in network order).
std::string dotted(const sockaddr* sa) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::vector<HostInterface> host_interfaces() {
    std::vector<HostInterface> all;
#if defined(_WIN32)
    // The IP helper, found at run time.
    using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
    static const HMODULE iphlpapi = LoadLibraryA("iphlpapi.dll");
    GetAdaptersAddressesFn get = nullptr;
    if (iphlpapi != nullptr) {
        const FARPROC f = GetProcAddress(iphlpapi, "GetAdaptersAddresses");
        static_assert(sizeof get == sizeof f);
        std::memcpy(&get, &f, sizeof get);
    }
    if (get == nullptr) return all;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = get(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return all;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        HostInterface i;
        i.index = a->IfIndex;
        char name[256] = {};
        if (a->FriendlyName != nullptr) {
            WideCharToMultiByte(CP_ACP, 0, a->FriendlyName, -1, name, sizeof name - 1, nullptr, nullptr);
        }
        i.name = name;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            i.ipv4.push_back(dotted(sa));
        }
        all.push_back(std::move(i));
    }
#else
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return all;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) all.push_back({n->if_index, n->if_name, {}});
    if_freenameindex(names);
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) == 0) {
        for (const ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            for (HostInterface& i : all) {
                if (i.name != a->ifa_name) continue;
                i.ipv4.push_back(dotted(a->ifa_addr));
            }
        }
        freeifaddrs(addresses);
    }
#endif
    return all;
}

bool interface_index_exists(std::uint32_t index) {
    const std::vector<HostInterface> all = host_interfaces();
#if defined(_WIN32)
    if (all.empty()) return true;  // the system cannot tell
#endif
    return std::any_of(all.begin(), all.end(), [&](const HostInterface& i) { return i.index == index; });
}

std::string interface_list() {
    std::string list;
    for (const HostInterface& i : host_interfaces()) {
        if (!list.empty()) list += ", ";
#if defined(_WIN32)
        // Windows names an interface by its index only.
        list += std::to_string(i.index);
        if (!i.name.empty()) list += " \"" + i.name + "\"";
#else
        list += i.name + "=" + std::to_string(i.index);
#endif
        std::string addresses;
        for (const std::string& a : i.ipv4) addresses += (addresses.empty() ? "" : " ") + a;
        list += " (" + (addresses.empty() ? std::string("no IPv4 address") : addresses) + ")";
    }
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

}  // namespace kvflash
