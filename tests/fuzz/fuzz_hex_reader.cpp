// Fuzz target of the Intel HEX reader, in both its readings: the driver's
// lenient one and the strict one that kvflash applies before it. Any input
// must be read without a crash or an access outside the images, and:
//   - both scanners hand on the same records, with the same first address and
//     place in the input, as a plain character-by-character gathering written out here (the
//     file scanner over the whole input, NULs included; the text scanner over
//     the text up to its first NUL);
//   - every record handed on has the shape its callers rely on (a valid line,
//     at most 94 bytes, last = first + count - 1);
//   - the file loader and the text loader agree on the text up to its first
//     NUL: the same outcome and the same images;
//   - the loader's images agree with what the records handed on say, placed
//     by their addresses (the images are small, so many records fall at their
//     edges and in the bootloader RAM);
//   - the strict reading names the faults that a plain line-by-line reading of
//     its rules, written out here, finds (conflicting data found through a
//     map of every address), whether the input comes whole or in pieces;
//   - its data is the scanner's records; and when it finds no fault, every
//     line is one record and the scanner's records are exactly those lines'
//     data records: what the strict reading accepts, the driver reads the
//     same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "hexfile/hex_check.h"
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
    std::uint64_t offset;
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
    std::uint64_t offset = 0;
    std::uint64_t record_offset = 0;
    for (const char c : input) {
        if (c == ':') {
            length = 0;
            expected = 11;
            record_offset = offset;
        }
        ++offset;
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
            seen.push_back({line, kv::hex_quad_value(line[3], line[4], line[5], line[6]) + base, record_offset});
        } else if (length == 200) {
            length = 0;
        }
    }
    return seen;
}

std::vector<Seen> scanned(const std::uint8_t* data, std::size_t size, bool as_file) {
    std::vector<Seen> seen;
    auto keep = [&](const kv::HexRecord& r) {
        seen.push_back({r.line, r.first, r.offset});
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

// ---- the strict reading ------------------------------------------------------

using kv::HexFault;
using Fault = std::tuple<HexFault, std::uint32_t>;  // fault, line

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct DataRecord {
    std::uint32_t first;
    std::uint32_t line;
    std::vector<std::uint8_t> bytes;
    bool operator==(const DataRecord&) const = default;
};

struct StrictReference {
    std::vector<Fault> faults;
    bool non_text = false;
    std::uint32_t non_text_line = 0;
    std::vector<DataRecord> lines;  // the data records of the lines, when every line is one record
};

// The rules of the strict reading applied line by line, as plainly as they read.
StrictReference strict_reference(std::string text, const std::vector<DataRecord>& scanned_data) {
    StrictReference ref;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        lines.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    bool end_seen = false;
    std::uint32_t base = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        const auto number = static_cast<std::uint32_t>(n + 1);
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if (!ref.non_text && (u == 0 || u >= 0x80 || (u < 0x20 && c != '\r' && c != '\t'))) {
                ref.non_text = true;
                ref.non_text_line = number;
            }
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;
        const auto fault = [&](HexFault f) { ref.faults.emplace_back(f, number); };
        if (end_seen) {
            fault(HexFault::after_end);
            continue;
        }
        if (line[0] != ':') {
            fault(HexFault::not_a_record);
            continue;
        }
        if (!std::all_of(line.begin() + 1, line.end(), [](char c) { return nibble(c) >= 0; })) {
            fault(HexFault::not_a_digit);
            continue;
        }
        const std::size_t digits = line.size() - 1;
        if (digits < 10 || digits % 2 != 0) {
            fault(HexFault::not_whole);
            continue;
        }
        std::vector<unsigned> b;
        for (std::size_t i = 1; i < line.size(); i += 2) b.push_back(static_cast<unsigned>(nibble(line[i]) * 16 + nibble(line[i + 1])));
        const unsigned count = b[0];
        if (b.size() != count + 5) {
            fault(HexFault::wrong_length);
            continue;
        }
        unsigned sum = 0;
        for (unsigned v : b) sum += v;
        if (sum % 256 != 0) fault(HexFault::checksum);
        const unsigned offset = b[1] * 256 + b[2];
        switch (b[3]) {
        case 0:
            if (count > 94) {
                fault(HexFault::too_long);
                break;
            }
            if (offset + count > 0x10000) fault(HexFault::crosses_segment);
            if (count > 0) {
                DataRecord r{base + offset, number, {}};
                for (unsigned i = 0; i < count; ++i) r.bytes.push_back(static_cast<std::uint8_t>(b[4 + i]));
                ref.lines.push_back(r);
            }
            break;
        case 1:
            if (count != 0) fault(HexFault::end_with_data);
            end_seen = true;
            break;
        case 2:
        case 4:
            if (count != 2) {
                fault(HexFault::address_length);
                break;
            }
            base = b[3] == 2 ? (b[4] * 256 + b[5]) * 16u : (b[4] * 256 + b[5]) * 65536u;
            if (base == 0x80000000u) base = 0;
            break;
        case 3:
        case 5: break;
        default: fault(HexFault::unknown_type);
        }
    }
    if (lines.empty()) {
        ref.faults.emplace_back(HexFault::empty, 0);
    } else if (!end_seen) {
        ref.faults.emplace_back(HexFault::no_end, static_cast<std::uint32_t>(lines.size()));
    }
    // Conflicts: every byte the records give, in order, against the last one
    // given for its address.
    std::map<std::uint64_t, std::pair<std::uint8_t, std::uint32_t>> given;
    for (const DataRecord& r : scanned_data) {
        bool named = false;
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            const std::uint64_t a = std::uint64_t{r.first} + i;
            const auto it = given.find(a);
            if (!named && it != given.end() && it->second.first != r.bytes[i]) {
                ref.faults.emplace_back(HexFault::conflict, r.line);
                named = true;
            }
            given[a] = {r.bytes[i], r.line};
        }
    }
    std::stable_sort(ref.faults.begin(), ref.faults.end(),
                     [](const Fault& a, const Fault& b) { return std::get<1>(a) < std::get<1>(b); });
    return ref;
}

