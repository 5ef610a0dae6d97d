#include "input/image_forms.h"

#include <algorithm>
#include <cstdio>

#include "devices/devices.h"

namespace kvflash {

namespace {

// As output/report.h writes an address; its own here, so that the readers
// build alone (the fuzz target links this file and the catalogue only).
std::string hex32(std::uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%08llX", static_cast<unsigned long long>(v));
    return t;
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool text_byte(unsigned char c) { return c != 0 && c < 0x80 && (c >= 0x20 || c == '\t' || c == '\r' || c == '\n'); }

bool ends_with(const std::string& name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = name[name.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// ---- S-records ---------------------------------------------------------------

// One line, trailing blanks and CR cut off, checked as an S-record.
struct SrecLine {
    char type = 0;
    std::vector<std::uint8_t> bytes;  // count, address, data, checksum
};

// Empty when `text` is a whole S-record, else what is wrong with it.
std::string parse_srec_line(std::string_view text, SrecLine& out) {
    if (text.empty() || text[0] != 'S') return "does not start with 'S', so it is not an S-record";
    if (text.size() < 2 || text[1] < '0' || text[1] > '9') return "'S' is not followed by a record type 0-9";
    out.type = text[1];
    const std::string_view digits = text.substr(2);
    for (const char c : digits) {
        if (digit(c) < 0) return "holds a character that is not a hexadecimal digit";
    }
    if (digits.size() < 2 || digits.size() % 2 != 0) {
        return "is not a whole record (" + std::to_string(digits.size()) + " digits after the type)";
    }
    out.bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.bytes.push_back(static_cast<std::uint8_t>(digit(digits[i]) * 16 + digit(digits[i + 1])));
    }
    const unsigned count = out.bytes[0];
    if (count + 1 != out.bytes.size()) {
        return "announces " + std::to_string(count) + " bytes after the count but holds " +
               std::to_string(out.bytes.size() - 1) + " (a record cut short or two on one line)";
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < out.bytes.size(); ++i) sum += out.bytes[i];
    const unsigned want = ~sum & 0xFFu;
    if (out.bytes.back() != want) {
        return "record checksum " + hex2(out.bytes.back()) + " is wrong, the record's bytes give " + hex2(want);
    }
    return {};
}

// Address bytes of each record type; 0 for a type that is not an S-record's.
unsigned address_bytes(char type) {
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
    }
}

// ---- ELF ---------------------------------------------------------------------

std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The address range of every part of the catalogue together: flash from 0,
// RAM from kRamBase.
std::uint64_t largest_flash() {
    std::uint64_t n = 0;
    for (const kv::DeviceRecord* d = kv::device_table(); d->id != 0; ++d) n = std::max<std::uint64_t>(n, d->flash_size);
    return n;
}
std::uint64_t largest_ram() {
    std::uint64_t n = 0;
    for (const kv::DeviceRecord* d = kv::device_table(); d->id != 0; ++d) n = std::max<std::uint64_t>(n, d->ram_size);
    return n;
}

}  // namespace

std::string hex2(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", v & 0xFFu);
    return t;
}

const char* form_name(ImageForm form) {
    switch (form) {
    case ImageForm::elf: return "ELF";
    case ImageForm::srec: return "S-record";
    case ImageForm::intel_hex: break;
    }
    return "Intel HEX";
}

bool starts_as_elf(std::string_view head) { return head.size() >= 4 && head.substr(0, 4) == "\x7F" "ELF"; }

bool starts_as_srec(std::string_view head) {
    std::size_t i = 0;
    while (i < head.size() && (head[i] == '\r' || head[i] == '\n' || head[i] == ' ' || head[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < head.size() && head[end] != '\n') ++end;
    std::string_view line = head.substr(i, end - i);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    SrecLine parsed;
    return parse_srec_line(line, parsed).empty() && address_bytes(parsed.type) != 0;
}

ImageForm form_of(std::string_view head, const std::string& name) {
    if (starts_as_elf(head)) return ImageForm::elf;
    std::size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (i < head.size() && (head[i] == '\r' || head[i] == '\n' || head[i] == ' ' || head[i] == '\t')) ++i;
    if (i < head.size() && head[i] == ':') return ImageForm::intel_hex;
    if (i + 1 < head.size() && head[i] == 'S' && head[i + 1] >= '0' && head[i + 1] <= '9') return ImageForm::srec;
    for (const char* e : {".elf", ".axf", ".out"}) {
        if (ends_with(name, e)) return ImageForm::elf;
    }
    for (const char* e : {".s19", ".s28", ".s37", ".srec", ".mot", ".sx", ".s"}) {
        if (ends_with(name, e)) return ImageForm::srec;
    }
    return ImageForm::intel_hex;
}

bool read_srec(std::string_view bytes, const std::string& name, FormImage& image, std::string& error) {
    image = FormImage{};
    image.unit = "line";
    std::uint32_t line_number = 0;
    std::uint32_t data_records = 0;
    std::uint32_t end_line = 0;
    std::uint32_t count_line = 0;  // of the count record that stands after the last data record
    bool any_line = false;
    SrecLine rec;
    const auto fail = [&](std::uint32_t line, const std::string& what) {
        error = name + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    for (std::size_t at = 0; at < bytes.size();) {
        ++line_number;
        std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        for (const char c : line) {
            if (!text_byte(static_cast<unsigned char>(c))) {
                return fail(line_number, "byte " + hex2(static_cast<unsigned char>(c)) +
                                             " is not text: this is not an S-record file");
            }
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        any_line = true;
        if (end_line != 0) {
            return fail(line_number, "a record after the start-address record on line " + std::to_string(end_line));
        }
        const std::string problem = parse_srec_line(line, rec);
        if (!problem.empty()) return fail(line_number, problem);
        const unsigned a = address_bytes(rec.type);
        if (a == 0) return fail(line_number, std::string("record type S") + rec.type + " is not an S-record type that carries data, a count or a start");
        if (rec.bytes.size() < a + 2) {
            return fail(line_number, std::string("an S") + rec.type + " record holds " + std::to_string(a) +
                                         " address bytes, this one only " + std::to_string(rec.bytes.size() - 2));
        }
        std::uint32_t address = 0;
        for (unsigned i = 0; i < a; ++i) address = address << 8 | rec.bytes[1 + i];
        const std::size_t data_count = rec.bytes.size() - 2 - a;
        switch (rec.type) {
        case '0': break;  // the header: a name or a version, nothing to program
        case '1': case '2': case '3':
            if (count_line != 0) {
                return fail(line_number, "a data record after the count record on line " + std::to_string(count_line));
            }
            ++data_records;
            if (std::uint64_t{address} + data_count > 0x100000000ull) {
                return fail(line_number, "the record's data runs past the top of the 32-bit address space");
            }
            if (data_count > 0) {
                image.pieces.push_back({address, line_number, std::vector<std::uint8_t>(rec.bytes.begin() + 1 + a, rec.bytes.end() - 1)});
            }
            break;
        case '5': case '6':
            if (data_count != 0) return fail(line_number, std::string("an S") + rec.type + " count record carries no data");
            if (address != (rec.type == '5' ? data_records & 0xFFFFu : data_records & 0xFFFFFFu)) {
                return fail(line_number, "counts " + std::to_string(address) + " data records, the file holds " +
                                             std::to_string(data_records) + " before it (are records missing?)");
            }
            count_line = line_number;
            break;
        default:  // 7, 8, 9: the start address, which ends the file
            if (data_count != 0) return fail(line_number, std::string("an S") + rec.type + " start-address record carries no data");
            end_line = line_number;
            break;
        }
    }
    if (!any_line) {
        error = name + ": is empty; an S-record file ends with an S7, S8 or S9 record";
        return false;
    }
    // srec_cat leaves the start record out when the image has no start
    // address: a count of every data record then stands for the end.
    if (end_line == 0 && count_line == 0) {
        return fail(line_number, "the file ends without an S7, S8 or S9 start-address record, nor an S5 or S6 count "
                                 "of its data records (is it cut short?)");
    }
    return true;
}

bool read_elf(std::string_view bytes, const std::string& name, FormImage& image, std::string& error) {
    image = FormImage{};
    image.unit = "segment";
    const auto fail = [&](const std::string& what) {
        error = name + ": " + what;
        return false;
    };
    if (!starts_as_elf(bytes)) return fail("does not start with the ELF magic bytes 7F 45 4C 46, so it is not an ELF file");
    if (bytes.size() < 52) return fail("is cut short: an ELF file header is 52 bytes, the file holds " + std::to_string(bytes.size()));
    const auto cls = static_cast<unsigned char>(bytes[4]);
    const auto data = static_cast<unsigned char>(bytes[5]);
    if (cls != 1) {
        return fail(cls == 2 ? "is a 64-bit ELF file; an LPC23xx/LPC24xx image is a 32-bit ARM ELF file"
                             : "has ELF class " + std::to_string(cls) + ", neither 32- nor 64-bit");
    }
    if (data != 1) return fail("is a big-endian ELF file; an LPC23xx/LPC24xx image is little-endian");
    const std::uint32_t type = le16(bytes, 16);
    const std::uint32_t machine = le16(bytes, 18);
    if (machine != 40) {
        return fail("is an ELF file for machine " + std::to_string(machine) +
                    (machine == 3 ? " (x86)" : machine == 62 ? " (x86-64)" : machine == 0 ? " (none)" : "") +
                    ", not ARM (40): is it the firmware, built for the LPC23xx/LPC24xx?");
    }
    if (type != 2) {
        return fail(type == 1 ? "is an ELF object file, not a linked image: give the file the linker writes"
                              : "is an ELF file of type " + std::to_string(type) + ", not an executable image (type 2)");
    }
    const std::uint32_t phoff = le32(bytes, 28);
    const std::uint32_t phentsize = le16(bytes, 42);
    const std::uint32_t phnum = le16(bytes, 44);
    if (phnum == 0) return fail("has no program headers, so nothing says where its bytes are loaded");
    if (phentsize != 32) return fail("program headers of " + std::to_string(phentsize) + " bytes; a 32-bit ELF file's are 32");
    if (std::uint64_t{phoff} + std::uint64_t{phnum} * 32 > bytes.size()) {
        return fail("is cut short: its program headers end past the end of the file");
    }
    bool loadable = false;
    std::vector<std::string> elsewhere;
    const std::uint64_t flash_end = largest_flash();
    const std::uint64_t ram_end = std::uint64_t{kv::kRamBase} + largest_ram();
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::size_t h = phoff + std::size_t{i} * 32;
        if (le32(bytes, h) != 1) continue;  // PT_LOAD only
        const std::uint32_t offset = le32(bytes, h + 4);
        const std::uint32_t paddr = le32(bytes, h + 12);
        const std::uint32_t filesz = le32(bytes, h + 16);
        const std::uint32_t memsz = le32(bytes, h + 20);
        const std::string segment = "segment " + std::to_string(i);
        if (filesz == 0) continue;  // zero-filled at start-up (.bss): nothing to program
        if (filesz > memsz) {
            return fail(segment + ": its file size " + std::to_string(filesz) + " exceeds its memory size " +
                        std::to_string(memsz));
        }
        if (std::uint64_t{offset} + filesz > bytes.size()) {
            return fail(segment + ": its " + std::to_string(filesz) + " bytes at file offset " + hex32(offset) +
                        " run past the end of the file (is it cut short?)");
        }
        if (std::uint64_t{paddr} + filesz > 0x100000000ull) {
            return fail(segment + ": its bytes at " + hex32(paddr) + " run past the top of the 32-bit address space");
        }
        loadable = true;
        const std::uint64_t last = std::uint64_t{paddr} + filesz - 1;
        const bool in_flash = paddr < flash_end;
        const bool in_ram = last >= kv::kRamBase && paddr < ram_end;
        if (!in_flash && !in_ram) elsewhere.push_back(hex32(paddr) + "-" + hex32(static_cast<std::uint32_t>(last)));
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
        image.pieces.push_back({paddr, i, std::vector<std::uint8_t>(first, first + filesz)});
    }
    if (!loadable) return fail("has no loadable segment with bytes in the file (PT_LOAD), so nothing to program");
    if (elsewhere.size() == image.pieces.size()) {
        std::string list;
        for (const std::string& r : elsewhere) list += (list.empty() ? "" : ", ") + r;
        return fail("none of its loadable segments lies in the flash (from 0x00000000) or the RAM (from " +
                    hex32(kv::kRamBase) + ") of an LPC23xx/LPC24xx: they load at " + list +
                    " (is it built for another microcontroller?)");
    }
    return true;
}

bool check_overlaps(const FormImage& image, const std::string& name, std::string& error) {
    const std::vector<FormPiece>& pieces = image.pieces;
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pieces[a].address < pieces[b].address; });
    const auto end_of = [&](std::size_t k) { return std::uint64_t{pieces[k].address} + pieces[k].bytes.size(); };
    std::vector<std::size_t> active;  // pieces that reach past the start of the next one
    for (const std::size_t k : order) {
        const FormPiece& p = pieces[k];
        std::erase_if(active, [&](std::size_t a) { return end_of(a) <= p.address; });
        for (const std::size_t a : active) {
            // The earlier piece in the file is the one that "gave" the byte.
            const FormPiece& first = pieces[std::min(a, k)];
            const FormPiece& later = pieces[std::max(a, k)];
            const std::uint64_t from = std::max(first.address, later.address);
            const std::uint64_t to = std::min(end_of(a), end_of(k));
            for (std::uint64_t at = from; at < to; ++at) {
                const std::uint8_t x = first.bytes[at - first.address];
                const std::uint8_t y = later.bytes[at - later.address];
                if (x == y) continue;
                const bool lines = image.unit == std::string_view("line");
                error = name + (lines ? ":" : " segment ") + std::to_string(later.origin) + ": gives " + hex2(y) +
                        " for address " + hex32(static_cast<std::uint32_t>(at)) + ", where " + image.unit + " " +
                        std::to_string(first.origin) + " gave " + hex2(x) + ": two " +
                        (lines ? "records" : "segments") + " give different data for one address";
                return false;
            }
        }
        active.push_back(k);
    }
    return true;
}

}  // namespace kvflash
