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
#include "input/image_forms.h"

namespace kvflash {

struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

struct HexImage {
    kv::HexData data;                      // the data records, as the driver reads them
    std::vector<std::string> let_through;  // lenient: what a strict reading refuses
    std::vector<std::string> notes;        // said in either reading (a byte-order mark skipped)
    // The form the file was in. An ELF or S-record file reaches the driver as
    // Intel HEX of records that never cross the end of flash or of the RAM
    // image, so its bytes are kept or dropped one by one, not record by
    // record; its records are named by the file's line or segment (`unit`).
    ImageForm form = ImageForm::intel_hex;
    bool whole_records = true;
    const char* unit = "line";
    std::string sha256;  // of the file's bytes as they were read
    // The records' address ranges, merged.
    std::vector<Span> spans() const;
};

// The name that stands for standard input in messages.
inline constexpr const char* kStandardInputName = "(standard input)";

// The verdict on a finished reading of Intel HEX (`reader` finished): false
// with `error` naming the first fault and, where one is safe, the hint that
// would let it through; lenient, every fault becomes a note, except those
// whose record the driver drops or places where no other tool would, which
// are refused all the same. The data goes to `image` either way.
bool judge_hex(kv::HexStrictReader& reader, const std::string& name, bool lenient, HexImage& image, std::string& error);
// The first fault that a reading still going on has found and that ends it:
// any fault when strict, one that --lenient does not let through when
// lenient; empty when there is none yet.
std::string hex_fault_so_far(const kv::HexStrictReader& reader, const std::string& name, bool lenient);
// "NAME:LINE: does not start with ':' ...", as the reader names it.
std::string hex_not_a_record(const std::string& name, std::uint32_t line);

// The same for text held in memory (a generator's output); `name` stands for
// it in messages.
bool read_hex_text(const std::string& text, const std::string& name, bool lenient, HexImage& image,
                   std::string& error);

// True when bytes meant as a binary image are Intel HEX text instead: they
// start with ':' (after any byte-order mark), are text, and the driver's
// reader finds a record in them.
bool reads_as_hex(const std::vector<std::uint8_t>& bytes);
// The form that bytes meant as a raw binary image are in instead (ELF, an
// S-record file or Intel HEX); false when they are none of them.
bool reads_as_image_form(const std::vector<std::uint8_t>& bytes, ImageForm& form);

// The union of the spans as sorted, merged, non-overlapping spans.
std::vector<Span> merge_spans(std::vector<Span> spans);

// Intel HEX text of runs of bytes, each at its address: extended linear
// address records, data records of 32 bytes, the end-of-file record. With
// `aligned`, every record starts and ends on a 32-byte boundary of the
// address space, or at a run's ends: it then never crosses the end of a
// part's flash or RAM image, nor the bootloader's RAM window.
using HexRun = std::pair<std::uint32_t, std::vector<std::uint8_t>>;
std::string hex_text_of(const std::vector<HexRun>& runs, bool aligned = false);

}  // namespace kvflash
