#include "hexfile/hex_writer.h"

#include "hexfile/hex_reader.h"

namespace kv {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr int kAddressRecordLength = 15;

// The longest line the writer formats: a record of 255 data bytes.
constexpr std::size_t kLongestLine = hex_record_buffer_size(255);

void put_byte(char* at, std::uint8_t value) {
    at[0] = kUpperDigits[value >> 4];
    at[1] = kUpperDigits[value & 0x0F];
}

}  // namespace

std::uint8_t hex_record_checksum(const char* text, int n) {
    unsigned sum = 0;
    for (int i = 1; i + 1 < n && text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        sum += hex_pair_value(text[i], text[i + 1]);
    }
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

int hex_make_data_record(std::uint32_t address, int count, const std::uint8_t* data, char* line,
                         std::size_t line_size) {
    if (line == nullptr || line_size == 0) return -1;
    line[0] = '\0';
    if (count < 0 || count > 255 || (count > 0 && data == nullptr)) return -1;
    const int length = 2 * count + 11;
    if (line_size < static_cast<std::size_t>(length) + 1) return -1;

    std::snprintf(line, line_size, ":%2.2X%4.4X00", static_cast<unsigned>(count),
                  static_cast<unsigned>(address & 0xFFFFu));
    for (int i = 0; i < count; ++i) put_byte(line + 9 + 2 * i, data[i]);
    const int n = 2 * count + 9;
    line[n] = '\0';
    std::snprintf(line + n, line_size - static_cast<std::size_t>(n), "%2.2X",
                  static_cast<unsigned>(hex_record_checksum(line, n)));
    return length;
}

int hex_make_address_record(std::uint32_t value, char* line, std::size_t line_size) {
    if (line == nullptr || line_size == 0) return -1;
    line[0] = '\0';
    if (line_size < kAddressRecordLength + 1) return -1;
    std::snprintf(line, line_size, ":02000004%4.4X", static_cast<unsigned>(value & 0xFFFFu));
    std::snprintf(line + 13, line_size - 13, "%2.2X", static_cast<unsigned>(hex_record_checksum(line, 13)));
    return kAddressRecordLength;
}

bool HexWriter::write_line(const char* line, int length) {
    if (!ok_ || length < 0 || file_ == nullptr) return ok_ = false;
    ok_ = std::fwrite(line, 1, static_cast<std::size_t>(length), file_) == static_cast<std::size_t>(length) &&
          std::fputc('\n', file_) != EOF;
    return ok_;
}

bool HexWriter::begin(std::uint32_t address) {
    char line[kAddressRecordLength + 1];
    upper_ = address >> 16;
    announced_ = true;
    return write_line(line, hex_make_address_record(upper_, line));
}

bool HexWriter::data(std::uint32_t address, const std::uint8_t* bytes, int count) {
    if (!announced_ || (address >> 16) != upper_) {
        if (!begin(address)) return false;
    }
    char line[kLongestLine];
    return write_line(line, hex_make_data_record(address, count, bytes, line));
}

bool HexWriter::end() {
    if (!ok_ || file_ == nullptr) return ok_ = false;
    ok_ = std::fputs(kHexEndOfFileLine, file_) != EOF;
    return ok_;
}

}  // namespace kv
