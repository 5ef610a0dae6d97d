// An image read once: its form told from its content, its bytes checked as
// they come and hashed, and the Intel HEX that the driver is to read written
// to a file of kvflash's own. The driver is handed that file, never the
// user's, so that a file replaced while a board is programmed changes
// nothing that is programmed, verified or reported.
#pragma once

#include <cstdint>
#include <string>

#include "input/hex_input.h"

namespace kvflash {

// The most bytes standard input may bring: the flash and RAM of the largest
// part, many times over (as Intel HEX text, an ELF file with its symbols).
std::uint64_t standard_input_limit();

// Reads `path` ("-": standard input, read as a stream) once into `image`,
// with the SHA-256 of its bytes. With `copy_to` (a file of kvflash's own,
// already created) the driver's Intel HEX goes there: the bytes themselves
// for Intel HEX, Intel HEX of the same bytes for ELF and S-records. A fault
// ends the reading where it is found, before the rest is read. False with
// `error`; after a signal (interrupted()) the reading ends within a fraction
// of a second, false.
bool read_image_file(const std::string& path, bool lenient, HexImage& image, std::string& error,
                     const std::string& copy_to = {});

}  // namespace kvflash
