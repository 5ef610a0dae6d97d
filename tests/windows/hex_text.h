// Intel HEX text and test data for the Windows test programs: the host writes
// the files it programs and reads the files the driver writes, the child
// program prints the same text as a hex generator or a JIT module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace kvwin {

// The test data: a byte for every address, different for every seed, never
// the blank value so that every byte shows in a blank check.
inline std::uint8_t pattern_byte(std::uint32_t address, std::uint32_t seed) {
    const std::uint32_t x = (address ^ (seed * 0x9E3779B9u)) * 2654435761u;
    const std::uint8_t b = static_cast<std::uint8_t>(x >> 24);
    return b == 0xFF ? 0x5A : b;
}

// count bytes of the pattern from address as Intel HEX, 16 bytes a record,
// with extended linear address records where the upper half changes.
inline std::string pattern_hex(std::uint32_t address, std::uint32_t count, std::uint32_t seed) {
    std::string out;
    char line[80];
    std::uint32_t upper = 0;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t a = address + done;
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const unsigned sum = 2u + 4u + (upper >> 8) + (upper & 0xFFu);
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", static_cast<unsigned>(upper),
                          (0x100u - (sum & 0xFFu)) & 0xFFu);
            out += line;
        }
        std::uint32_t n = count - done < 16 ? count - done : 16;
        if ((a & 0xFFFFu) + n > 0x10000u) n = 0x10000u - (a & 0xFFFFu);
        unsigned sum = n + ((a >> 8) & 0xFFu) + (a & 0xFFu);
        int w = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n),
                              static_cast<unsigned>(a & 0xFFFFu));
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t b = pattern_byte(a + i, seed);
            sum += b;
            w += std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w), "%02X", b);
        }
        std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w), "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        out += line;
        done += n;
    }
    out += ":00000001FF\n";
    return out;
}

inline bool write_text_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

inline bool read_text_file(const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    text->clear();
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    std::fclose(f);
    return true;
}

// Reads Intel HEX text into address -> byte. False on a malformed record,
// a wrong checksum or a missing end record.
inline bool parse_hex(const std::string& text, std::map<std::uint32_t, std::uint8_t>* bytes) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::uint32_t base = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) return false;
        std::uint8_t rec[300];
        const std::size_t count = (line.size() - 1) / 2;
        if (count > sizeof rec) return false;
        unsigned sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int hi = nibble(line[1 + 2 * i]);
            const int lo = nibble(line[2 + 2 * i]);
            if (hi < 0 || lo < 0) return false;
            rec[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            sum += rec[i];
        }
        if ((sum & 0xFFu) != 0 || count != rec[0] + 5u) return false;
        const std::uint32_t offset = (static_cast<std::uint32_t>(rec[1]) << 8) | rec[2];
        switch (rec[3]) {
            case 0:
                for (unsigned i = 0; i < rec[0]; ++i) (*bytes)[base + offset + i] = rec[4 + i];
                break;
            case 1:
                return true;
            case 2:
                base = ((static_cast<std::uint32_t>(rec[4]) << 8) | rec[5]) << 4;
                break;
            case 4:
                base = ((static_cast<std::uint32_t>(rec[4]) << 8) | rec[5]) << 16;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace kvwin
