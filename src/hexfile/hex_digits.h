// Character tables of the hex reader and writer: the digit value of every
// character by the reader's 8-bit digit rule, and its class (hexadecimal
// digit, control character, other). Internal to the hexfile folder.
#pragma once

#include <cstdint>

namespace kv::hexdigits {

// The digit rule, on 8-bit values throughout: v = c - '0'; if v - 10 <= 12
// then v -= 7; then if v > 22 then v -= 39.
constexpr std::uint8_t rule_digit(unsigned c) {
    auto v = static_cast<std::uint8_t>(c - 0x30u);
    if (static_cast<std::uint8_t>(v - 10u) <= 12u) v = static_cast<std::uint8_t>(v - 7u);
    if (v > 22u) v = static_cast<std::uint8_t>(v - 39u);
    return v;
}

// Classes chosen so that AND-ing the classes of a run of characters gives
// kHex only when every one of them is a digit.
enum : std::uint8_t { kOther = 0, kHex = 1, kControl = 2 };

struct Tables {
    std::uint8_t digit[256];
    std::uint8_t kind[256];
};

constexpr Tables make_tables() {
    Tables t{};
    for (unsigned c = 0; c < 256; ++c) {
        t.digit[c] = rule_digit(c);
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        t.kind[c] = hex ? kHex : (c <= 0x1F || c == 0x7F) ? kControl : kOther;
    }
    return t;
}

inline constexpr Tables kTables = make_tables();

inline std::uint8_t digit(char c) { return kTables.digit[static_cast<unsigned char>(c)]; }
inline std::uint8_t kind(char c) { return kTables.kind[static_cast<unsigned char>(c)]; }
// The byte of the two characters at at[0] and at[1], modulo 256.
inline std::uint8_t pair(const char* at) { return static_cast<std::uint8_t>(digit(at[0]) * 16u + digit(at[1])); }

inline constexpr char kUpper[] = "0123456789ABCDEF";
// Writes value as two upper-case digits ("%2.2X") at at[0] and at[1].
inline void put_pair(char* at, std::uint8_t value) {
    at[0] = kUpper[value >> 4];
    at[1] = kUpper[value & 0x0F];
}

}  // namespace kv::hexdigits
