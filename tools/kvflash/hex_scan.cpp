#include "hex_scan.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kvflash {

namespace {

// The driver reads a record line of at most 200 characters: 94 data bytes.
constexpr unsigned kMaxRecordBytes = 94;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

unsigned byte_at(const std::string& digits, std::size_t i) {
    return static_cast<unsigned>(nibble(digits[2 * i]) * 16 + nibble(digits[2 * i + 1]));
}

std::string hex2(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", v & 0xFFu);
    return t;
}

// Where the data of a record goes: the driver's rule for the address base.
struct Base {
    std::uint32_t value = 0;
    void extended(unsigned type, unsigned v) {
        if (type == 0x02) value = v << 4;
        if (type == 0x04) value = (v << 16) == 0x80000000u ? 0 : v << 16;  // linked at 0x80000000, loads at 0
    }
};

// Line by line, every fault named: the strict reading. With `collect`, faults
// are gathered as notes instead of ending the reading (the data then comes
// from `gather_like_the_driver`).
bool read_strict(const std::string& text, const std::string& name, HexImage& image, std::string& error,
                 std::vector<std::string>* collect) {
    unsigned line_number = 0;
    bool end_seen = false;
    unsigned end_line = 0;
    Base base;
    std::size_t from = 0;
    const auto fault = [&](const std::string& what) {
        const std::string message = name + ":" + std::to_string(line_number) + ": " + what;
        if (collect == nullptr) {
            error = message;
            return false;
        }
        collect->push_back(message);
        return true;
    };
    while (from < text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        std::string line = text.substr(from, to - from);
        from = to + 1;
        ++line_number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;
        if (end_seen) {
            if (!fault("a record after the end-of-file record on line " + std::to_string(end_line))) return false;
            continue;
        }
        if (line[0] != ':') {
            if (!fault("does not start with ':', so it is not an Intel HEX record")) return false;
            continue;
        }
        const std::string digits = line.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return nibble(c) >= 0; })) {
            if (!fault("holds a character that is not a hexadecimal digit")) return false;
            continue;
        }
        if (digits.size() < 10 || digits.size() % 2 != 0) {
            if (!fault("is not a whole record (" + std::to_string(digits.size()) + " digits after ':')")) return false;
            continue;
        }
        const unsigned count = byte_at(digits, 0);
        if (digits.size() != 2 * count + 10) {
            if (!fault("announces " + std::to_string(count) + " data bytes but holds " +
                       std::to_string((digits.size() - 10) / 2) + " (a record cut short or two on one line)")) {
                return false;
            }
            continue;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < count + 5; ++i) sum += byte_at(digits, i);
        if ((sum & 0xFFu) != 0) {
            const unsigned given = byte_at(digits, count + 4);
            if (!fault("record checksum " + hex2(given) + " is wrong, the record's bytes give " +
                       hex2(given - sum))) {
                return false;
            }
        }
        const unsigned type = byte_at(digits, 3);
        const unsigned offset = byte_at(digits, 1) * 256 + byte_at(digits, 2);
        if (type == 0x00) {
            if (count > kMaxRecordBytes) {
                if (!fault("a data record of " + std::to_string(count) + " bytes; the driver reads at most " +
                           std::to_string(kMaxRecordBytes) + " per record and would drop it")) {
                    return false;
                }
                continue;
            }
            if (offset + count > 0x10000u) {
                if (!fault("the record runs past the end of its 64 KB segment, where readers disagree on the "
                           "address of its last bytes")) {
                    return false;
                }
            }
            if (collect == nullptr && count > 0) {
                HexRecord r{base.value + offset, {}, line_number};
                for (unsigned i = 0; i < count; ++i) r.bytes.push_back(static_cast<std::uint8_t>(byte_at(digits, 4 + i)));
                image.records.push_back(std::move(r));
            }
        } else if (type == 0x01) {
            if (count != 0 && !fault("an end-of-file record must carry no data")) return false;
            end_seen = true;
            end_line = line_number;
        } else if (type == 0x02 || type == 0x04) {
            if (count != 2) {
                if (!fault("an extended address record must carry 2 bytes, this one carries " + std::to_string(count))) {
                    return false;
                }
                continue;
            }
            base.extended(type, byte_at(digits, 4) * 256 + byte_at(digits, 5));
        } else if (type == 0x03 || type == 0x05) {
            // Start addresses: nothing to program.
        } else if (!fault("record type " + hex2(type) + " is not an Intel HEX record type")) {
            return false;
        }
    }
    if (line_number == 0) {
        const std::string message = name + ": is empty; an Intel HEX file ends with the record :00000001FF";
        if (collect == nullptr) {
            error = message;
            return false;
        }
        collect->push_back(message);
        return true;
    }
    if (!end_seen) {
        return fault("the file ends without the end-of-file record :00000001FF (is it cut short?)");
    }
    return true;
}

