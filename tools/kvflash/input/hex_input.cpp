#include "input/hex_input.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "hexfile/hex_writer.h"
#include "host/os.h"
#include "output/report.h"

namespace kvflash {

namespace {

std::string hex2(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", v & 0xFFu);
    return t;
}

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

// The verdict on a finished reading: the first fault refuses the input, or,
// lenient, every fault becomes a note; the data is taken either way.
bool judge(kv::HexStrictReader& reader, const std::string& name, bool lenient, HexImage& image, std::string& error) {
    if (reader.byte_order_mark()) {
        image.notes.push_back(name + ": starts with a UTF-8 byte-order mark (bytes EF BB BF), which some editors "
                                     "add and Intel HEX does not have; it is skipped, as the driver skips it");
    }
    const kv::HexNonText& odd = reader.non_text();
    std::vector<std::string> faults;
    if (odd.found) {
        faults.push_back(name + ":" + std::to_string(odd.line) + ": byte " + hex2(odd.byte) +
                         " is not text: this is not an Intel HEX file (a binary image is programmed with "
                         "--task bin:ADDRESS:FILE)");
    }
    for (const kv::HexIssue& issue : reader.issues()) {
        if (!lenient && !faults.empty()) break;
        faults.push_back(issue_message(name, issue));
    }
    if (!lenient && !faults.empty()) {
        error = faults.front();
        return false;
    }
    image.let_through = std::move(faults);
    image.data = reader.take_data();
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Feeds the reader from `in` to its end, copying to `copy` when given.
// False with `error` when reading or copying fails.
bool feed_all(std::FILE* in, std::FILE* copy, const std::string& name, kv::HexStrictReader& reader,
              std::string& error) {
    std::vector<char> block(65536);
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), in);
        if (n > 0) {
            reader.feed(block.data(), n);
            if (copy != nullptr && std::fwrite(block.data(), 1, n, copy) != n) {
                error = name + ": cannot keep a copy in the temporary folder; check that it has room (TMPDIR)";
                return false;
            }
        }
        if (std::ferror(in) != 0) {
            error = name + ": reading failed part way through; nothing was sent";
            return false;
        }
        if (n == 0) return true;
    }
}

}  // namespace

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
    return judge(reader, name, lenient, image, error);
}

bool read_hex_file(const std::string& path, bool lenient, HexImage& image, std::string& error,
                   const std::string& copy_to) {
    image = HexImage{};
    kv::HexStrictReader reader;
    if (path == "-") {
        read_stdin_as_bytes();
        File copy;
        if (!copy_to.empty()) {
            copy.reset(std::fopen(copy_to.c_str(), "wb"));
            if (copy == nullptr) {
                error = std::string(kStandardInputName) + ": cannot keep a copy in the temporary folder (TMPDIR)";
                return false;
            }
        }
        if (!feed_all(stdin, copy.get(), kStandardInputName, reader, error)) return false;
        if (copy != nullptr && std::fclose(copy.release()) != 0) {
            error = std::string(kStandardInputName) + ": cannot keep a copy in the temporary folder; check that "
                                                      "it has room (TMPDIR)";
            return false;
        }
        reader.finish();
        return judge(reader, kStandardInputName, lenient, image, error);
    }
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        error = path + ": cannot open the file; give an Intel HEX file that exists";
        return false;
    }
    if (std::filesystem::is_directory(st)) {
        error = path + ": is a folder; give an Intel HEX file";
        return false;
    }
    if (!std::filesystem::is_regular_file(st)) {
        error = path + ": is not a regular file (a pipe, a device or a socket); give an Intel HEX file";
        return false;
    }
    const File in(std::fopen(path.c_str(), "rb"));
    if (in == nullptr) {
        error = path + ": cannot open the file; check that you may read it";
        return false;
    }
    if (!feed_all(in.get(), nullptr, path, reader, error)) return false;
    reader.finish();
    return judge(reader, path, lenient, image, error);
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

std::string hex_text_of(const std::vector<HexRun>& runs) {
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
            const std::size_t n = std::min<std::size_t>({32, bytes.size() - i, room});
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
