// What the fuzz targets of the driver's protocol share: the input read as a
// stream of choices, and a connect through the fake platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrovan/kv_driver.h"

namespace kvfuzz {

// The fuzz input, taken from the front; past its end every byte is 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Most significant byte first; the first byte is taken before the second.
    std::uint32_t u16() {
        const std::uint32_t high = byte();
        return (high << 8) | byte();
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    // Up to n bytes, fewer where the input ends.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (n-- > 0 && !empty()) out.push_back(byte());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// _kv_connect to the device at the address, without send delay; the options
// laid out byte by byte as a host lays them out.
inline kv_result* connect(std::uint32_t device_id, std::uint32_t address) {
    std::uint8_t o[KV_CONNECT_OPTIONS_SIZE] = {};
    auto put = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) o[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, 11);  // interface index
    put(4, device_id);
    put(8, address);
    o[12] = 0x02;  // a locally administered MAC address
    return _kv_connect(o, KV_CONNECT_OPTIONS_SIZE);
}

}  // namespace kvfuzz
