// UU-encoded memory transfer: "W" (and "C" to copy into flash) and "R".
#pragma once

#include <cstdint>

namespace kv {

inline constexpr std::uint32_t kRamWorkArea = 0x40001000u;

// n (0..45) bytes into a terminated line of at most 61 characters (buffer >= 62).
void uu_encode_line(int n, const std::uint8_t* source, char* line);
// Decodes ceil(n/3) groups of text (the characters after the length
// character), stopping early at its end, and stores the first n bytes.
void uu_decode_line(int n, const char* text, std::uint8_t* out);

// Writes count bytes (raised to a multiple of 4; data must hold that many)
// to RAM at address, or, with copy == 1, stages them in the RAM work area and
// copies them into flash at address. 1, -2 or -18.
int write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count, int copy);
// After a write_memory that failed: a detail text for the result record when
// the failure needs one (a block left programmed otherwise than the image
// after a lost answer, with link recovery on), else empty.
const char* write_failure_detail();
// How many copies into flash so far were not decided by their own answer
// (lost, refused as not prepared, or not confirmed by the compare): each is
// a sign that a late command may have used a preparation. Only grows.
std::uint32_t copies_in_doubt();
// Reads start..end (inclusive) into destination (end - start + 1 bytes).
// 1, -2, -18, -19, -21, or a remapping failure.
int read_memory(std::uint32_t start, std::uint32_t end, std::uint8_t* destination);
// As read_memory, for a caller that compares what is read with what it
// expects: with link recovery each chunk is read once (its size still
// differs from the requests before it, so that an earlier answer shows by
// its lines), since nothing stale can fake the expected bytes; a caller
// that finds a difference reads again with read_memory before it counts.
int read_memory_compared(std::uint32_t start, std::uint32_t end, std::uint8_t* destination);

}  // namespace kv
