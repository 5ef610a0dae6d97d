#include "hexfile/hex_check.h"

#include <algorithm>
#include <numeric>

#include "hexfile/hex_digits.h"

namespace kv {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool text_byte(unsigned char c) { return c != 0 && c < 0x80 && (c >= 0x20 || c == '\t' || c == '\r' || c == '\n'); }

}  // namespace

int HexStrictReader::keep(const HexRecord& r) {
    if (r.type != kHexTypeData || r.count == 0) return 0;
    data_.records.push_back({r.first, line_of(r.offset), r.count});
    for (int i = 0; i < r.count; ++i) data_.bytes.push_back(hexdigits::pair(r.line + 9 + 2 * i));
    return 0;
}

std::uint32_t HexStrictReader::line_of(std::uint64_t offset) const {
    const auto before = std::lower_bound(line_feeds_.begin(), line_feeds_.end(), offset) - line_feeds_.begin();
    return 1 + earlier_line_feeds_ + static_cast<std::uint32_t>(before);
}

void HexStrictReader::feed(const char* text, std::size_t size) {
    // Line feeds well behind this piece are of no record still to come.
    const std::uint64_t keep_from = position_ > 2 * kHexGatherCapacity ? position_ - 2 * kHexGatherCapacity : 0;
    const auto gone = std::lower_bound(line_feeds_.begin(), line_feeds_.end(), keep_from);
    earlier_line_feeds_ += static_cast<std::uint32_t>(gone - line_feeds_.begin());
    line_feeds_.erase(line_feeds_.begin(), gone);

    std::size_t i = 0;
    while (bom_ >= 0 && bom_ < kBomFound && i < size) {
        if (text[i] == kByteOrderMark[bom_]) {
            ++bom_;
            ++i;
            if (bom_ == kBomFound) position_ += kBomFound;
        } else {
            // Not a mark after all: what was held back is the line's start.
            const int held = bom_;
            bom_ = kBomAbsent;
            take(kByteOrderMark, static_cast<std::size_t>(held));
        }
    }
    if (i < size) take(text + i, size - i);
    // Then the driver's reading, which sees every byte, the mark included;
    // the line feeds of this piece are known by now.
    scanner_.feed(text, size);
}

void HexStrictReader::take(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, ++position_) {
        const char c = text[i];
        if (c == '\n') {
            line_feeds_.push_back(position_);
            end_line();
            continue;
        }
        if (!non_text_.found && !text_byte(static_cast<unsigned char>(c))) {
            non_text_ = {true, line_, static_cast<std::uint8_t>(c)};
        }
        started_ = true;
        if (blank(c)) {
            // Trailing blanks are cut off, so they count only once something follows.
            if (held_blanks_ == 0) first_held_ = c;
            ++held_blanks_;
            continue;
        }
        for (; held_blanks_ > 0; --held_blanks_) put(first_held_);
        put(c);
    }
}

void HexStrictReader::put(char c) {
    if (length_ > 0 && hexdigits::kind(c) != hexdigits::kHex) other_than_digit_ = true;
    if (length_ < kKeep) text_[length_] = c;
    ++length_;
}

void HexStrictReader::end_line() {
    ++lines_;
    check_line();
    length_ = 0;
    held_blanks_ = 0;
    other_than_digit_ = false;
    started_ = false;
    ++line_;
}

void HexStrictReader::add(HexFault fault, std::uint32_t line, std::uint32_t value, std::uint32_t other) {
    issues_.push_back({fault, line, value, other});
}

