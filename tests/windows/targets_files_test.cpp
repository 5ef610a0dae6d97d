// The Win32 platform layer's part in "one driver per target" and in reading
// only regular files, on a real implementation of Win32: a socket connected
// to a peer hears that peer only, a target claim keeps a second process away
// until it is given up, and a directory, a pipe or a device is no file to
// read.
//
// kvwtargets.exe --claim A.B.C.D is the second process: it tries the claim
// and ends with 1 (claimed), 2 (held elsewhere) or 3 (failed).
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hex_text.h"
#include "platform/platform.h"
#include "runner.h"

namespace plat = kv::plat;

namespace {

constexpr std::uint32_t kClaimed = 0x7F000063u;  // 127.0.0.99

std::string self_path() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

constexpr std::uint32_t kCardA = 1;
constexpr std::uint32_t kCardB = 2;

// What a second process gets when it tries the claim on 127.0.0.99 behind
// card (1 or 2).
std::uint32_t claim_in_another_process(std::uint32_t card = kCardA) {
    std::uint32_t exit_code = 0;
    const plat::RunResult r =
        plat::run_program(self_path().c_str(), card == kCardA ? "--claim1" : "--claim2", 10000, &exit_code);
    return r == plat::RunResult::ended ? exit_code : 100;
}

void claim_keeps_a_second_process_away() {
    KW_EXPECT_EQ(claim_in_another_process(), 1u);  // free: the child claims it and ends, which frees it
    KW_ASSERT(plat::claim_target(kCardA, kClaimed) == plat::ClaimResult::claimed);
    KW_EXPECT(plat::claim_target(kCardA, kClaimed) == plat::ClaimResult::claimed);  // ours already
    KW_EXPECT_EQ(claim_in_another_process(), 2u);
    // The same address behind another card is another board.
    KW_EXPECT_EQ(claim_in_another_process(kCardB), 1u);
    plat::release_target_claim(kCardA, 0x7F000064u);  // not the one held: no change
    plat::release_target_claim(kCardB, kClaimed);     // nor this
    KW_EXPECT_EQ(claim_in_another_process(), 2u);
    plat::release_target_claim(kCardA, kClaimed);
    KW_EXPECT_EQ(claim_in_another_process(), 1u);
    // A claim on another board gives up the first.
    KW_ASSERT(plat::claim_target(kCardA, kClaimed) == plat::ClaimResult::claimed);
    KW_ASSERT(plat::claim_target(kCardB, kClaimed) == plat::ClaimResult::claimed);
    KW_EXPECT_EQ(claim_in_another_process(), 1u);
    KW_EXPECT_EQ(claim_in_another_process(kCardB), 2u);
    plat::release_target_claim(kCardB, kClaimed);
}

struct WinsockSession {
    WinsockSession() { ok = plat::socket_layer_start(); }
    ~WinsockSession() {
        if (ok) plat::socket_layer_stop();
    }
    bool ok = false;
};

// The loopback as the IP helper lists it, an index that names nothing, and
// a socket bound to the loopback's address with the outgoing interface set.
void loopback_interface_binds() {
    WinsockSession session;
    KW_ASSERT(session.ok);
    plat::InterfaceInfo lo;
    KW_ASSERT(plat::interface_info(1, &lo));
    KW_EXPECT_EQ(lo.ipv4, 0x7F000001u);
    std::printf("    interface 1: \"%s\", %u.%u.%u.%u\n", lo.name, lo.ipv4 >> 24, (lo.ipv4 >> 16) & 0xFFu,
                (lo.ipv4 >> 8) & 0xFFu, lo.ipv4 & 0xFFu);
    plat::InterfaceInfo none;
    KW_EXPECT(!plat::interface_info(0x7FFF0000u, &none));
    const plat::Socket s = plat::udp_open();
    KW_EXPECT(plat::udp_bind_interface(s, 1, lo.ipv4, 41883) == plat::BindResult::bound);
    plat::udp_close(s);
}

SOCKET peer_socket(std::uint16_t* port) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

void send_from(SOCKET peer, std::uint16_t to_port, const char* text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(0x7F000001u);
    sendto(peer, text, static_cast<int>(std::strlen(text)), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Every datagram that arrives within a short wait, joined.
std::string drain(plat::Socket s) {
    std::string got;
    char buffer[100];
    while (plat::udp_wait_readable(s, 200) == plat::WaitResult::readable) {
        const int n = plat::udp_receive_from(s, buffer, sizeof buffer, nullptr);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Two sockets on one port with address reuse, each connected to its own peer:
// each hears its own peer only. Then both connected to one peer: the system
// hands each datagram to one of them (which one is printed, not relied on).
void connected_sockets_hear_their_own_peer() {
    WinsockSession session;
    KW_ASSERT(session.ok);
    constexpr std::uint16_t kPort = 41879;
    std::uint16_t port_one = 0;
    std::uint16_t port_two = 0;
    SOCKET one = peer_socket(&port_one);
    SOCKET two = peer_socket(&port_two);
    const plat::Socket a = plat::udp_open();
    const plat::Socket b = plat::udp_open();
    KW_ASSERT(plat::udp_bind_any(a, kPort) && plat::udp_bind_any(b, kPort));
    KW_ASSERT(plat::udp_connect(a, 0x7F000001u, port_one));
    KW_ASSERT(plat::udp_connect(b, 0x7F000001u, port_two));
    send_from(one, kPort, "1");
    send_from(two, kPort, "2");
    send_from(one, kPort, "1");
    KW_EXPECT_STREQ(drain(a).c_str(), "11");
    KW_EXPECT_STREQ(drain(b).c_str(), "2");
    // Sends go to the connected peer.
    KW_EXPECT_EQ(plat::udp_send_to(a, 0x7F000001u, port_one, "x", 1), 1);
    KW_EXPECT_STREQ(drain(static_cast<plat::Socket>(one)).c_str(), "x");

    KW_ASSERT(plat::udp_connect(b, 0x7F000001u, port_one));
    for (int i = 0; i < 4; ++i) send_from(one, kPort, "s");
    const std::string to_a = drain(a);
    const std::string to_b = drain(b);
    KW_EXPECT_EQ(to_a.size() + to_b.size(), std::size_t{4});
    std::printf("    both connected to one peer: the first socket got %u, the second %u of 4\n",
                static_cast<unsigned>(to_a.size()), static_cast<unsigned>(to_b.size()));

    // Dissolved: the socket takes any peer's datagrams again.
    KW_EXPECT(plat::udp_connect(a, 0, 0));
    KW_EXPECT(plat::udp_connect(b, 0x7F000001u, port_two));
    send_from(one, kPort, "u");
    KW_EXPECT_STREQ(drain(a).c_str(), "u");
    plat::udp_close(a);
    plat::udp_close(b);
    closesocket(one);
    closesocket(two);
}

// A connected peer that is not listening answers with "port unreachable";
// that is no answer and no failure: sends still go out and a read times out.
//
// Wine does not behave like Windows here: it never reports the ICMP message
// to a UDP socket, so this passes under Wine with or without udp_open's
// WSAIoctl(SIO_UDP_CONNRESET, FALSE). On Windows, without it, every ICMP
// "port unreachable" fails the next recvfrom with WSAECONNRESET (and the
// wait reports the socket readable), which is what this scenario would then
// show.
void peer_not_listening_is_silence() {
    WinsockSession session;
    KW_ASSERT(session.ok);
    std::uint16_t gone_port = 0;
    SOCKET gone = peer_socket(&gone_port);
    closesocket(gone);
    const plat::Socket s = plat::udp_open();
    KW_ASSERT(plat::udp_bind_any(s, 41881));
    KW_ASSERT(plat::udp_connect(s, 0x7F000001u, gone_port));
    for (int i = 0; i < 3; ++i) {
        KW_EXPECT_EQ(plat::udp_send_to(s, 0x7F000001u, gone_port, "?", 1), 1);
        Sleep(20);
    }
    KW_EXPECT(plat::udp_wait_readable(s, 300) == plat::WaitResult::timed_out);
    plat::udp_close(s);
}

// A claim that another user or an elevated process holds: the name exists,
// and this process may not open it (here a mutex whose DACL has no entry).
// And one that an earlier driver, which claimed by address alone, holds in
// either namespace: that keeps the address away on every card.
void claims_that_cannot_be_opened_are_held() {
    constexpr std::uint32_t kOther = 0x7F000062u;  // 127.0.0.98
    kvwin::NoAccess nobody;
    KW_ASSERT(nobody.make());
    struct Case {
        const char* name;
        SECURITY_ATTRIBUTES* attributes;
    };
    const Case cases[] = {
        {"Global\\KestrovanARMEthernet.41825.127.0.0.98", &nobody.sa},
        {"Local\\KestrovanARMEthernet.41825.127.0.0.98", &nobody.sa},
        {"Local\\KestrovanARMEthernet.41825.127.0.0.98", nullptr},
        {"Global\\KestrovanARMEthernet.41825.if1.127.0.0.98", &nobody.sa},
    };
    for (const Case& c : cases) {
        const HANDLE held = CreateMutexA(c.attributes, FALSE, c.name);
        KW_ASSERT(held != nullptr);
        KW_EXPECT(plat::claim_target(kCardA, kOther) == plat::ClaimResult::held_elsewhere);
        CloseHandle(held);
        KW_EXPECT(plat::claim_target(kCardA, kOther) == plat::ClaimResult::claimed);
        plat::release_target_claim(kCardA, kOther);
    }
}

std::string temp_dir() {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof dir, dir);
    return dir;
}

// Only a disk file opens for reading; nothing waits on a pipe or a device.
void only_disk_files_are_read() {
    const std::string dir = temp_dir() + "kvw files " + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "\\image.hex";
    {
        std::FILE* w = plat::open_file(file.c_str(), "w");
        KW_ASSERT(w != nullptr);
        std::fputs(":00000001FF\n", w);
        std::fclose(w);
    }
    std::FILE* r = plat::open_file(file.c_str(), "r");
    KW_EXPECT(r != nullptr);
    if (r != nullptr) {
        char line[32] = {};
        KW_EXPECT(std::fgets(line, sizeof line, r) != nullptr);
        KW_EXPECT_STREQ(line, ":00000001FF\n");  // text mode: the line ends in a line feed
        std::fclose(r);
    }
    std::FILE* rb = plat::open_file(file.c_str(), "rb");
    KW_EXPECT(rb != nullptr);
    if (rb != nullptr) std::fclose(rb);

    const std::string pipe_name = "\\\\.\\pipe\\kvw pipe " + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 512, 512, 0,
                                         nullptr);
    KW_EXPECT(pipe != INVALID_HANDLE_VALUE);
    for (const std::string& not_a_file : {dir, pipe_name, std::string("NUL"), dir + "\\missing.hex"}) {
        std::FILE* f = plat::open_file(not_a_file.c_str(), "r");
        if (!KW_EXPECT(f == nullptr)) {
            std::printf("    opened for reading: %s\n", not_a_file.c_str());
            std::fclose(f);
        }
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
}

// Every file the driver opens is one that no child inherits, and each mode
// keeps its meaning: "w" truncates and writes text (CRLF), "ab" appends bytes.
void files_are_not_inherited() {
    const std::string dir = temp_dir() + "kvw inherit " + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "\\out.txt";
    struct Case {
        const char* mode;
        const char* write;
        const char* content;  // the bytes on disk afterwards
    };
    const Case cases[] = {
        {"w", "one\n", "one\r\n"},
        {"ab", "two\n", "one\r\ntwo\n"},
        {"w", "x", "x"},
        {"r", nullptr, "x"},
        {"rb", nullptr, "x"},
    };
    for (const Case& c : cases) {
        std::FILE* f = plat::open_file(file.c_str(), c.mode);
        if (!KW_EXPECT(f != nullptr)) continue;
        DWORD flags = 0;
        KW_EXPECT(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), &flags) != 0);
        if (!KW_EXPECT((flags & HANDLE_FLAG_INHERIT) == 0)) std::printf("    inheritable in mode %s\n", c.mode);
        if (c.write != nullptr) std::fputs(c.write, f);
        std::fclose(f);
        std::string bytes;
        KW_EXPECT(kvwin::read_text_file(file, &bytes));  // read as bytes
        KW_EXPECT_STREQ(bytes.c_str(), c.content);
    }
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--claim1") == 0 || std::strcmp(argv[1], "--claim2") == 0)) {
        switch (plat::claim_target(argv[1][7] == '1' ? kCardA : kCardB, kClaimed)) {
            case plat::ClaimResult::claimed: return 1;
            case plat::ClaimResult::held_elsewhere: return 2;
            case plat::ClaimResult::failed: return 3;
        }
        return 4;
    }
    const std::vector<kvwin::Scenario> table = {
        {"a target claim keeps a second process away", {}, claim_keeps_a_second_process_away},
        {"connected sockets on one port hear their own peer", {}, connected_sockets_hear_their_own_peer},
        {"only disk files are read", {}, only_disk_files_are_read},
        {"files the driver opens are not inherited", {}, files_are_not_inherited},
        {"a claim that cannot be opened is held elsewhere", {}, claims_that_cannot_be_opened_are_held},
        {"a socket bound to the loopback interface", {}, loopback_interface_binds},
        {"a connected peer that is not listening is silence", {}, peer_not_listening_is_silence},
    };
    return kvwin::run_scenarios(table, [](const char*) -> const char* { return nullptr; });
}
