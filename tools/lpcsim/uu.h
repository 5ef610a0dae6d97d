// The target's UU line codec, written from the uuencode definition: a length
// character (0x20 plus the byte count), then four characters for every three
// bytes, each carrying six bits as 0x20 plus their value. Zero goes out as the
// grave accent; a space is read as zero too, since hosts send both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lpcsim::uu {

inline constexpr std::size_t kMaxLineBytes = 45;

// The line for count bytes (at most 45), without line end.
std::string encode_line(const std::uint8_t* data, std::size_t count);

// The byte count that a line's length character announces (0 to 63), or 0 for
// an empty line.
std::size_t announced_count(std::string_view line);

// Decodes the bytes of a line into out, at most capacity of them, and returns
// how many it stored: the announced count, cut to capacity. Characters missing
// at the end of the line decode as zero.
std::size_t decode_line(std::string_view line, std::uint8_t* out, std::size_t capacity);

}  // namespace lpcsim::uu
