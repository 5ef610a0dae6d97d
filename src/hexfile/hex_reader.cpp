#include "hexfile/hex_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "hexfile/hex_digits.h"

namespace kv {
namespace {

using hexdigits::kControl;
using hexdigits::kHex;

constexpr std::size_t kMinimumLine = 11;
constexpr std::size_t kByteCountEnd = 3;  // ':' and the two digits of the byte count

void store(const HexRecord& record, std::uint8_t* image, std::uint8_t* mask, std::uint32_t index) {
    const char* digits = record.line + 9;
    for (int i = 0; i < record.count; ++i) image[index + static_cast<std::uint32_t>(i)] = hexdigits::pair(digits + 2 * i);
    if (mask != nullptr) std::memset(mask + index, 1, record.count);
}

}  // namespace

std::uint8_t hex_pair_value(char high, char low) {
    const char pair[2] = {high, low};
    return hexdigits::pair(pair);
}

std::uint32_t hex_quad_value(char c1, char c2, char c3, char c4) {
    return hexdigits::digit(c1) * 4096u + hexdigits::digit(c2) * 256u + hexdigits::digit(c3) * 16u + hexdigits::digit(c4);
}

bool hex_line_valid(char* line) {
    std::size_t length = std::strlen(line);
    while (length > 0 && hexdigits::kind(line[length - 1]) == kControl) line[--length] = '\0';
    if (length < kMinimumLine || length % 2 == 0 || line[0] != ':') return false;
    unsigned all = kHex;
    for (std::size_t i = 1; i < length; ++i) all &= hexdigits::kind(line[i]);
    return all == kHex;
}

// One complete line of gathered characters.
int HexScanner::complete() {
    char* line = line_;
    if (!hex_line_valid(line)) return 0;
    HexRecord record;
    record.type = hexdigits::pair(line + 7);
    record.count = hexdigits::pair(line + 1);
    if (record.type == kHexTypeSegmentAddress || record.type == kHexTypeLinearAddress) {
        // Fewer than two data bytes: the record carries no value.
        if (record.count < 2) return 0;
        const std::uint32_t value = hex_quad_value(line[9], line[10], line[11], line[12]);
        if (record.type == kHexTypeSegmentAddress) {
            base_ = value * 16u;
        } else {
            base_ = value * 65536u;
            if (base_ == 0x80000000u) base_ = 0;
        }
        return 0;
    }
    record.first = hex_quad_value(line[3], line[4], line[5], line[6]) + base_;
    record.last = record.first + record.count - 1u;
    record.line = line;
    record.offset = record_offset_;
    return on_record_(record);
}

// Every ':' starts a line afresh; the byte count fixes the line's length
// (2 * LL + 11); a complete line is processed, and one that reaches
// kHexGatherCapacity characters first is dropped. Characters that are not part
// of a line begun by ':' are skipped: a line that does not start with ':' can
// never be valid, so gathering them would change nothing.
int HexScanner::feed(const char* text, std::size_t size) {
    if (stopped_ != 0) return stopped_;
    const std::uint64_t start = consumed_;
    consumed_ += size;
    const char* p = text;
    const char* const end = text + size;
    while (p < end) {
        if (length_ == 0) {
            const void* colon = std::memchr(p, ':', static_cast<std::size_t>(end - p));
            if (colon == nullptr) break;
            const char* at = static_cast<const char*>(colon);
            p = at + 1;
            line_[0] = ':';
            length_ = 1;
            expected_ = kMinimumLine;
            record_offset_ = start + static_cast<std::uint64_t>(at - text);
            continue;
        }
        // Take characters up to the next point that matters: the end of the
        // byte count, the end of the line, or the capacity.
        const std::size_t goal = length_ < kByteCountEnd ? kByteCountEnd : std::min(expected_, kHexGatherCapacity);
        std::size_t n = std::min(goal - length_, static_cast<std::size_t>(end - p));
        const void* colon = std::memchr(p, ':', n);
        if (colon != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(colon) - p);
        std::memcpy(line_ + length_, p, n);
        length_ += n;
        p += n;
        if (colon != nullptr) {
            length_ = 0;  // cut short: the ':' starts the next line
            continue;
        }
        if (length_ == kByteCountEnd) expected_ = 2u * hexdigits::pair(line_ + 1) + kMinimumLine;
        if (length_ == expected_) {
            line_[length_] = '\0';
            length_ = 0;
            if (const int stop = complete(); stop != 0) {
                stopped_ = stop;
                return stop;
            }
        } else if (length_ == kHexGatherCapacity) {
            length_ = 0;
        }
    }
    return 0;
}

// Reads the file in blocks; the outcome is the same as reading it character
// by character, since the whole file is read to its end either way. A read
// error ends the input as a failure, never as its end; what was read before
// it is handed on first.
int hex_scan_file(std::FILE* file, HexRecordSink on_record) {
    HexScanner scanner(on_record);
    if (file == nullptr) return 0;
    char block[16384];
    for (;;) {
        const std::size_t filled = std::fread(block, 1, sizeof block, file);
        const bool failed = std::ferror(file) != 0;
        if (filled > 0) {
            if (const int stop = scanner.feed(block, filled); stop != 0) return stop;
        }
        if (failed) return kHexReadFailed;
        if (filled == 0) return 0;
    }
}

int hex_scan_text(const char* text, HexRecordSink on_record) {
    HexScanner scanner(on_record);
    return text == nullptr ? 0 : scanner.feed(text, std::strlen(text));
}

HexPlacement hex_store_data(const HexRecord& record, const HexImages& images) {
    if (record.count == 0) return HexPlacement::ignored;
    // One past the last byte, without the 32-bit wrap.
    const std::uint64_t end = std::uint64_t{record.first} + record.count;
    if (record.first < images.flash_size) {
        if (end > images.flash_size) return HexPlacement::ignored;
        store(record, images.flash, images.flash_mask, record.first);
        return HexPlacement::stored;
    }
    const std::uint64_t ram_end = std::uint64_t{kHexRamBase} + images.ram_size;
    if (record.first < kHexRamBase || end > ram_end) return HexPlacement::ignored;
    if (record.first <= kHexBootloaderRamLast && record.last >= kHexBootloaderRamFirst) {
        return HexPlacement::bootloader_ram;
    }
    store(record, images.ram, images.ram_mask, record.first - kHexRamBase);
    return HexPlacement::stored;
}

}  // namespace kv
