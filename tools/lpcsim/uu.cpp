/*
 * Converts between raw bytes and single UU lines, packing three bytes into a 24-bit group that is
 * cut into four characters. Both directions go through the two sextet helpers, and nothing is kept
 * between lines.
 */
#include "uu.h"

namespace lpcsim::uu {
namespace {

char sextet_char(unsigned value) {
    // The encoder passes its group shifted but not masked, so higher bits must be dropped here.
    value &= 0x3Fu;
    return value == 0 ? '`' : static_cast<char>(0x20 + value);
}

// The mask folds the grave accent to zero: 0x60 - 0x20 is 0x40, whose low six bits are 0.
unsigned char_sextet(char c) { return (static_cast<unsigned char>(c) - 0x20u) & 0x3Fu; }

}  // namespace

std::string encode_line(const std::uint8_t* data, std::size_t count) {
    if (count > kMaxLineBytes) count = kMaxLineBytes;
    std::string line;
    line.reserve(1 + (count + 2) / 3 * 4);
    line.push_back(sextet_char(static_cast<unsigned>(count)));
    for (std::size_t i = 0; i < count; i += 3) {
        const unsigned b0 = data[i];
        // A short last group is padded with zeros and still yields four characters, so 4 bytes
        // make a line of 9.
        const unsigned b1 = i + 1 < count ? data[i + 1] : 0u;
        const unsigned b2 = i + 2 < count ? data[i + 2] : 0u;
        const unsigned group = (b0 << 16) | (b1 << 8) | b2;
        for (int shift = 18; shift >= 0; shift -= 6) line.push_back(sextet_char(group >> shift));
    }
    return line;
}

std::size_t announced_count(std::string_view line) { return line.empty() ? 0 : char_sextet(line[0]); }

std::size_t decode_line(std::string_view line, std::uint8_t* out, std::size_t capacity) {
    std::size_t count = announced_count(line);
    if (count > capacity) count = capacity;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < count; i += 3) {
        unsigned group = 0;
        for (int k = 0; k < 4; ++k, ++pos) {
            group = (group << 6) | (pos < line.size() ? char_sextet(line[pos]) : 0u);
        }
        out[i] = static_cast<std::uint8_t>(group >> 16);
        // With a count of 4, the second group stores one byte and drops its padding.
        if (i + 1 < count) out[i + 1] = static_cast<std::uint8_t>(group >> 8);
        if (i + 2 < count) out[i + 2] = static_cast<std::uint8_t>(group);
    }
    return count;
}

}  // namespace lpcsim::uu
