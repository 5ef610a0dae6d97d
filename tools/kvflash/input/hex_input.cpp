#include "input/hex_input.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "hexfile/hex_writer.h"
#include "output/report.h"

namespace kvflash {

namespace {

// What is wrong, in the words that follow "NAME:LINE: ".
std::string fault_text(const kv::HexIssue& i) {
    using kv::HexFault;
    switch (i.fault) {
    case HexFault::not_a_record: return "does not start with ':', so it is not an Intel HEX record";
    case HexFault::not_a_digit: return "holds a character that is not a hexadecimal digit";
    case HexFault::not_whole: return "is not a whole record (" + std::to_string(i.value) + " digits after ':')";
    case HexFault::wrong_length:
        return "announces " + std::to_string(i.value) + " data bytes but holds " + std::to_string(i.other) +
               " (a record cut short or two on one line)";
    case HexFault::checksum:
        return "record checksum " + hex2(i.value) + " is wrong, the record's bytes give " + hex2(i.other);
    case HexFault::too_long:
        return "a data record of " + std::to_string(i.value) + " bytes; the driver reads at most " +
               std::to_string(kv::kHexMaxDataBytes) + " per record and would drop it";
    case HexFault::crosses_segment:
        return "the record runs past the end of its 64 KB segment, where readers disagree on the address of its "
               "last bytes";
    case HexFault::end_with_data: return "an end-of-file record must carry no data";
    case HexFault::after_end: return "a record after the end-of-file record on line " + std::to_string(i.other_line);
    case HexFault::address_length:
        return "an extended address record must carry 2 bytes, this one carries " + std::to_string(i.value);
    case HexFault::unknown_type: return "record type " + hex2(i.value) + " is not an Intel HEX record type";
    case HexFault::conflict:
        return "gives " + hex2(i.value) + " for address " + hex32(i.address) + ", where line " +
               std::to_string(i.other_line) + " gave " + hex2(i.other) +
               ": two records give different data for one address (the driver programs the later)";
    case HexFault::empty: return "is empty; an Intel HEX file ends with the record :00000001FF";
    case HexFault::no_end: return "the file ends without the end-of-file record :00000001FF (is it cut short?)";
    }
    return "is not an Intel HEX record";
}

std::string issue_message(const std::string& name, const kv::HexIssue& i) {
    if (i.fault == kv::HexFault::empty) return name + ": " + fault_text(i);
    return name + ":" + std::to_string(i.line) + ": " + fault_text(i);
}

// Faults whose record the driver drops (or, for an address record, whose
// later records it places elsewhere): --lenient never lets them through. A
// record that runs past its segment is read where the driver places it, and
// the image's rules judge where that is.
bool driver_loses(kv::HexFault f) {
    using kv::HexFault;
    switch (f) {
    case HexFault::not_a_digit:
    case HexFault::not_whole:
    case HexFault::wrong_length:
    case HexFault::too_long:
    case HexFault::end_with_data:
    case HexFault::address_length:
    case HexFault::unknown_type: return true;
    default: return false;
    }
}

// What --lenient would do with a fault, said only where that is the file's
// own data programmed as it stands.
const char* lenient_hint(kv::HexFault f) {
    using kv::HexFault;
    switch (f) {
    case HexFault::checksum: return "if its bytes are right and only the checksum is not, --lenient programs the record as it stands";
    case HexFault::no_end: return "if the file is whole, --lenient programs it without that record";
    case HexFault::not_a_record:
        return "--lenient skips lines that are not records, as the driver does; it refuses a line of digits alone, "
               "a record that lost its ':'";
    case HexFault::after_end: return "--lenient programs the records after it too, as the driver does";
    case HexFault::conflict: return "--lenient programs the later record's data, as the driver does";
    default: return nullptr;
    }
}

std::string refusal_under_lenient(const std::string& message, kv::HexFault f) {
    return message + "\n  --lenient does not let this through: the driver " +
           (f == kv::HexFault::address_length ? "would place the records after it elsewhere" : "drops this record") +
           ", so its data would not be programmed as the file means; correct the file (nothing was sent)";
}

// More faults than this in one file: it is not an Intel HEX file that a
// lenient reading should pass on, and naming each would take without end.
constexpr std::size_t kMostFaults = 1000;

std::string non_text_message(const std::string& name, const kv::HexNonText& odd) {
    return name + ":" + std::to_string(odd.line) + ": byte " + hex2(odd.byte) +
           " is not text: this is not an Intel HEX file (nor ELF or S-records; a raw binary image is programmed "
           "with --task bin:ADDRESS:FILE)";
}

}  // namespace

std::string hex_not_a_record(const std::string& name, std::uint32_t line) {
    return issue_message(name, {kv::HexFault::not_a_record, line});
}

std::string hex_fault_so_far(const kv::HexStrictReader& reader, const std::string& name, bool lenient) {
    if (!lenient) {
        if (reader.non_text().found) return non_text_message(name, reader.non_text());
        if (!reader.issues().empty()) {
            const kv::HexIssue& i = reader.issues().front();
            const char* hint = lenient_hint(i.fault);
            return issue_message(name, i) + (hint != nullptr ? std::string("\n  (") + hint + ")" : std::string());
        }
        return {};
    }
    for (const kv::HexIssue& i : reader.issues()) {
        if (driver_loses(i.fault)) return refusal_under_lenient(issue_message(name, i), i.fault);
    }
    if (reader.issues().size() > kMostFaults) {
        return name + ": more than " + std::to_string(kMostFaults) +
               " faults: this is not an Intel HEX file that --lenient passes on (nothing was sent)";
    }
    return {};
}

bool judge_hex(kv::HexStrictReader& reader, const std::string& name, bool lenient, HexImage& image, std::string& error) {
    if (reader.byte_order_mark()) {
        image.notes.push_back(name + ": starts with a UTF-8 byte-order mark (bytes EF BB BF), which some editors "
                                     "add and Intel HEX does not have; it is skipped, as the driver skips it");
    }
    // The faults of a finished reading are sorted by line: the first one
    // found so far is the first of the file.
    error = hex_fault_so_far(reader, name, lenient);
    if (!error.empty()) return false;
    std::vector<std::string> faults;
    if (reader.non_text().found) faults.push_back(non_text_message(name, reader.non_text()));
    for (const kv::HexIssue& issue : reader.issues()) faults.push_back(issue_message(name, issue));
    image.let_through = std::move(faults);
    image.data = reader.take_data();
    return true;
}


std::vector<Span> HexImage::spans() const {
    std::vector<Span> out;
    out.reserve(data.records.size());
    for (const kv::HexData::Record& r : data.records) out.push_back({r.first, r.count});
    return merge_spans(std::move(out));
}

bool read_hex_text(const std::string& text, const std::string& name, bool lenient, HexImage& image,
                   std::string& error) {
    image = HexImage{};
    kv::HexStrictReader reader;
    reader.feed(text.data(), text.size());
    reader.finish();
    return judge_hex(reader, name, lenient, image, error);
}

bool reads_as_image_form(const std::vector<std::uint8_t>& bytes, ImageForm& form) {
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 1024));
    if (starts_as_elf(head)) {
        form = ImageForm::elf;
    } else if (starts_as_srec(head)) {
        form = ImageForm::srec;
    } else if (reads_as_hex(bytes)) {
        form = ImageForm::intel_hex;
    } else {
        return false;
    }
    return true;
}

