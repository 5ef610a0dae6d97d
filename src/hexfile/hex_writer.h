// Writing memory as Intel HEX text: the record lines, their checksum, and a
// small writer that puts records into a file in the order the read-back needs.
//
// Records are upper-case hexadecimal text, one per line:
//   data                     ':' LL AAAA "00" data... CC   (2 * LL + 11 characters)
//   extended linear address  ":02000004" UUUU CC           (15 characters)
//   end of file              ":00000001FF"
// The checksum CC is the two's complement of the sum of the record's bytes, so
// that all its bytes including CC add up to 0 modulo 256.
//
// Files are written in text mode: each line ends in '\n', which the C library
// turns into the host's line end (CR LF on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kv {

// Characters a record of count data bytes needs in its line buffer: the line,
// its newline and the terminating NUL (141 for a 64-byte record).
constexpr std::size_t hex_record_buffer_size(int count) { return 2 * static_cast<std::size_t>(count) + 13; }

inline constexpr const char* kHexEndOfFileLine = ":00000001FF\n";

// The checksum of a formatted record: the characters from position 1 up to
// (not including) position n are taken in pairs by hex_pair_value and summed;
// the result is the two's complement of the sum's low 8 bits. Fewer than two
// characters give 0; reading stops early at a NUL.
std::uint8_t hex_record_checksum(const char* text, int n);

// Formats the data record for count bytes (0 to 255) of data, with the low
// 16 bits of address in its address field, as a NUL-terminated line without
// line end. Returns its length, 2 * count + 11, or -1 when count is out of
// range or the line does not fit line_size (the line is then left empty).
int hex_make_data_record(std::uint32_t address, int count, const std::uint8_t* data, char* line,
                         std::size_t line_size);

template <std::size_t N>
int hex_make_data_record(std::uint32_t address, int count, const std::uint8_t* data, char (&line)[N]) {
    return hex_make_data_record(address, count, data, line, N);
}

// Formats the extended linear address record for value (the upper 16 bits of
// the addresses that follow; only its low 16 bits are used) as a NUL-terminated
// line of 15 characters without line end. Returns 15, or -1 when line_size is
// below 16.
int hex_make_address_record(std::uint32_t value, char* line, std::size_t line_size);

template <std::size_t N>
int hex_make_address_record(std::uint32_t value, char (&line)[N]) {
    return hex_make_address_record(value, line, N);
}

// Writes records to a file that the caller opened for writing in text mode and
// closes. It keeps the upper 16 bits of the address last announced, so a new
// extended linear address record is written only when a record's first byte
// lies in a new 64 KB region. A record that crosses a 64 KB boundary stays one
// record, under the region of its first byte.
//
//     kv::HexWriter out(file);
//     out.begin(start);                 // address record for start's region
//     out.data(address, bytes, count);  // for each chunk, in order
//     out.end();                        // ":00000001FF"
//
// Each call returns false once a write to the file has failed.
class HexWriter {
public:
    explicit HexWriter(std::FILE* file) : file_(file) {}

    // Writes the extended linear address record for the upper 16 bits of address.
    bool begin(std::uint32_t address);
    // Writes count bytes (0 to 255) at address, announcing a new region first
    // when its upper 16 bits differ from those last announced.
    bool data(std::uint32_t address, const std::uint8_t* bytes, int count);
    // Writes the end-of-file line.
    bool end();

    bool ok() const { return ok_; }

private:
    // Writes line (length characters) and its newline; the buffer must hold one more.
    bool write_line(char* line, int length);

    std::FILE* file_;
    std::uint32_t upper_ = 0;
    bool announced_ = false;
    bool ok_ = true;
};

}  // namespace kv
