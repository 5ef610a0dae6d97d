// The neighbour-table command lines of Windows (netsh), built on every
// platform so that their exact text can be checked anywhere; the DLL runs
// exactly these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// "netsh interface ipv4 add neighbors <index> "<a.b.c.d>" "<XX-XX-XX-XX-XX-XX>""
// with the address's first octet in bits 31..24 and the MAC first byte first.
// Cut to fit cap and terminated.
void format_netsh_add(char* out, std::size_t cap, std::uint32_t index, std::uint32_t address,
                      const std::uint8_t mac[6]);
// "netsh interface ipv4 delete neighbors <index> address=<a.b.c.d>"
void format_netsh_delete(char* out, std::size_t cap, std::uint32_t index, std::uint32_t address);

}  // namespace kv
