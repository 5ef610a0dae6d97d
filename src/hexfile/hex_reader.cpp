#include "hexfile/hex_reader.h"

#include <cstring>

#include "interface/result.h"

namespace kv {
namespace {

// The digit rule, on 8-bit values throughout.
inline std::uint8_t digit_value(char c) {
    auto v = static_cast<std::uint8_t>(static_cast<unsigned char>(c) - 0x30u);
    if (static_cast<std::uint8_t>(v - 10u) <= 12u) v = static_cast<std::uint8_t>(v - 7u);
    if (v > 22u) v = static_cast<std::uint8_t>(v - 39u);
    return v;
}

inline bool is_control(unsigned char c) { return c <= 0x1F || c == 0x7F; }

inline bool is_hex_digit(unsigned char c) {
    const unsigned lower = c | 0x20u;
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// Where the characters come from. next() gives the next character as an
// unsigned char value, or kEnd at the end of the input.
constexpr int kEnd = -1;

class TextSource {
public:
    explicit TextSource(const char* text) : at_(text != nullptr ? text : "") {}
    int next() {
        const auto c = static_cast<unsigned char>(*at_);
        if (c == 0) return kEnd;
        ++at_;
        return c;
    }

private:
    const char* at_;
};

// Reads the file in blocks; the result is the same as reading it character by
// character, since the whole file is read to its end either way.
class FileSource {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    int next() {
        if (at_ == filled_) {
            if (file_ == nullptr) return kEnd;
            filled_ = std::fread(block_, 1, sizeof block_, file_);
            at_ = 0;
            if (filled_ == 0) return kEnd;
        }
        return static_cast<unsigned char>(block_[at_++]);
    }

private:
    std::FILE* file_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    char block_[8192];
};

constexpr std::size_t kMinimumLine = 11;

// The gathering core shared by both readers.
template <class Source>
int scan(Source& source, HexRecordSink on_record) {
    char line[kHexGatherCapacity + 1];
    std::size_t length = 0;
    std::size_t expected = kMinimumLine;
    std::uint32_t base = 0;

    for (int c = source.next(); c != kEnd; c = source.next()) {
        if (c == ':') {
            length = 0;
            expected = kMinimumLine;
        }
        line[length++] = static_cast<char>(c);
        if (length == 3) expected = 2u * hex_pair_value(line[1], line[2]) + kMinimumLine;
        if (length != expected) {
            if (length == kHexGatherCapacity) length = 0;
            continue;
        }
        line[length] = '\0';
        length = 0;
        if (!hex_line_valid(line)) continue;

        HexRecord record;
        record.type = hex_pair_value(line[7], line[8]);
        record.count = hex_pair_value(line[1], line[2]);
        if (record.type == kHexTypeSegmentAddress || record.type == kHexTypeLinearAddress) {
            // Fewer than two data bytes: the record carries no value.
            if (record.count < 2) continue;
            const std::uint32_t value = hex_quad_value(line[9], line[10], line[11], line[12]);
            if (record.type == kHexTypeSegmentAddress) {
                base = value * 16u;
            } else {
                base = value * 65536u;
                if (base == 0x80000000u) base = 0;
            }
            continue;
        }
        record.first = hex_quad_value(line[3], line[4], line[5], line[6]) + base;
        record.last = record.first + record.count - 1u;
        record.line = line;
        if (const int stop = on_record(record); stop != 0) return stop;
    }
    return 0;
}

kv_result* load(int scan_result) {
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
    for (int i = 0; i < record.count; ++i) image[index + static_cast<std::uint32_t>(i)] = record.byte(i);
    if (mask != nullptr) std::memset(mask + index, 1, record.count);
}

}  // namespace

std::uint8_t hex_pair_value(char high, char low) {
    return static_cast<std::uint8_t>(digit_value(high) * 16u + digit_value(low));
}

std::uint32_t hex_quad_value(char c1, char c2, char c3, char c4) {
    return digit_value(c1) * 4096u + digit_value(c2) * 256u + digit_value(c3) * 16u + digit_value(c4);
}

bool hex_line_valid(char* line) {
    std::size_t length = std::strlen(line);
    while (length > 0 && is_control(static_cast<unsigned char>(line[length - 1]))) line[--length] = '\0';
    if (length < kMinimumLine || length % 2 == 0 || line[0] != ':') return false;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_hex_digit(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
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

kv_result* hex_load_file(std::FILE* file, const HexImages& images) {
    return load(hex_scan_file(file, LoadHandler{images}));
}

kv_result* hex_load_text(const char* text, const HexImages& images) {
    return load(hex_scan_text(text, LoadHandler{images}));
}

kv_result* hex_load_file(std::FILE* file, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size) {
    return hex_load_file(file, HexImages{flash, flash_size, ram, ram_size});
}

kv_result* hex_load_text(const char* text, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size) {
    return hex_load_text(text, HexImages{flash, flash_size, ram, ram_size});
}

}  // namespace kv
