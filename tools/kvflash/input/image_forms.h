// The forms firmware comes in besides Intel HEX, read as strictly as kvflash
// reads Intel HEX: ELF executables (32-bit little-endian ARM, the loadable
// segments at their physical addresses, the bytes the file holds) and
// Motorola S-records (S0 header, S1/S2/S3 data, S5/S6 counts, S7/S8/S9
// start, every count and checksum checked). The driver reads Intel HEX only:
// what these readers find is handed to it as Intel HEX of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvflash {

enum class ImageForm { intel_hex, elf, srec };

// "0x5A": a byte as kvflash's messages write it, in every form's reader.
std::string hex2(unsigned value);

// "Intel HEX", "ELF", "S-record".
const char* form_name(ImageForm form);

// The form of a file that starts with `head` (its first bytes, as many as
// there are up to 64): by its content, and by the name's extension where the
// content does not tell (a file that starts like none of the forms). Intel
// HEX when neither tells, so that its reader names the first fault.
ImageForm form_of(std::string_view head, const std::string& name);

// True when the first bytes are those of an ELF file, or the first line (in
// `head`, whole) is an S-record with a right checksum.
bool starts_as_elf(std::string_view head);
bool starts_as_srec(std::string_view head);

// Bytes at consecutive addresses from one place of the file: a record's line
// (S-records) or a program header's index (ELF).
struct FormPiece {
    std::uint32_t address;
    std::uint32_t origin;
    std::vector<std::uint8_t> bytes;
};

// What a reader found: the pieces in file order, and how their origins are
// named in messages ("line", "segment").
struct FormImage {
    std::vector<FormPiece> pieces;
    const char* unit = "line";
};

// Each false with `error` naming `name`, the record or segment and what is
// wrong. The whole file is in `bytes`.
bool read_srec(std::string_view bytes, const std::string& name, FormImage& image, std::string& error);
bool read_elf(std::string_view bytes, const std::string& name, FormImage& image, std::string& error);

// Two pieces that give different bytes for one address: false with `error`
// naming both origins and the address (the same bytes twice are fine).
bool check_overlaps(const FormImage& image, const std::string& name, std::string& error);

}  // namespace kvflash