struct StrictOutcome {
    std::vector<Fault> faults;
    bool non_text = false;
    std::uint32_t non_text_line = 0;
    std::vector<DataRecord> data;
    bool operator==(const StrictOutcome&) const = default;
};

StrictOutcome strict(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    kv::HexStrictReader reader;
    for (std::size_t at = 0; at < size; at += piece) {
        reader.feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
    }
    reader.finish();
    StrictOutcome out;
    for (const kv::HexIssue& i : reader.issues()) out.faults.emplace_back(i.fault, i.line);
    out.non_text = reader.non_text().found;
    out.non_text_line = reader.non_text().line;
    reader.data().each([&](const kv::HexData::Record& r, const std::uint8_t* bytes) {
        out.data.push_back({r.first, r.line, std::vector<std::uint8_t>(bytes, bytes + r.count)});
    });
    return out;
}

// The scanner's type 00 records of at least one byte: what the strict reading keeps.
std::vector<DataRecord> scanned_data(const std::uint8_t* data, std::size_t size) {
    std::vector<DataRecord> out;
    const auto keep = [&out, data](const kv::HexRecord& r) {
        if (r.type == 0x00 && r.count > 0) {
            const auto line = 1 + std::count(data, data + r.offset, '\n');  // the line of its ':'
            DataRecord d{r.first, static_cast<std::uint32_t>(line), {}};
            for (int i = 0; i < r.count; ++i) d.bytes.push_back(r.byte(i));
            out.push_back(d);
        }
        return 0;
    };
    kv::HexScanner scanner(keep);
    scanner.feed(reinterpret_cast<const char*>(data), size);
    return out;
}

void check_strict(const std::uint8_t* data, std::size_t size) {
    const StrictOutcome whole = strict(data, size, size + 1);
    const std::size_t piece = 1 + (size > 0 ? data[size - 1] % 17 : 0);
    check(strict(data, size, piece) == whole, "strict reading differs when fed in pieces");
    const std::vector<DataRecord> driver = scanned_data(data, size);
    check(whole.data == driver, "strict reading's data is not the scanner's records");
    const StrictReference ref = strict_reference(std::string(reinterpret_cast<const char*>(data), size), driver);
    check(whole.faults == ref.faults, "strict reading names other faults than its rules");
    check(whole.non_text == ref.non_text && whole.non_text_line == ref.non_text_line, "text test differs");
    if (whole.faults.empty() && !whole.non_text) check(driver == ref.lines, "accepted, but the driver reads otherwise");
}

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
    check_strict(data, size);
    return 0;
}
