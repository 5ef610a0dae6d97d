#include "hexfile/hex_writer.h"

#include "hexfile/hex_digits.h"

namespace kv {
namespace {

constexpr int kAddressRecordLength = 15;

// The longest line the writer formats, a record of 255 data bytes, with its
// newline and NUL.
constexpr std::size_t kLongestLine = hex_record_buffer_size(255);

// Writes value as four upper-case digits ("%4.4X") at at[0] to at[3].
void put_quad(char* at, std::uint32_t value) {
    hexdigits::put_pair(at, static_cast<std::uint8_t>(value >> 8));
    hexdigits::put_pair(at + 2, static_cast<std::uint8_t>(value));
}

}  // namespace

std::uint8_t hex_record_checksum(const char* text, int n) {
    unsigned sum = 0;
    for (int i = 1; i + 1 < n && text[i] != '\0' && text[i + 1] != '\0'; i += 2) sum += hexdigits::pair(text + i);
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

// The fields are written digit by digit after the size has been checked:
// the same text as ":%2.2X%4.4X00", "%2.2X" per byte and "%2.2X" for the
// checksum, at a fraction of the cost of formatting each.
int hex_make_data_record(std::uint32_t address, int count, const std::uint8_t* data, char* line,
                         std::size_t line_size) {
    if (line == nullptr || line_size == 0) return -1;
    line[0] = '\0';
    if (count < 0 || count > 255 || (count > 0 && data == nullptr)) return -1;
    const int length = 2 * count + 11;
    if (line_size < static_cast<std::size_t>(length) + 1) return -1;

    line[0] = ':';
    hexdigits::put_pair(line + 1, static_cast<std::uint8_t>(count));
    put_quad(line + 3, address & 0xFFFFu);
    line[7] = '0';
    line[8] = '0';
    for (int i = 0; i < count; ++i) hexdigits::put_pair(line + 9 + 2 * i, data[i]);
    const int n = 2 * count + 9;
    hexdigits::put_pair(line + n, hex_record_checksum(line, n));
    line[length] = '\0';
    return length;
}

int hex_make_address_record(std::uint32_t value, char* line, std::size_t line_size) {
    if (line == nullptr || line_size == 0) return -1;
    line[0] = '\0';
    if (line_size < kAddressRecordLength + 1) return -1;
    const char head[] = ":02000004";
    for (int i = 0; i < 9; ++i) line[i] = head[i];
    put_quad(line + 9, value & 0xFFFFu);
    hexdigits::put_pair(line + 13, hex_record_checksum(line, 13));
    line[kAddressRecordLength] = '\0';
    return kAddressRecordLength;
}

// line has room for the newline: the buffers below are sized for it.
bool HexWriter::write_line(char* line, int length) {
    if (!ok_ || length < 0 || file_ == nullptr) return ok_ = false;
    line[length] = '\n';
    const auto size = static_cast<std::size_t>(length) + 1;
    ok_ = std::fwrite(line, 1, size, file_) == size;
    return ok_;
}

bool HexWriter::begin(std::uint32_t address) {
    char line[kAddressRecordLength + 2];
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
