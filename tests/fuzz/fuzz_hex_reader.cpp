// Fuzz target of the Intel HEX reader. Any input must be read without a crash
// or an access outside the images, and:
//   - both scanners hand on the same records, with the same first address, as
//     a plain character-by-character gathering written out here (the file
//     scanner over the whole input, NULs included; the text scanner over the
//     text up to its first NUL);
//   - every record handed on has the shape its callers rely on (a valid line,
//     at most 94 bytes, last = first + count - 1);
//   - the file loader and the text loader agree on the text up to its first
//     NUL: the same outcome and the same images;
//   - the loader's images agree with what the records handed on say, placed
//     by their addresses (the images are small, so many records fall at their
//     edges and in the bootloader RAM).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hexfile/hex_reader.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x2000;
constexpr std::uint32_t kRamSize = 0x300;  // holds all of the bootloader RAM

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "hex reader invariant broken: %s\n", what);
        std::abort();
    }
}

struct Outcome {
    bool failed = false;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0xFF);
};

Outcome load_text(const std::string& text) {
    Outcome out;
    out.failed = kv::hex_load_text(text.c_str(), out.flash.data(), kFlashSize, out.ram.data(), kRamSize) != nullptr;
    return out;
}

Outcome load_file(const std::uint8_t* data, std::size_t size) {
    Outcome out;
    if (size == 0) return out;
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    check(file != nullptr, "fmemopen");
    out.failed = kv::hex_load_file(file, out.flash.data(), kFlashSize, out.ram.data(), kRamSize) != nullptr;
    std::fclose(file);
    return out;
}

// The images built again from the records the scanner hands on, with the
// placement rules written out plainly here.
Outcome replay_records(const std::string& text) {
    Outcome out;
    kv::hex_scan_text(text.c_str(), [&](const kv::HexRecord& r) {
        const std::size_t length = std::strlen(r.line);
        check(length >= 11 && length % 2 == 1 && r.line[0] == ':', "line shape");
        check(r.count <= kv::kHexMaxDataBytes, "count");
        check(r.last == static_cast<std::uint32_t>(r.first + r.count - 1u), "last address");
        check(r.type != 0x02 && r.type != 0x04, "address record handed on");
        if (r.type != 0x00 || r.count == 0) return 0;
        const std::uint64_t first = r.first;
        const std::uint64_t end = first + r.count;
        if (first < kFlashSize) {
            if (end <= kFlashSize) {
                for (int i = 0; i < r.count; ++i) out.flash[first + static_cast<std::uint64_t>(i)] = r.byte(i);
            }
            return 0;
        }
        if (first >= 0x40000000u && end <= 0x40000000u + kRamSize) {
            for (std::uint64_t a = first; a < end; ++a) {
                if (a >= 0x40000120u && a <= 0x400001FFu) {
                    out.failed = true;
                    return 1;
                }
            }
            for (int i = 0; i < r.count; ++i) out.ram[first - 0x40000000u + static_cast<std::uint64_t>(i)] = r.byte(i);
        }
        return 0;
    });
    return out;
}

struct Seen {
    std::string line;
    std::uint32_t first;
    bool operator==(const Seen&) const = default;
};

// The gathering of record lines as plainly as its rules read: every character
// is gathered, a ':' empties the buffer first, the byte count sets the
// expected length, a complete line is validated, a line of 200 characters
// that is not complete is dropped.
std::vector<Seen> reference_records(const std::string& input) {
    std::vector<Seen> seen;
    char line[201];
    std::size_t length = 0;
    std::size_t expected = 11;
    std::uint32_t base = 0;
    for (const char c : input) {
        if (c == ':') {
            length = 0;
            expected = 11;
        }
        line[length++] = c;
        if (length == 3) expected = 2u * kv::hex_pair_value(line[1], line[2]) + 11u;
        if (length == expected) {
            line[length] = '\0';
            length = 0;
            if (!kv::hex_line_valid(line)) continue;
            const int type = kv::hex_pair_value(line[7], line[8]);
            const int count = kv::hex_pair_value(line[1], line[2]);
            if (type == 0x02 || type == 0x04) {
                if (count < 2) continue;
                const std::uint32_t value = kv::hex_quad_value(line[9], line[10], line[11], line[12]);
                base = type == 0x02 ? value * 16u : value * 65536u;
                if (base == 0x80000000u) base = 0;  // only a linear base can be this
                continue;
            }
            seen.push_back({line, kv::hex_quad_value(line[3], line[4], line[5], line[6]) + base});
        } else if (length == 200) {
            length = 0;
        }
    }
    return seen;
}

std::vector<Seen> scanned(const std::uint8_t* data, std::size_t size, bool as_file) {
    std::vector<Seen> seen;
    auto keep = [&](const kv::HexRecord& r) {
        seen.push_back({r.line, r.first});
        return 0;
    };
    if (!as_file) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        kv::hex_scan_text(text.c_str(), keep);
    } else if (size > 0) {
        std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
        check(file != nullptr, "fmemopen");
        kv::hex_scan_file(file, keep);
        std::fclose(file);
    }
    return seen;
}

bool same(const Outcome& a, const Outcome& b) { return a.failed == b.failed && a.flash == b.flash && a.ram == b.ram; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(data);
    const std::string text(begin, std::find(begin, begin + size, '\0'));
    check(scanned(data, size, true) == reference_records(std::string(begin, size)), "file scanner gathers differently");
    check(scanned(data, text.size(), false) == reference_records(text), "text scanner gathers differently");
    load_file(data, size);

    const Outcome from_text = load_text(text);
    check(same(from_text, load_file(data, text.size())), "file and text readers differ");
    check(same(from_text, replay_records(text)), "images differ from the records handed on");
    return 0;
}
