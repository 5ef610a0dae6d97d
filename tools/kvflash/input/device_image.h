// The device's flash and RAM as programming leaves them, byte by byte, by the
// driver's rules: a hex record is stored whole or dropped whole, task bytes
// one by one; later sources overwrite earlier ones. Built before connecting,
// it gives what program erases, writes and verifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "input/hex_input.h"

namespace kvflash {

struct DeviceImage {
    explicit DeviceImage(const kv::DeviceRecord& device);

    const kv::DeviceRecord& d;
    std::vector<std::uint8_t> flash;
    std::vector<bool> flash_set;  // a bit per byte: stored by a source
    std::vector<std::uint8_t> ram;
    std::vector<bool> ram_set;

    void store(std::uint64_t a, std::uint8_t b);
    void apply(std::uint32_t address, const std::uint8_t* bytes, std::size_t count, bool whole_record);
    void apply(std::uint32_t address, const std::vector<std::uint8_t>& bytes, bool whole_record);
    // The records of a hex file, each stored whole or dropped whole.
    void apply(const HexImage& hex);

    // Bytes that end on the target as written and can be compared.
    std::uint64_t stored_bytes() const;

    // Intel HEX of those bytes: the image that verify compares with.
    std::string verify_text() const;

    // Blocks that programming writes: flash blocks from 0x2000 that are not
    // blank (after the fill and the checksum adjusters), RAM blocks with data.
    void blocks(bool filling, std::uint8_t fill, bool checksums, std::uint32_t& flash_blocks,
                std::uint32_t& ram_blocks) const;

    // The sectors that the stored flash bytes fall in, found from their
    // ranges (one span per run of stored bytes).
    std::vector<std::uint32_t> sectors_written() const;
};

}  // namespace kvflash
