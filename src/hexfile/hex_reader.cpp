#include "hexfile/hex_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "hexfile/hex_digits.h"
#include "core/result.h"

namespace kv {
namespace {

using hexdigits::kControl;
using hexdigits::kHex;

// Where the characters come from: each call to next() lends the next run of
// characters, until it returns false at the end of the input.
class TextSource {
public:
    explicit TextSource(const char* text) : text_(text != nullptr ? text : "") {}
    bool next(const char*& begin, const char*& end) {
        if (done_) return false;
        done_ = true;
        begin = text_;
        end = text_ + std::strlen(text_);
        return true;
    }
    bool failed() const { return false; }

private:
    const char* text_;
    bool done_ = false;
};

// Reads the file in blocks; the outcome is the same as reading it character
// by character, since the whole file is read to its end either way. A read
// error ends the input as a failure, never as its end; what was read before
// it is handed on first.
class FileSource {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    bool next(const char*& begin, const char*& end) {
        if (file_ == nullptr || failed_) return false;
        const std::size_t filled = std::fread(block_, 1, sizeof block_, file_);
        failed_ = std::ferror(file_) != 0;
        if (filled == 0) return false;
        begin = block_;
        end = block_ + filled;
        return true;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* file_;
    bool failed_ = false;
    char block_[16384];
};

constexpr std::size_t kMinimumLine = 11;
constexpr std::size_t kByteCountEnd = 3;  // ':' and the two digits of the byte count

// What the scanner does with one complete line of gathered characters.
class RecordStep {
public:
    explicit RecordStep(HexRecordSink on_record) : on_record_(on_record) {}

    int operator()(char* line) {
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
        return on_record_(record);
    }

private:
    HexRecordSink on_record_;
    std::uint32_t base_ = 0;
};

// The gathering core shared by both readers. Every ':' starts a line afresh;
// the byte count fixes the line's length (2 * LL + 11); a complete line is
// processed, and one that reaches kHexGatherCapacity characters first is
// dropped. Characters that are not part of a line begun by ':' are skipped:
// a line that does not start with ':' can never be valid, so gathering them
// would change nothing.
template <class Source>
int scan(Source& source, HexRecordSink on_record) {
    RecordStep step(on_record);
    char line[kHexGatherCapacity + 1];
    std::size_t length = 0;  // 0: between lines
    std::size_t expected = kMinimumLine;
    const char* p = nullptr;
    const char* end = nullptr;

    while (source.next(p, end)) {
        while (p < end) {
            if (length == 0) {
                const void* colon = std::memchr(p, ':', static_cast<std::size_t>(end - p));
                if (colon == nullptr) break;
                p = static_cast<const char*>(colon) + 1;
                line[0] = ':';
                length = 1;
                expected = kMinimumLine;
                continue;
            }
            // Take characters up to the next point that matters: the end of
            // the byte count, the end of the line, or the capacity.
            const std::size_t goal = length < kByteCountEnd ? kByteCountEnd : std::min(expected, kHexGatherCapacity);
            std::size_t n = std::min(goal - length, static_cast<std::size_t>(end - p));
            const void* colon = std::memchr(p, ':', n);
            if (colon != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(colon) - p);
            std::memcpy(line + length, p, n);
            length += n;
            p += n;
            if (colon != nullptr) {
                length = 0;  // cut short: the ':' starts the next line
                continue;
            }
            if (length == kByteCountEnd) expected = 2u * hexdigits::pair(line + 1) + kMinimumLine;
            if (length == expected) {
                line[length] = '\0';
                length = 0;
                if (const int stop = step(line); stop != 0) return stop;
            } else if (length == kHexGatherCapacity) {
                length = 0;
            }
        }
    }
    return source.failed() ? kHexReadFailed : 0;
}

kv_result* load(int scan_result, const char* unreadable_detail) {
    if (scan_result == kHexReadFailed) return set_result(kErrHexOpen, unreadable_detail);
    return scan_result != 0 ? set_result(kErrHexProgram, kHexBootloaderRamDetail) : nullptr;
}

// The record handler of the loaders.
struct LoadHandler {
    const HexImages& images;
    int operator()(const HexRecord& record) const {
        const bool data = record.type == kHexTypeData ||
                          (images.end_of_file_is_data && record.type == kHexTypeEndOfFile);
        if (!data) return 0;
        return hex_store_data(record, images) == HexPlacement::bootloader_ram ? 1 : 0;
    }
};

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

int hex_scan_file(std::FILE* file, HexRecordSink on_record) {
    FileSource source(file);
    return scan(source, on_record);
}

int hex_scan_text(const char* text, HexRecordSink on_record) {
    TextSource source(text);
    return scan(source, on_record);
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

kv_result* hex_load_file(std::FILE* file, const HexImages& images, const char* unreadable_detail) {
    return load(hex_scan_file(file, LoadHandler{images}), unreadable_detail);
}

kv_result* hex_load_text(const char* text, const HexImages& images) {
    return load(hex_scan_text(text, LoadHandler{images}), nullptr);
}

kv_result* hex_load_file(std::FILE* file, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size, const char* unreadable_detail) {
    return hex_load_file(file, HexImages{flash, flash_size, ram, ram_size}, unreadable_detail);
}

kv_result* hex_load_text(const char* text, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size) {
    return hex_load_text(text, HexImages{flash, flash_size, ram, ram_size});
}

}  // namespace kv
