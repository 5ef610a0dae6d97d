// The netsh lines that the Windows DLL runs at every connect and unload,
// built here through the same code, so that their exact text is pinned on
// any platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "link/neighbour_commands.h"

namespace {

struct Line {
    std::uint32_t index;
    std::uint32_t address;
    std::uint8_t mac[6];
    const char* add;
    const char* del;
};

const Line kLines[] = {
    // The documented example: index, octets from the most significant down,
    // MAC bytes in order as two upper-case digits each.
    {11, 0xC0A80064u, {0x00, 0x1A, 0xF1, 0x01, 0x02, 0x03},
     "netsh interface ipv4 add neighbors 11 \"192.168.0.100\" \"00-1A-F1-01-02-03\"",
     "netsh interface ipv4 delete neighbors 11 address=192.168.0.100"},
    // Wine's loopback, as the Wine host connects; single digits stay single
    // in the address and get their leading zero in the MAC.
    {1, 0x7F000042u, {0x0A, 0xBC, 0xDE, 0xF0, 0x09, 0xFF},
     "netsh interface ipv4 add neighbors 1 \"127.0.0.66\" \"0A-BC-DE-F0-09-FF\"",
     "netsh interface ipv4 delete neighbors 1 address=127.0.0.66"},
    {4294967, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     "netsh interface ipv4 add neighbors 4294967 \"255.255.255.255\" \"FF-FF-FF-FF-FF-FF\"",
     "netsh interface ipv4 delete neighbors 4294967 address=255.255.255.255"},
    {0, 0x01020304u, {0, 0, 0, 0, 0, 0},
     "netsh interface ipv4 add neighbors 0 \"1.2.3.4\" \"00-00-00-00-00-00\"",
     "netsh interface ipv4 delete neighbors 0 address=1.2.3.4"},
};

TEST(NeighbourCommands, NetshLinesAreExact) {
    for (const Line& l : kLines) {
        char add[200];
        char del[200];
        kv::format_netsh_add(add, sizeof add, l.index, l.address, l.mac);
        kv::format_netsh_delete(del, sizeof del, l.index, l.address);
        EXPECT_STREQ(add, l.add);
        EXPECT_STREQ(del, l.del);
    }
}

TEST(NeighbourCommands, ShortBufferKeepsTheLineTerminated) {
    const Line& l = kLines[0];
    char out[24];
    std::memset(out, '#', sizeof out);
    kv::format_netsh_add(out, 20, l.index, l.address, l.mac);
    EXPECT_EQ(std::string(out), std::string(l.add, 19));
    EXPECT_EQ(out[20], '#');
    kv::format_netsh_delete(out, 20, l.index, l.address);
    EXPECT_EQ(std::string(out), std::string(l.del, 19));
    EXPECT_EQ(out[20], '#');
}

}  // namespace