bool reads_as_hex(const std::vector<std::uint8_t>& bytes) {
    std::size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    if (bytes.size() <= start || bytes[start] != ':') return false;
    kv::HexStrictReader reader;
    reader.feed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    reader.finish();
    if (reader.non_text().found) return false;
    // Any record the driver's scanner takes, an end-of-file record included.
    int records = 0;
    const auto count = [&](const kv::HexRecord&) { return ++records, 0; };
    kv::HexScanner scanner(count);
    scanner.feed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return records > 0;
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

std::string hex_text_of(const std::vector<HexRun>& runs, bool aligned) {
    std::string out;
    char line[kv::hex_record_buffer_size(32)];
    std::uint32_t upper = 0xFFFFFFFFu;
    for (const auto& [address, bytes] : runs) {
        out.reserve(out.size() + bytes.size() * 2 + bytes.size() / 32 * 12 + 64);
        for (std::size_t i = 0; i < bytes.size();) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            if ((a >> 16) != upper) {
                upper = a >> 16;
                out.append(line, static_cast<std::size_t>(kv::hex_make_address_record(upper, line)));
                out += '\n';
            }
            // A record never crosses a 64 KB boundary.
            const std::size_t room = 0x10000u - (a & 0xFFFFu);
            const std::size_t n = std::min<std::size_t>({aligned ? 32 - (a & 31u) : 32, bytes.size() - i, room});
            out.append(line, static_cast<std::size_t>(
                                 kv::hex_make_data_record(a, static_cast<int>(n), bytes.data() + i, line)));
            out += '\n';
            i += n;
        }
    }
    out += kv::kHexEndOfFileLine;
    return out;
}

}  // namespace kvflash
