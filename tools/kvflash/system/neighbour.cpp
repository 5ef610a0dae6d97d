// The driver's neighbour entry, what a killed kvflash left behind, and
// the host's neighbour table and routes.
#include "system/neighbour.h"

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
#include "system/os.h"

namespace kvflash {

namespace {
#if !defined(_WIN32)
// The note of this process: fixed, so that the watchdog reads nothing that
// may be changing.
char g_note_path[300];

std::string note_prefix() { return temporary_folder() + "/kvflash-neigh-"; }

std::string mac_text(const std::uint8_t m[6]) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

std::string ip_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// Runs argv (no shell) and returns what it wrote on standard output; empty
// when it cannot be run.
std::string run_captured(const std::vector<std::string>& argv) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return {};
    }
    if (pid == 0) {
        dup2(ends[1], 1);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 2);
        }
        close(ends[0]);
        close(ends[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 65536) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

bool is_loopback(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    const bool loopback = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    close(fd);
    return loopback;
}

// "192.168.0.100 lladdr 00:1a:f1:01:02:03 PERMANENT" for the target on that
// interface, when the table holds that entry.
bool permanent_entry(const std::string& ip, const std::string& mac, const std::string& device) {
    const std::string out = run_captured({"ip", "-4", "neigh", "show", ip, "dev", device});
    return out.find("lladdr " + mac) != std::string::npos && out.find("PERMANENT") != std::string::npos;
}

void delete_entry(const std::string& ip, const std::string& mac, const std::string& device) {
    if (permanent_entry(ip, mac, device)) run_captured({"ip", "-4", "neigh", "del", ip, "dev", device});
}
#endif
}  // namespace

void note_neighbour_entry(const NeighbourNote& note) {
#if defined(_WIN32)
    // The driver's unload starts the delete even when the process is ended.
    (void)note;
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(note.interface_index, name) == nullptr || is_loopback(name)) return;
    const std::string ip = ip_text(note.ip);
    const std::string mac = mac_text(note.mac);
    // An entry that was there before is the user's: it stays.
    const bool there = permanent_entry(ip, mac, name);
    const std::string path = note_prefix() + std::to_string(getpid());
    std::ofstream out(path, std::ios::trunc);
    out << ip << ' ' << mac << ' ' << name << ' ' << (there ? "kept" : "made") << '\n';
    out.close();
    if (!out || path.size() >= sizeof g_note_path) {
        std::remove(path.c_str());
        return;
    }
    std::memcpy(g_note_path, path.c_str(), path.size() + 1);
#endif
}

void forget_neighbour_note() {
#if !defined(_WIN32)
    if (g_note_path[0] != '\0') unlink(g_note_path);
    g_note_path[0] = '\0';
#endif
}

void remove_neighbour_entry(const NeighbourNote& note) {
#if defined(_WIN32)
    (void)note;
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(note.interface_index, name) == nullptr || is_loopback(name)) return;
    // The note says whether the entry was there before.
    std::ifstream in(g_note_path);
    std::string ip, mac, device, whose;
    in >> ip >> mac >> device >> whose;
    if (whose == "kept") return;
    delete_entry(ip_text(note.ip), mac_text(note.mac), name);
#endif
}

std::string clean_leftovers() {
#if defined(_WIN32)
    return {};
#else
    const std::string folder = temporary_folder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return {};
    int logs = 0;
    std::vector<std::string> entries;
    const auto dead = [](const std::string& digits) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        return pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    };
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
        // kvflash-log-<pid>-XXXXXX and kvflash-<pid>-XXXXXX: a debug log or an
        // input kept for the driver.
        for (const char* prefix : {"kvflash-log-", "kvflash-"}) {
            if (!name.starts_with(prefix)) continue;
            const std::string rest = name.substr(std::strlen(prefix));
            const auto dash = rest.find('-');
            if (dash == std::string::npos || rest.size() - dash != 7 || !dead(rest.substr(0, dash))) break;
            if (unlink(path.c_str()) == 0 && std::strcmp(prefix, "kvflash-log-") == 0) ++logs;
            break;
        }
        if (name.starts_with("kvflash-neigh-") && dead(name.substr(14))) {
            std::ifstream in(path);
            std::string ip, mac, device, whose;
            in >> ip >> mac >> device >> whose;
            if (whose == "made" && permanent_entry(ip, mac, device)) {
                run_captured({"ip", "-4", "neigh", "del", ip, "dev", device});
                entries.push_back(ip + " (" + mac + ") on " + device);
            }
            unlink(path.c_str());
        }
    }
    closedir(dir);
    std::string said;
    if (logs > 0) said = std::to_string(logs) + (logs == 1 ? " temporary debug log" : " temporary debug logs");
    for (const std::string& entry : entries) {
        said += (said.empty() ? "" : ", ") + std::string("the neighbour entry of ") + entry;
    }
    return said;
#endif
}


bool interface_is_loopback(std::uint32_t interface_index) {
#if defined(_WIN32)
    (void)interface_index;
    return false;
#else
    char name[IF_NAMESIZE + 1] = {};
    return if_indextoname(interface_index, name) != nullptr && is_loopback(name);
#endif
}

bool route_exists(std::uint32_t ip) {
#if defined(_WIN32)
    (void)ip;
    return true;
#else
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41825);
    to.sin_addr.s_addr = htonl(ip);
    const bool unreachable = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ENETUNREACH;
    close(fd);
    return !unreachable;
#endif
}

std::string neighbour_mac(std::uint32_t ip, std::uint32_t interface_index, bool* permanent) {
    if (permanent != nullptr) *permanent = false;
#if defined(_WIN32)
    (void)ip;
    (void)interface_index;
    return {};
#else
    char name[IF_NAMESIZE + 1] = {};
    if (if_indextoname(interface_index, name) == nullptr || is_loopback(name)) return {};
    const std::string out = run_captured({"ip", "-4", "neigh", "show", ip_text(ip), "dev", name});
    const auto at = out.find("lladdr ");
    if (at == std::string::npos) return {};
    if (permanent != nullptr) *permanent = out.find("PERMANENT") != std::string::npos;
    return out.substr(at + 7, 17);
#endif
}

}  // namespace kvflash
