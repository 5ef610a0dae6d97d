// Address text that kvflash, lpcsim and their tests write alike; theirs, not
// the driver's, on the standard library alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvtools {

// "192.168.0.100" of 0xC0A80064 (the first octet in bits 31..24).
inline std::string format_ipv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

}  // namespace kvtools
