// The byte substitution of the debug log, shared with the log decoder.
#pragma once

#include <array>
#include <cstdint>

namespace kv::logsub {

// Entry for character c; a bijection, so that a log can be decoded.
constexpr std::uint8_t substitute_value(std::uint8_t c) {
    return static_cast<std::uint8_t>(c * 0x35u + 0x6Bu);
}

// 256 entries, centred: entry 0 lies 128 entries from the start, so the table
// is indexed by a character's value taken as a signed 8-bit number.
inline constexpr std::array<std::uint8_t, 256> kStorage = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = -128; i < 128; ++i) {
        t[static_cast<std::size_t>(i + 128)] = substitute_value(static_cast<std::uint8_t>(i));
    }
    return t;
}();

inline constexpr const std::uint8_t* kTable = kStorage.data() + 128;

constexpr std::uint8_t substitute(char c) { return kTable[static_cast<signed char>(c)]; }

// Written unchanged after a text line or a data dump. It is the entry of
// character 0x80, which no entry's text holds (texts are ASCII and dumps
// escape every byte outside 0x20..0x7E), so a decoder can tell it apart.
inline constexpr std::uint8_t kLineTerminator = 0xEB;
static_assert(substitute_value(0x80) == kLineTerminator);

// No character of the prefixes, the backslash or a hexadecimal digit maps to 0.
constexpr bool maps_to_zero(const char* s) {
    for (; *s; ++s) {
        if (substitute(*s) == 0) return true;
    }
    return false;
}
static_assert(!maps_to_zero("debug> tx> rx> \\0123456789abcdefABCDEF"));

inline constexpr std::array<std::uint8_t, 256> kInverse = [] {
    std::array<std::uint8_t, 256> inv{};
    for (int c = 0; c < 256; ++c) inv[substitute_value(static_cast<std::uint8_t>(c))] = static_cast<std::uint8_t>(c);
    return inv;
}();

}  // namespace kv::logsub
