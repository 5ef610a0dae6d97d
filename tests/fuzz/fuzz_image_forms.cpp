// Fuzz target of kvflash's readers of ELF and S-record files. Any input must
// be read without a crash or an access outside it, and:
//   - what a reader accepts has pieces that hold bytes and end within the
//     32-bit address space; an ELF file's come from its loadable segments in
//     the order of its program headers, an S-record file's from its lines in
//     the order of the file;
//   - an S-record file that is accepted has, on each piece's line, a record
//     whose bytes are those of the piece, read here by a plain reading of the
//     record (type, address, data, checksum);
//   - the overlap check finds a conflict exactly when two pieces give
//     different bytes for one address, found here through a map of every
//     address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "input/image_forms.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Line `n` (from 1) of the text, blanks and CR around it cut off.
std::string_view line_of(std::string_view text, std::uint32_t n) {
    std::size_t at = 0;
    for (std::uint32_t i = 1; i < n; ++i) at = text.find('\n', at) + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

void check_srec_piece(std::string_view text, const kvflash::FormPiece& p) {
    const std::string_view line = line_of(text, p.origin);
    check(line.size() >= 4 && line[0] == 'S' && line.size() % 2 == 0);
    const unsigned address_bytes = line[1] == '1' ? 2 : line[1] == '2' ? 3 : line[1] == '3' ? 4 : 0;
    check(address_bytes != 0);
    std::vector<unsigned> bytes;
    for (std::size_t i = 2; i < line.size(); i += 2) {
        check(nibble(line[i]) >= 0 && nibble(line[i + 1]) >= 0);
        bytes.push_back(static_cast<unsigned>(nibble(line[i]) * 16 + nibble(line[i + 1])));
    }
    check(bytes.size() == bytes[0] + 1u);
    unsigned sum = 0;
    for (const unsigned b : bytes) sum += b;
    check((sum & 0xFFu) == 0xFFu);
    std::uint32_t address = 0;
    for (unsigned i = 0; i < address_bytes; ++i) address = address << 8 | bytes[1 + i];
    check(address == p.address);
    check(bytes.size() == p.bytes.size() + address_bytes + 2);
    for (std::size_t i = 0; i < p.bytes.size(); ++i) check(bytes[1 + address_bytes + i] == p.bytes[i]);
}

void check_overlaps(const kvflash::FormImage& image) {
    std::map<std::uint64_t, std::uint8_t> seen;
    bool conflict = false;
    std::uint64_t total = 0;
    for (const kvflash::FormPiece& p : image.pieces) total += p.bytes.size();
    if (total > (1u << 16)) return;  // the map would be slow, not wrong
    for (const kvflash::FormPiece& p : image.pieces) {
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            const auto [it, fresh] = seen.emplace(std::uint64_t{p.address} + i, p.bytes[i]);
            if (!fresh && it->second != p.bytes[i]) conflict = true;
        }
    }
    std::string error;
    check(kvflash::check_overlaps(image, "f", error) == !conflict);
    check(conflict == !error.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool elf : {false, true}) {
        kvflash::FormImage image;
        std::string error;
        const bool ok = elf ? kvflash::read_elf(text, "f", image, error) : kvflash::read_srec(text, "f", image, error);
        check(ok == error.empty());
        if (!ok) continue;
        check(!elf || !image.pieces.empty());
        std::uint32_t previous = 0;
        for (const kvflash::FormPiece& p : image.pieces) {
            check(!p.bytes.empty());
            check(std::uint64_t{p.address} + p.bytes.size() <= 0x100000000ull);
            check(p.origin >= previous);
            previous = p.origin;
            if (!elf) check_srec_piece(text, p);
        }
        check_overlaps(image);
    }
    return 0;
}
