// What the driver does with the bytes of an image, checked before connecting:
// which it drops or cannot read back as written, and which address ranges a
// read may cover.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.h"

namespace kvflash {

// Bytes of one source at consecutive addresses. A hex record is kept or
// dropped whole by the driver (`whole_record`); task bytes one by one.
struct Piece {
    std::uint32_t address;
    std::uint32_t count;
    bool whole_record;
    std::string_view source;  // "FILE", "--task bytes:..."; read while the piece is added
    unsigned line = 0;        // of a hex record, or the S-record's line, the ELF segment's index
    const char* unit = "line";  // how `line` is named: "line" or "segment"
};

struct DroppedRange {
    // 64 bits: a record near the top of the address space runs past 0xFFFFFFFF.
    std::uint64_t first;
    std::uint64_t last;
    std::string why;
    std::string source;
    unsigned first_line = 0;
    unsigned last_line = 0;
    std::string unit = "line";
};

// The ranges that programming drops or that do not read back as written,
// gathered piece by piece in the order the sources are read (a hex file's
// records one at a time, so that no list of them is kept): the protected
// first 8 KB (unless `protected_blanked`: the user asked for it blank), beyond
// flash or RAM, the bootloader's RAM window (which the driver refuses), the
// bootloader's 4 KB of RAM (reads back as 0).
class DroppedRanges {
public:
    explicit DroppedRanges(const kv::DeviceRecord& d, bool protected_blanked = false)
        : d_(d), protected_blanked_(protected_blanked) {}
    void add(const Piece& p);
    // No piece was added at all.
    bool empty() const { return pieces_ == 0; }
    const std::vector<DroppedRange>& ranges() const { return ranges_; }

private:
    void add_range(std::uint64_t first, std::uint64_t last, const char* why, const Piece& p);

    const kv::DeviceRecord& d_;
    bool protected_blanked_;
    std::uint64_t pieces_ = 0;
    std::vector<DroppedRange> ranges_;
};

// "refused: ..." with each range and what --allow-dropped would do.
std::string describe_dropped(const std::vector<DroppedRange>& ranges);

// Bytes of the pieces that the driver stores and verify compares.
bool stored_and_compared(const kv::DeviceRecord& d, std::uint64_t address);

// Empty when [first, last] lies in the device's flash or RAM, else why not.
std::string range_problem(const kv::DeviceRecord& d, std::uint32_t first, std::uint32_t last);

}  // namespace kvflash
