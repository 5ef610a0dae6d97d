// Which other process holds UDP port 41825 in a way that would take or
// confuse a target's answers.
#include "system/port_holders.h"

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

std::string udp_port_conflict(std::uint32_t target_ip) {
#if defined(_WIN32)
    (void)target_ip;
    return {};
#else
    constexpr unsigned kPort = 41825;
    struct Holder {
        std::string local;
        std::string remote;
        std::string inode;
    };
    std::vector<Holder> holders;
    // The address the target's answers come to: this host's source address
    // toward it.
    std::uint32_t answers_to = 0;
    {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(target_ip);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&from), &size) == 0) {
            answers_to = ntohl(from.sin_addr.s_addr);
        }
        if (probe >= 0) close(probe);
    }
    // /proc/net/udp writes an IPv4 address as the hexadecimal of its 32-bit
    // value in this host's byte order.
    const auto v4_text = [](const std::string& hex) -> std::uint32_t {
        const std::uint32_t raw = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        std::uint8_t b[4];
        std::memcpy(b, &raw, 4);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        const bool v6 = std::strstr(table, "udp6") != nullptr;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.find(':');
            const auto rcolon = remote.find(':');
            if (colon == std::string::npos || rcolon == std::string::npos) continue;
            if (std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16) != kPort) continue;
            std::string local_host = local.substr(0, colon);
            std::string remote_host = remote.substr(0, rcolon);
            const unsigned long remote_port = std::strtoul(remote.substr(rcolon + 1).c_str(), nullptr, 16);
            // IPv6: the wildcard, or an IPv4-mapped address in its last word.
            bool local_any;
            bool remote_none;
            std::uint32_t local_v4 = 0;
            std::uint32_t remote_v4 = 0;
            if (v6) {
                const bool lmapped = local_host.size() == 32 && local_host.compare(0, 24, "0000000000000000FFFF0000") == 0;
                const bool rmapped = remote_host.size() == 32 && remote_host.compare(0, 24, "0000000000000000FFFF0000") == 0;
                local_any = local_host == std::string(32, '0');
                remote_none = remote_host == std::string(32, '0') && remote_port == 0;
                if (lmapped) local_v4 = v4_text(local_host.substr(24));
                if (rmapped) remote_v4 = v4_text(remote_host.substr(24));
                if (!local_any && !lmapped) continue;  // an IPv6 address of its own: never the target's answers
            } else {
                local_v4 = v4_text(local_host);
                remote_v4 = v4_text(remote_host);
                local_any = local_v4 == 0;
                remote_none = remote_v4 == 0 && remote_port == 0;
            }
            // Unconnected, it gets what arrives for its address: the answers
            // when it is bound to every address or to the one the target
            // answers to, not when it is another simulated target's own.
            const bool unconnected_elsewhere =
                remote_none && local_v4 != target_ip && (local_any || local_v4 == answers_to);
            const bool same_target = !remote_none && remote_v4 == target_ip;
            if (!unconnected_elsewhere && !same_target) continue;
            holders.push_back({local_any ? std::string("*") : kvtools::format_ipv4(local_v4),
                               remote_none ? std::string() : kvtools::format_ipv4(remote_v4), inode});
        }
    }
    if (holders.empty()) return {};
    const Holder& h = holders.front();
    // Its process, where this user may look at the process's files.
    std::string owner;
    if (DIR* procs = opendir("/proc")) {
        const std::string wanted = "socket:[" + h.inode + "]";
        while (dirent* e = readdir(procs)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || !owner.empty()) continue;
            const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
            DIR* fds = opendir(fd_dir.c_str());
            if (fds == nullptr) continue;
            while (dirent* f = readdir(fds)) {
                char link[128] = {};
                const std::string fd_path = fd_dir + "/" + f->d_name;
                const ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
                if (n > 0 && wanted == link) {
                    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                    std::string name;
                    std::getline(comm, name);
                    owner = "process " + std::string(e->d_name) + " (" + name + ")";
                    break;
                }
            }
            closedir(fds);
        }
        closedir(procs);
    }
    std::string text = (owner.empty() ? std::string("another process (not one of yours, or not visible)") : owner) +
                       " holds UDP port 41825 (" + (h.local == "*" ? std::string("on every address") : "on " + h.local) +
                       (h.remote.empty() ? std::string(", not connected") : ", connected to " + h.remote) + ")";
    text += h.remote.empty() ? ", so it would receive answers meant for kvflash"
                             : ", the same target, so the two would take each other's answers";
    return text;
#endif
}

}  // namespace kvflash