// The driver's own reading: a ':' starts a record, its byte count fixes its
// length, an invalid line is skipped, checksums are not tested, records after
// the end-of-file record are taken.
void gather_like_the_driver(const std::string& text, HexImage& image) {
    std::string gathered;
    std::size_t expected = 11;
    unsigned line_number = 1;
    unsigned record_line = 1;
    Base base;
    for (char c : text) {
        if (c == ':') {
            gathered.clear();
            expected = 11;
            record_line = line_number;
        }
        if (c == '\n') ++line_number;
        gathered += c;
        if (gathered.size() == 3) {
            const int high = nibble(gathered[1]);
            const int low = nibble(gathered[2]);
            // The driver's digit rule on other characters yields values that
            // no valid line has; such a line fails validation anyway.
            expected = high >= 0 && low >= 0 ? static_cast<std::size_t>(2 * (high * 16 + low) + 11) : 3;
        }
        if (gathered.size() == expected) {
            std::string line = gathered;
            gathered.clear();
            while (line.size() > 1 && (static_cast<unsigned char>(line.back()) < 0x20 || line.back() == 0x7F)) line.pop_back();
            const bool valid = line.size() >= 11 && line.size() % 2 == 1 && line[0] == ':' &&
                               std::all_of(line.begin() + 1, line.end(), [](char d) { return nibble(d) >= 0; });
            if (!valid) continue;
            const std::string digits = line.substr(1);
            const unsigned type = byte_at(digits, 3);
            const unsigned count = byte_at(digits, 0);
            if (type == 0x02 || type == 0x04) {
                base.extended(type, byte_at(digits, 4) * 256 + byte_at(digits, 5));
            } else if (type == 0x00 && count > 0) {
                HexRecord r{base.value + byte_at(digits, 1) * 256 + byte_at(digits, 2), {}, record_line};
                for (unsigned i = 0; i < count; ++i) r.bytes.push_back(static_cast<std::uint8_t>(byte_at(digits, 4 + i)));
                image.records.push_back(std::move(r));
            }
        } else if (gathered.size() >= 200) {
            gathered.clear();
        }
    }
}

bool is_text(const std::string& text, std::size_t& at) {
    for (at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == 0 || c >= 0x80 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return false;
    }
    return true;
}

}  // namespace

std::uint64_t HexImage::data_bytes() const {
    std::uint64_t n = 0;
    for (const Span& s : merge_spans(spans())) n += s.count;
    return n;
}

std::vector<Span> HexImage::spans() const {
    std::vector<Span> out;
    out.reserve(records.size());
    for (const HexRecord& r : records) out.push_back({r.address, static_cast<std::uint32_t>(r.bytes.size())});
    return out;
}

bool read_hex_text(const std::string& text, const std::string& name, bool lenient, HexImage& image,
                   std::string& error) {
    image = HexImage{};
    std::size_t at = 0;
    if (!is_text(text, at)) {
        std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        error = name + ":" + std::to_string(line) + ": byte " + hex2(static_cast<unsigned char>(text[at])) +
                " is not text: this is not an Intel HEX file (a binary image is programmed with --task bin:ADDRESS:FILE)";
        if (!lenient) return false;
        image.let_through.push_back(error);
    }
    if (!lenient) return read_strict(text, name, image, error, nullptr);
    read_strict(text, name, image, error, &image.let_through);
    gather_like_the_driver(text, image);
    return true;
}

bool read_hex_file(const std::string& path, bool lenient, HexImage& image, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": cannot open the file; give an Intel HEX file that exists";
        return false;
    }
    if ((st.st_mode & S_IFMT) == S_IFDIR) {
        error = path + ": is a folder; give an Intel HEX file";
        return false;
    }
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        error = path + ": is not a regular file (a pipe, a device or a socket); give an Intel HEX file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the file; check that you may read it";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_hex_text(text, path, lenient, image, error);
}

std::vector<Span> merge_spans(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (s.count == 0) continue;
        const std::uint64_t end = std::uint64_t{s.first} + s.count;
        if (!merged.empty() && s.first <= std::uint64_t{merged.back().first} + merged.back().count) {
            const std::uint64_t old_end = std::uint64_t{merged.back().first} + merged.back().count;
            merged.back().count = static_cast<std::uint32_t>(std::max(old_end, end) - merged.back().first);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

std::string hex_text_of(const std::vector<HexRun>& runs) {
    std::string out;
    char line[100];
    std::uint32_t upper = 0xFFFFFFFFu;
    const auto record = [&](unsigned type, std::uint32_t offset, const std::uint8_t* data, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n) + ((offset >> 8) & 0xFFu) + (offset & 0xFFu) + type;
        int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", static_cast<unsigned>(n), static_cast<unsigned>(offset & 0xFFFFu), type);
        for (std::size_t i = 0; i < n; ++i) {
            at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X", data[i]);
            sum += data[i];
        }
        std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        out += line;
    };
    for (const auto& [address, bytes] : runs) {
    out.reserve(out.size() + bytes.size() * 2 + bytes.size() / 32 * 12 + 64);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            record(0x04, 0, value, 2);
        }
        // A record never crosses a 64 KB boundary.
        const std::size_t room = 0x10000u - (a & 0xFFFFu);
        const std::size_t n = std::min<std::size_t>({32, bytes.size() - i, room});
        record(0x00, a, bytes.data() + i, n);
        i += n;
    }
    }
    out += ":00000001FF\n";
    return out;
}

}  // namespace kvflash
