// Intel HEX as kvflash reads it before anything is sent, through the driver's
// own reader (src/hexfile): the data is what the driver's scanner hands on,
// and the strict reading of hex_check.h judges the file. Strictly by default:
// the first fault refuses the file, named with its line. With `lenient`, what
// the driver itself would accept is let through, each fault named.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hexfile/hex_check.h"

namespace kvflash {

struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

struct HexImage {
    kv::HexData data;                      // the data records, as the driver reads them
    std::vector<std::string> let_through;  // lenient: what a strict reading refuses
    std::vector<std::string> notes;        // said in either reading (a byte-order mark skipped)
    // The records' address ranges, merged.
    std::vector<Span> spans() const;
};

// The name that stands for standard input in messages.
inline constexpr const char* kStandardInputName = "(standard input)";

// False with `error` naming the file, the line and what is wrong. The path
// "-" reads standard input; with `copy_to` (a file of kvflash's own, already
// created) it is copied there as it is read, for the driver to read after.
bool read_hex_file(const std::string& path, bool lenient, HexImage& image, std::string& error,
                   const std::string& copy_to = {});
// The same for text held in memory (a generator's output); `name` stands for
// it in messages.
bool read_hex_text(const std::string& text, const std::string& name, bool lenient, HexImage& image,
                   std::string& error);

// True when bytes meant as a binary image are Intel HEX text instead: they
// start with ':' (after any byte-order mark), are text, and the driver's
// reader finds a record in them.
bool reads_as_hex(const std::vector<std::uint8_t>& bytes);

// The union of the spans as sorted, merged, non-overlapping spans.
std::vector<Span> merge_spans(std::vector<Span> spans);

// Intel HEX text of runs of bytes, each at its address: extended linear
// address records, data records of 32 bytes, the end-of-file record.
using HexRun = std::pair<std::uint32_t, std::vector<std::uint8_t>>;
std::string hex_text_of(const std::vector<HexRun>& runs);

}  // namespace kvflash
