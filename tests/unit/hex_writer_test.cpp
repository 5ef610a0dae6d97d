// The Intel HEX writer: record text, checksum, and the file writer's record order.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "hexfile/hex_reader.h"
#include "hexfile/hex_writer.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

std::string address_record(std::uint32_t value) {
    char line[16];
    EXPECT_EQ(kv::hex_make_address_record(value, line), 15);
    return line;
}

std::string data_record(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    char line[kv::hex_record_buffer_size(255)];
    const int length = kv::hex_make_data_record(address, static_cast<int>(bytes.size()), bytes.data(), line);
    EXPECT_EQ(length, static_cast<int>(2 * bytes.size() + 11));
    return line;
}

TEST(HexWriterRecords, KnownLines) {
    EXPECT_EQ(address_record(0), ":020000040000FA");
    EXPECT_EQ(address_record(1), ":020000040001F9");
    EXPECT_EQ(address_record(0x4000), ":020000044000BA");
    EXPECT_EQ(address_record(0x14000), ":020000044000BA");  // only the low 16 bits
    EXPECT_EQ(data_record(0x0100, {1, 2, 3, 4}), ":0401000001020304F1");
    EXPECT_EQ(data_record(0x40010100, {1, 2, 3, 4}), ":0401000001020304F1");
    EXPECT_EQ(data_record(0xFFC0, {0xAB, 0xcd}), ":02FFC000ABCDC7");
    EXPECT_EQ(data_record(0x2000, {}), ":00200000E0");
    EXPECT_EQ(data_record(0x2000, std::vector<std::uint8_t>(64, 0x5A)).size(), 139u);
    EXPECT_EQ(std::string(kv::kHexEndOfFileLine), ":00000001FF\n");
}

TEST(HexWriterRecords, ChecksumOfFormattedText) {
    EXPECT_EQ(kv::hex_record_checksum(":0401000001020304", 17), 0xF1);
    EXPECT_EQ(kv::hex_record_checksum(":0401000001020304F1", 17), 0xF1);  // reads only n characters
    EXPECT_EQ(kv::hex_record_checksum(":02000004", 9), 0xFA);
    EXPECT_EQ(kv::hex_record_checksum(":00000001", 9), 0xFF);
    EXPECT_EQ(kv::hex_record_checksum(":", 1), 0);
    EXPECT_EQ(kv::hex_record_checksum("", 0), 0);
    EXPECT_EQ(kv::hex_record_checksum(":04", 17), 0xFC);  // stops at the NUL
}

// Every record written is a valid line, upper case, and its bytes sum to 0.
TEST(HexWriterRecords, EveryRecordValidatesAndSumsToZero) {
    std::mt19937 random(1234);
    for (int count = 0; count <= 255; ++count) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const auto address = static_cast<std::uint32_t>(random());
        std::string line = data_record(address, bytes);
        ASSERT_EQ(line.size(), static_cast<std::size_t>(2 * count + 11));
        EXPECT_EQ(line.find_first_of("abcdef"), std::string::npos) << line;
        unsigned sum = 0;
        for (std::size_t i = 1; i + 1 < line.size(); i += 2) sum += std::stoul(line.substr(i, 2), nullptr, 16);
        EXPECT_EQ(sum % 256, 0u) << line;
        EXPECT_EQ(std::stoul(line.substr(3, 4), nullptr, 16), address & 0xFFFF);
        EXPECT_TRUE(kv::hex_line_valid(line.data())) << line;
    }
    for (std::uint32_t value : {0u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
        std::string line = address_record(value);
        EXPECT_TRUE(kv::hex_line_valid(line.data()));
        unsigned sum = 0;
        for (std::size_t i = 1; i + 1 < line.size(); i += 2) sum += std::stoul(line.substr(i, 2), nullptr, 16);
        EXPECT_EQ(sum % 256, 0u) << line;
    }
}

TEST(HexWriterRecords, RefusesWhatDoesNotFit) {
    const std::uint8_t bytes[256] = {};
    char line[kv::hex_record_buffer_size(64)];
    // 64 bytes need 2 * 64 + 11 characters and the NUL.
    EXPECT_EQ(kv::hex_make_data_record(0, 64, bytes, line, 2 * 64 + 12), 139);
    EXPECT_EQ(kv::hex_make_data_record(0, 64, bytes, line, 2 * 64 + 11), -1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(kv::hex_make_data_record(0, 256, bytes, line), -1);
    EXPECT_EQ(kv::hex_make_data_record(0, -1, bytes, line), -1);
    EXPECT_EQ(kv::hex_make_address_record(0, line, 15), -1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(kv::hex_make_address_record(0, line, 16), 15);
}

// ---- the file writer -------------------------------------------------------

class HexFileWriter : public DriverTest {
protected:
    // Writes chunks of up to 64 bytes from start, as the read-back does, and
    // returns the file's text.
    std::string write(std::uint32_t start, std::uint32_t length) {
        std::vector<std::uint8_t> bytes(64);
        std::FILE* file = std::fopen(path("out.hex").c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return {};
        kv::HexWriter out(file);
        EXPECT_TRUE(out.begin(start));
        for (std::uint32_t done = 0; done < length; done += 64) {
            const auto count = static_cast<int>(std::min<std::uint32_t>(64, length - done));
            for (int i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(done + static_cast<std::uint32_t>(i));
            EXPECT_TRUE(out.data(start + done, bytes.data(), count));
        }
        EXPECT_TRUE(out.end());
        std::fclose(file);
        return kvtest::read_file(path("out.hex"));
    }

    static std::vector<std::uint8_t> counting(int from, int count) {
        std::vector<std::uint8_t> v;
        for (int i = 0; i < count; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
        return v;
    }
};

TEST_F(HexFileWriter, RecordOrder) {
    struct Case {
        const char* name;
        std::uint32_t start, length;
        std::string text;
    };
    const std::string address0 = ":020000040000FA\n";
    const std::string end = "\n:00000001FF\n";
    const std::vector<Case> cases = {
        {"one byte", 0x2000, 1, address0 + data_record(0x2000, {0}) + end},
        {"sixty-four bytes", 0x2000, 64, address0 + data_record(0x2000, counting(0, 64)) + end},
        {"new region announced at the chunk that starts in it", 0xFFC0, 128,
         address0 + data_record(0xFFC0, counting(0, 64)) + "\n:020000040001F9\n" + data_record(0x0000, counting(64, 64)) +
             end},
        {"chunk crossing a region stays one record", 0xFFE0, 100,
         address0 + data_record(0xFFE0, counting(0, 64)) + "\n:020000040001F9\n" + data_record(0x0020, counting(64, 36)) +
             end},
        {"RAM range", 0x40000000, 64, ":020000044000BA\n" + data_record(0x0000, counting(0, 64)) + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.start, c.length), c.text);
    }
}

TEST_F(HexFileWriter, ReportsAFailedWrite) {
    kvtest::write_file(path("read_only.hex"), "");
    std::FILE* file = std::fopen(path("read_only.hex").c_str(), "r");
    ASSERT_NE(file, nullptr);
    kv::HexWriter out(file);
    const std::uint8_t byte = 1;
    EXPECT_FALSE(out.begin(0));
    EXPECT_FALSE(out.data(0, &byte, 1));
    EXPECT_FALSE(out.end());
    EXPECT_FALSE(out.ok());
    std::fclose(file);
}

}  // namespace
