#include "hex_scan.h"

#include <algorithm>
#include <fstream>

namespace kvflash {

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of the hex digits line[at .. at+digits), or -1.
long field(const std::string& line, std::size_t at, std::size_t digits) {
    if (at + digits > line.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = nibble(line[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

bool hex_spans(const std::string& path, std::vector<Span>& spans) {
    std::ifstream in(path);
    if (!in) return false;
    std::uint32_t base = 0;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        line.erase(0, colon + 1);
        const long count = field(line, 0, 2);
        const long offset = field(line, 2, 4);
        const long type = field(line, 6, 2);
        if (count < 0 || offset < 0 || type < 0) continue;
        if (type == 0 && count > 0 && field(line, 8 + 2 * static_cast<std::size_t>(count) - 2, 2) >= 0) {
            spans.push_back({base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(count)});
        } else if (type == 2 && count == 2) {
            const long v = field(line, 8, 4);
            if (v >= 0) base = static_cast<std::uint32_t>(v) << 4;
        } else if (type == 4 && count == 2) {
            const long v = field(line, 8, 4);
            if (v >= 0) base = static_cast<std::uint32_t>(v) << 16;
        }
    }
    return true;
}

std::vector<Span> merge_spans(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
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

}  // namespace kvflash
