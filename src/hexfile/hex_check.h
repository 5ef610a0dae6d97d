// The strict reading of Intel HEX: what a host checks before it hands a file
// to the driver (kvflash does, before it connects). The driver itself reads
// leniently (hex_reader.h) and never calls this.
//
// It stands on the driver's own scanner: the data it gives is exactly what the
// scanner hands the driver's loaders, record by record, so that a file the
// strict reading accepts is one the driver reads the same way. Beside it, every
// line is held to the published form, and each fault is named with its line:
//
//   - each line that is not empty (trailing CR, blanks and tabs aside) is one
//     record: ':', then hexadecimal digits, as many as its byte count says;
//   - its checksum is right; its type is one of 00 to 05; a data record holds
//     at most kHexMaxDataBytes bytes (the driver drops a longer one) and stays
//     within its 64 KB segment; an extended address record carries 2 bytes;
//   - an end-of-file record carries no data and is the last record; the input
//     has one;
//   - no two records give different data for one address (the driver would
//     program the later one without a word);
//   - the input is text: a byte 0x00, a control character other than line
//     feed, carriage return and tab, or a byte of 0x80 and above says that it
//     is not an Intel HEX file at all. A UTF-8 byte-order mark at its very
//     start, which some editors add, is told apart: it is skipped, as the
//     driver skips it, and said.
//
// The reading takes its input in pieces of any size, so that a file need not
// be held in memory; the outcome does not depend on how it is split. Its
// bookkeeping is ordinary standard-library allocation (std::bad_alloc on
// exhaustion): it is host code, outside the driver's non-throwing paths.
//
//     kv::HexStrictReader reader;
//     while (std::size_t n = std::fread(block, 1, sizeof block, file)) reader.feed(block, n);
//     reader.finish();
//     if (reader.non_text().found || !reader.issues().empty()) { ...refuse, naming the first... }
//     reader.data().each([&](const kv::HexData::Record& r, const std::uint8_t* bytes) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "hexfile/hex_reader.h"

namespace kv {

enum class HexFault : std::uint8_t {
    not_a_record,     // the line does not start with ':'
    not_a_digit,      // a character after the ':' is not a hexadecimal digit
    not_whole,        // value: the digits after ':', fewer than 10 or an odd number
    wrong_length,     // value: the byte count announced; other: the data bytes the line holds
    checksum,         // value: the checksum given; other: the one the record's bytes give
    too_long,         // a data record of value bytes, above kHexMaxDataBytes: the driver drops it
    crosses_segment,  // a data record that runs past the end of its 64 KB segment
    end_with_data,    // an end-of-file record that carries data
    after_end,        // a record after the end-of-file record, which stands on other_line
    address_length,   // an extended address record of value bytes, not 2
    unknown_type,     // value: a record type above 05
    conflict,         // at address, this line gives value where other_line gave other
    empty,            // the input holds no line at all (line 0)
    no_end,           // the input ends without an end-of-file record; line: its last line
};

struct HexIssue {
    HexFault fault;
    std::uint32_t line;  // counting line feeds from 1
    std::uint32_t value = 0;
    std::uint32_t other = 0;
    std::uint32_t other_line = 0;
    std::uint32_t address = 0;
};

// The first byte that is not text, if any (the byte-order mark aside).
struct HexNonText {
    bool found = false;
    std::uint32_t line = 0;
    std::uint8_t byte = 0;
};

// The data records of a reading (type 00, at least one byte), in input order,
// their bytes end to end in `bytes`.
struct HexData {
    struct Record {
        std::uint32_t first;  // the address, base applied
        std::uint32_t line;   // of its ':'
        std::uint8_t count;
    };
    std::vector<Record> records;
    std::vector<std::uint8_t> bytes;

    bool empty() const { return records.empty(); }
    // f(record, its first byte) for each record, in input order.
    template <class F>
    void each(F&& f) const {
        const std::uint8_t* at = bytes.data();
        for (const Record& r : records) {
            f(r, at);
            at += r.count;
        }
    }
};

class HexStrictReader {
public:
    HexStrictReader() : keep_{this}, scanner_(keep_) {}
    HexStrictReader(const HexStrictReader&) = delete;
    HexStrictReader& operator=(const HexStrictReader&) = delete;

    void feed(const char* text, std::size_t size);
    // After the last piece: the end of the last line, the checks of the whole
    // input (an end-of-file record, conflicting data). Call once.
    void finish();

    // The faults found, by line (those of one line in the order above); every
    // one of them, so that a lenient host can name them all.
    const std::vector<HexIssue>& issues() const { return issues_; }
    const HexNonText& non_text() const { return non_text_; }
    bool byte_order_mark() const { return bom_ == kBomFound; }
    // What the driver's scanner hands on, as it would to the loaders.
    const HexData& data() const { return data_; }
    HexData take_data() { return std::move(data_); }

private:
    struct Keep {
        HexStrictReader* reader;
        int operator()(const HexRecord& r) const { return reader->keep(r); }
    };
    int keep(const HexRecord& r);
    std::uint32_t line_of(std::uint64_t offset) const;
    void take(const char* text, std::size_t size);  // the characters after any byte-order mark
    void end_line();
    void check_line();
    void add(HexFault fault, std::uint32_t line, std::uint32_t value = 0, std::uint32_t other = 0);
    void put(char c);
    void find_conflicts();

    HexData data_;
    Keep keep_;
    HexScanner scanner_;
    std::vector<HexIssue> issues_;
    HexNonText non_text_;

    // The byte-order mark: how many of its bytes have been seen at the start.
    static constexpr int kBomFound = 3;
    static constexpr int kBomAbsent = -1;
    int bom_ = 0;

    // The line being read. Its first kKeep characters are kept: enough for the
    // longest record (255 data bytes, 521 characters); of a longer line only
    // its length and kind matter.
    static constexpr std::size_t kKeep = 528;
    char text_[kKeep] = {};
    std::size_t length_ = 0;       // characters of the line so far, held blanks aside
    std::size_t held_blanks_ = 0;  // blanks, tabs and CRs not yet known to be trailing
    char first_held_ = 0;
    bool other_than_digit_ = false;  // after the first character
    bool started_ = false;           // the line has any character (held blanks included)
    std::uint32_t line_ = 1;
    std::uint32_t lines_ = 0;        // lines ended so far
    // Where the line feeds of the input stand, for the line of each record
    // the scanner hands on: those of the current piece and a little before
    // it (a record is at most kHexGatherCapacity characters long); the ones
    // before that are only counted.
    std::uint64_t position_ = 0;     // of the next character of the input
    std::vector<std::uint64_t> line_feeds_;
    std::uint32_t earlier_line_feeds_ = 0;
    bool end_seen_ = false;
    std::uint32_t end_line_ = 0;
    bool finished_ = false;
};

}  // namespace kv
