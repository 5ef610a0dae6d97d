// The driver's POSIX platform layer with its UDP send and receive recorded
// (see recording.h). The real functions are built under other names; the
// driver's calls reach the recording ones below, which call them.
#include <chrono>
#include <string>
#include <vector>

#define udp_send_to posix_udp_send_to
#define udp_receive_from posix_udp_receive_from
#define udp_receive_queued posix_udp_receive_queued
#include "platform/posix.cpp"
#undef udp_send_to
#undef udp_receive_from
#undef udp_receive_queued

#include "recording.h"

namespace kvbench::recording {
namespace {

struct Entry {
    bool sent;
    std::uint32_t address;
    std::uint16_t port;
    std::uint64_t at_ns;
    std::size_t offset;
    std::size_t length;
};

std::vector<Entry> g_entries;
std::string g_bytes;
std::size_t g_entry_room = 0;
std::size_t g_overflow = 0;
bool g_on = false;

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void keep(bool sent, std::uint32_t address, std::uint16_t port, const void* data, int count) {
    if (!g_on || count < 0) return;
    const auto n = static_cast<std::size_t>(count);
    if (g_entries.size() == g_entry_room || g_bytes.size() + n > g_bytes.capacity()) {
        ++g_overflow;
        return;
    }
    g_entries.push_back(Entry{sent, address, port, steady_ns(), g_bytes.size(), n});
    g_bytes.append(static_cast<const char*>(data), n);
}

}  // namespace

void reserve(std::size_t datagrams, std::size_t bytes) {
    g_entries.assign(datagrams, Entry{});
    g_entries.clear();
    g_entry_room = datagrams;
    g_bytes.assign(bytes, '\0');
    g_bytes.clear();
}

void start() {
    g_entries.clear();
    g_bytes.clear();
    g_overflow = 0;
    g_on = true;
}

void stop() { g_on = false; }
std::size_t size() { return g_entries.size(); }
std::size_t overflow() { return g_overflow; }

Datagram at(std::size_t i) {
    const Entry& e = g_entries[i];
    return Datagram{e.sent, e.address, e.port, e.at_ns, std::string_view(g_bytes).substr(e.offset, e.length)};
}

}  // namespace kvbench::recording

namespace kv::plat {

int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count);
int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address);
int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address);

int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count) {
    const int n = posix_udp_send_to(s, address, port, data, count);
    if (n >= 0) kvbench::recording::keep(true, address, port, data, count);
    return n;
}

int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    std::uint32_t from = 0;
    const int n = posix_udp_receive_from(s, buffer, capacity, &from);
    if (from_address != nullptr) *from_address = from;
    if (n >= 0) kvbench::recording::keep(false, from, 0, buffer, n);
    return n;
}

int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address) {
    std::uint32_t from = 0;
    const int n = posix_udp_receive_queued(s, buffer, capacity, &from);
    if (from_address != nullptr) *from_address = from;
    if (n >= 0) kvbench::recording::keep(false, from, 0, buffer, n);
    return n;
}

}  // namespace kv::plat
