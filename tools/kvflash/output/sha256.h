// SHA-256 (FIPS 180-4) of a byte stream or a file, for the traceability
// report: which image a board was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvflash {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    // The digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    void block(const std::uint8_t* p);

    std::uint32_t h_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes taken in
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::array<std::uint8_t, 32>& digest);

// The digest of a file's bytes as hexadecimal; false when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);

}  // namespace kvflash
