// The reader and the writer against an independent implementation of Intel
// HEX: srec_cat and srec_cmp of the srecord package. Random data at awkward
// addresses is turned into hex by srec_cat and must read back into exactly
// that data, in the driver's lenient reading and in the strict one, which must
// find no fault in it; srec_cat and the strict reading agree on which of a
// table of doubtful files to refuse; what our writer writes must compare equal
// in srec_cmp and read back through our reader.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hexfile/hex_check.h"
#include "hexfile/hex_reader.h"
#include "hexfile/hex_writer.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

// The images of a device with 504 KB of flash and 32 KB of RAM.
constexpr std::uint32_t kFlashSize = 504 * 1024;
constexpr std::uint32_t kRamSize = 32 * 1024 - 256;
constexpr std::uint8_t kFill = 0xFF;

struct Images {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, kFill);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, kFill);
    kv_result* failure = nullptr;
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(random());
    return v;
}

void write_binary(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    kvtest::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Runs a command line of this test (srecord tools, paths of its own folder).
int run(const std::string& command) {
    const int status = std::system((command + " 2>&1").c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

class HexOracle : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(run("srec_cat -VERSion >/dev/null"), 0) << "srec_cat (package srecord) is needed";
    }

    Images read_file_reader(const std::string& hex_path) {
        Images images;
        std::FILE* file = std::fopen(hex_path.c_str(), "r");
        EXPECT_NE(file, nullptr) << hex_path;
        if (file == nullptr) return images;
        images.failure = kv::hex_load_file(file, images.flash.data(), kFlashSize, images.ram.data(), kRamSize);
        std::fclose(file);
        return images;
    }

    // The strict reading of the file, its data placed as the driver places
    // it; a fault it finds is a failure of the test, but for one: srec_cat
    // lets a record of linear addresses run on past the end of its 64 KB
    // segment, which the strict reading refuses because readers of segment
    // addresses wrap such a record. Its data is still compared.
    static Images read_strict(const std::string& hex_path) {
        Images images;
        const std::string text = kvtest::read_file(hex_path);
        kv::HexStrictReader reader;
        reader.feed(text.data(), text.size());
        reader.finish();
        EXPECT_FALSE(reader.non_text().found);
        for (const kv::HexIssue& i : reader.issues()) {
            if (i.fault == kv::HexFault::crosses_segment) continue;
            ADD_FAILURE() << "strict reading: fault " << static_cast<int>(i.fault) << " on line " << i.line;
        }
        reader.data().each([&](const kv::HexData::Record& r, const std::uint8_t* bytes) {
            const bool in_ram = r.first >= kv::kHexRamBase;
            auto& image = in_ram ? images.ram : images.flash;
            const std::uint32_t at = in_ram ? r.first - kv::kHexRamBase : r.first;
            if (at + r.count <= image.size()) std::copy(bytes, bytes + r.count, image.begin() + at);
        });
        return images;
    }

    static Images read_text_reader(const std::string& hex_path) {
        Images images;
        const std::string text = kvtest::read_file(hex_path);
        images.failure = kv::hex_load_text(text.c_str(), images.flash.data(), kFlashSize, images.ram.data(), kRamSize);
        return images;
    }

    // Expected images: the fill, with bytes at address (flash, or RAM from 0x40000000).
    static Images expect(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        Images images;
        const bool in_ram = address >= kv::kHexRamBase;
        auto& image = in_ram ? images.ram : images.flash;
        std::copy(bytes.begin(), bytes.end(), image.begin() + (in_ram ? address - kv::kHexRamBase : address));
        return images;
    }
};

struct SrecCase {
    const char* name;
    std::uint32_t offset;       // where srec_cat places the data
    std::uint32_t length;
    int block_size;             // data bytes per record
    const char* options;        // further srec_cat output options
    std::uint32_t loads_at;     // where the data must land in our images
};

void PrintTo(const SrecCase& c, std::ostream* os) { *os << c.name; }

class HexSrecToImage : public HexOracle, public ::testing::WithParamInterface<SrecCase> {};

TEST_P(HexSrecToImage, ReadsBackTheData) {
    const SrecCase& c = GetParam();
    const auto bytes = random_bytes(c.length, c.offset ^ c.length);
    write_binary(path("data.bin"), bytes);
    char command[512];
    std::snprintf(command, sizeof command,
                  "srec_cat '%s' -Binary -offset 0x%X -o '%s' -Intel -Output_Block_Size %d %s",
                  path("data.bin").c_str(), static_cast<unsigned>(c.offset), path("data.hex").c_str(),
                  c.block_size, c.options);
    ASSERT_EQ(run(command), 0) << command;

    const Images want = expect(c.loads_at, bytes);
    for (const Images& got : {read_file_reader(path("data.hex")), read_text_reader(path("data.hex")),
                              read_strict(path("data.hex"))}) {
        EXPECT_EQ(got.failure, nullptr);
        EXPECT_TRUE(got.flash == want.flash) << "flash image differs";
        EXPECT_TRUE(got.ram == want.ram) << "RAM image differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Srecord, HexSrecToImage,
    ::testing::Values(
        SrecCase{"LinearAcrossRegions", 0x1FFF3, 0x30007, 16, "", 0x1FFF3},
        SrecCase{"NinetyFourByteRecords", 0x2001, 0x5003, 94, "", 0x2001},
        SrecCase{"OddRecordsEndingAtLastFlashByte", kFlashSize - 333, 333, 33, "", kFlashSize - 333},
        SrecCase{"WholeFlash", 0, kFlashSize, 32, "", 0},
        SrecCase{"SegmentAddressing", 0x12345, 0x29000, 64, "-address-length=3", 0x12345},
        SrecCase{"LinkedAt80000000", 0x80004567, 0xB000, 47, "", 0x4567},
        SrecCase{"Ram", 0x40000200, kRamSize - 0x200, 94, "", 0x40000200},
        SrecCase{"RamBelowBootloaderArea", 0x40000000, 0x120, 7, "", 0x40000000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HexOracle, SrecDataInBootloaderRamFails) {
    write_binary(path("data.bin"), random_bytes(0x40, 9));
    ASSERT_EQ(run("srec_cat '" + path("data.bin") + "' -Binary -offset 0x400001F0 -o '" + path("data.hex") +
                  "' -Intel"),
              0);
    for (const Images& got : {read_file_reader(path("data.hex")), read_text_reader(path("data.hex"))}) {
        EXPECT_EQ(got.failure, kv::result());
        EXPECT_EQ(status(), -10);
    }
}

// Doubtful files that srec_cat refuses, or reads with no more than a warning,
// and the strict reading alike. Where the two part on purpose they are left
// out: a missing end-of-file record is only a warning to srec_cat; a line
// that is not a record (a byte-order mark ahead of one among them) is garbage
// to it, which it skips with a warning.
struct VerdictCase {
    const char* name;
    const char* text;
    bool refused;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class HexStrictVerdict : public HexOracle, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(HexStrictVerdict, AgreesWithSrecCat) {
    const VerdictCase& c = GetParam();
    kvtest::write_file(path("doubt.hex"), c.text);
    const bool srec_refuses = run("srec_cat '" + path("doubt.hex") + "' -Intel -o /dev/null -Intel >/dev/null") != 0;
    ASSERT_EQ(srec_refuses, c.refused) << "srec_cat's verdict is not the one this table expects";
    kv::HexStrictReader reader;
    reader.feed(c.text, std::strlen(c.text));
    reader.finish();
    EXPECT_EQ(!reader.issues().empty() || reader.non_text().found, c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Srecord, HexStrictVerdict,
    ::testing::Values(
        VerdictCase{"Sound", ":0420000001020304D2\r\n\n:00000001FF\r\n", false},
        VerdictCase{"LowerCase", ":0420000001020304d2\n:00000001ff\n", false},
        VerdictCase{"SameDataTwice", ":0420000001020304D2\n:022002000304D5\n:00000001FF\n", false},
        VerdictCase{"DifferentDataForOneAddress", ":0420000001020304D2\n:0120030005D7\n:00000001FF\n", true},
        VerdictCase{"DifferentDataAcrossSegments",
                    ":020000040001F9\n:0100000001FE\n:020000020000FC\n:020000040001F9\n:0100000002FD\n:00000001FF\n",
                    true},
        VerdictCase{"WrongChecksum", ":0420000001020304D1\n:00000001FF\n", true},
        VerdictCase{"UnknownType", ":0420000001020304D2\n:00000007F9\n:00000001FF\n", true},
        VerdictCase{"TwoRecordsOnOneLine", ":0420000001020304D2:00000001FF\n", true},
        VerdictCase{"CutShort", ":042000000102030\n:00000001FF\n", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Our writer, in the read-back's layout (64-byte chunks from an awkward start,
// a shorter last chunk), checked by srec_cmp and by our own reader.
struct WriteCase {
    const char* name;
    std::uint32_t start;
    std::uint32_t length;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class HexWriterToSrec : public HexOracle, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(HexWriterToSrec, SrecCmpAgreesAndOurReaderReadsItBack) {
    const WriteCase& c = GetParam();
    const auto bytes = random_bytes(c.length, c.start + 7);
    write_binary(path("data.bin"), bytes);
    {
        std::FILE* file = std::fopen(path("ours.hex").c_str(), "w");
        ASSERT_NE(file, nullptr);
        kv::HexWriter out(file);
        out.begin(c.start);
        for (std::uint32_t at = 0; at < c.length; at += 64) {
            out.data(c.start + at, bytes.data() + at, static_cast<int>(std::min<std::uint32_t>(64, c.length - at)));
        }
        out.end();
        EXPECT_TRUE(out.ok());
        std::fclose(file);
    }
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%X", static_cast<unsigned>(c.start));
    EXPECT_EQ(run("srec_cmp '" + path("ours.hex") + "' -Intel '" + path("data.bin") + "' -Binary -offset " + offset),
              0);
    EXPECT_EQ(run("srec_info '" + path("ours.hex") + "' -Intel >/dev/null"), 0);

    // srec_cmp does see a difference: one byte changed in the reference.
    auto changed = bytes;
    changed[changed.size() / 2] ^= 0x01;
    write_binary(path("changed.bin"), changed);
    EXPECT_NE(run("srec_cmp '" + path("ours.hex") + "' -Intel '" + path("changed.bin") + "' -Binary -offset " +
                  offset + " >/dev/null"),
              0);

    const Images want = expect(c.start, bytes);
    const Images got = read_file_reader(path("ours.hex"));
    EXPECT_EQ(got.failure, nullptr);
    EXPECT_TRUE(got.flash == want.flash);
    EXPECT_TRUE(got.ram == want.ram);
}

INSTANTIATE_TEST_SUITE_P(Srecord, HexWriterToSrec,
                         ::testing::Values(WriteCase{"AcrossRegions", 0xFFE9, 0x30011},
                                           WriteCase{"WholeFlash", 0, kFlashSize},
                                           WriteCase{"OneByte", 0x7DFFF, 1},
                                           WriteCase{"Ram", 0x40000200, kRamSize - 0x200}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