void HexStrictReader::check_line() {
    if (length_ == 0) return;
    if (end_seen_) {
        add(HexFault::after_end, line_);
        issues_.back().other_line = end_line_;
        return;
    }
    if (text_[0] != ':') return add(HexFault::not_a_record, line_);
    if (other_than_digit_) return add(HexFault::not_a_digit, line_);
    const std::size_t digits = length_ - 1;
    if (digits < 10 || digits % 2 != 0) return add(HexFault::not_whole, line_, static_cast<std::uint32_t>(digits));
    const char* d = text_ + 1;
    const unsigned count = hexdigits::pair(d);
    if (digits != 2 * count + 10) {
        return add(HexFault::wrong_length, line_, count, static_cast<std::uint32_t>((digits - 10) / 2));
    }
    // Whole now: at most 521 characters, all kept.
    unsigned sum = 0;
    for (unsigned i = 0; i < count + 5; ++i) sum += hexdigits::pair(d + 2 * i);
    if ((sum & 0xFFu) != 0) {
        const unsigned given = hexdigits::pair(d + 2 * (count + 4));
        add(HexFault::checksum, line_, given, (given - sum) & 0xFFu);
    }
    const unsigned type = hexdigits::pair(d + 6);
    const unsigned offset = hexdigits::pair(d + 2) * 256u + hexdigits::pair(d + 4);
    if (type == kHexTypeData) {
        if (count > static_cast<unsigned>(kHexMaxDataBytes)) return add(HexFault::too_long, line_, count);
        if (offset + count > 0x10000u) add(HexFault::crosses_segment, line_);
    } else if (type == kHexTypeEndOfFile) {
        if (count != 0) add(HexFault::end_with_data, line_);
        end_seen_ = true;
        end_line_ = line_;
    } else if (type == kHexTypeSegmentAddress || type == kHexTypeLinearAddress) {
        if (count != 2) add(HexFault::address_length, line_, count);
    } else if (type != 0x03 && type != 0x05) {  // 03 and 05: start addresses, nothing to program
        add(HexFault::unknown_type, line_, type);
    }
}

void HexStrictReader::finish() {
    if (finished_) return;
    finished_ = true;
    if (bom_ > 0 && bom_ < kBomFound) {
        const int held = bom_;
        bom_ = kBomAbsent;
        take(kByteOrderMark, static_cast<std::size_t>(held));
    }
    if (started_) end_line();
    if (lines_ == 0) {
        add(HexFault::empty, 0);
    } else if (!end_seen_) {
        add(HexFault::no_end, lines_);
    }
    find_conflicts();
    std::stable_sort(issues_.begin(), issues_.end(),
                     [](const HexIssue& a, const HexIssue& b) { return a.line < b.line; });
}

// Records that share an address, found by sorting on the first address: a run
// of records that overlap one another is replayed in input order over a map
// of its own span, each byte remembering the line that gave it last. Each
// record that changes a byte an earlier record gave is named once, at the
// first such byte. Input without overlaps costs one sort.
void HexStrictReader::find_conflicts() {
    const std::vector<HexData::Record>& records = data_.records;
    const std::size_t n = records.size();
    if (n < 2) return;
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records[a].first < records[b].first; });
    const auto end_of = [&](std::uint32_t k) { return std::uint64_t{records[k].first} + records[k].count; };

    std::vector<std::uint64_t> offsets;  // of each record's bytes, once an overlap needs them
    for (std::size_t i = 0; i < n;) {
        std::uint64_t reach = end_of(order[i]);
        std::size_t j = i + 1;
        for (; j < n && records[order[j]].first < reach; ++j) reach = std::max(reach, end_of(order[j]));
        if (j - i > 1) {
            if (offsets.empty()) {
                offsets.resize(n);
                std::uint64_t at = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    offsets[k] = at;
                    at += records[k].count;
                }
            }
            std::vector<std::uint32_t> group(order.begin() + static_cast<std::ptrdiff_t>(i),
                                             order.begin() + static_cast<std::ptrdiff_t>(j));
            std::sort(group.begin(), group.end());
            const std::uint64_t low = records[order[i]].first;
            std::vector<std::uint8_t> value(static_cast<std::size_t>(reach - low));
            std::vector<std::uint32_t> given_by(value.size(), 0);  // 0: no record yet
            for (const std::uint32_t k : group) {
                const HexData::Record& r = records[k];
                const std::uint8_t* bytes = data_.bytes.data() + offsets[k];
                bool named = false;
                for (unsigned b = 0; b < r.count; ++b) {
                    const std::size_t a = static_cast<std::size_t>(std::uint64_t{r.first} + b - low);
                    if (!named && given_by[a] != 0 && value[a] != bytes[b]) {
                        issues_.push_back({HexFault::conflict, r.line, bytes[b], value[a], given_by[a], r.first + b});
                        named = true;
                    }
                    value[a] = bytes[b];
                    given_by[a] = r.line;
                }
            }
        }
        i = j;
    }
}

}  // namespace kv
