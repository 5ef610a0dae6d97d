// Intel HEX as kvflash reads it before anything is sent (it links none of the
// driver's code). Strictly by default: every line one well-formed record with
// its right checksum, known record types, the end-of-file record last. With
// `lenient`, what the driver itself would accept is let through, each thing
// named, and the data is gathered exactly as the driver gathers it, so that
// kvflash and the driver see the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvflash {

struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

// One data record: its address (extended addresses applied), its bytes and
// the line it stands on.
struct HexRecord {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    unsigned line;
};

struct HexImage {
    std::vector<HexRecord> records;
    std::vector<std::string> let_through;  // lenient: what a strict reading refuses
    std::uint64_t data_bytes() const;
    std::vector<Span> spans() const;
};

// False with `error` naming the file, the line and what is wrong.
bool read_hex_file(const std::string& path, bool lenient, HexImage& image, std::string& error);
// The same for text held in memory (a generator's output); `name` stands for
// it in messages.
bool read_hex_text(const std::string& text, const std::string& name, bool lenient, HexImage& image,
                   std::string& error);

// The union of the spans as sorted, merged, non-overlapping spans.
std::vector<Span> merge_spans(std::vector<Span> spans);

// Intel HEX text of runs of bytes, each at its address: extended linear
// address records, data records of 32 bytes, the end-of-file record.
using HexRun = std::pair<std::uint32_t, std::vector<std::uint8_t>>;
std::string hex_text_of(const std::vector<HexRun>& runs);

}  // namespace kvflash
