// The Intel HEX reader: digit rule, line validation, the record scanner, and
// both loaders (file and text) over a table of small inputs.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex_records.h"
#include "hexfile/hex_reader.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

// A record line with its checksum worked out here, independently of the
// driver's writer.
using kvtest::data;
using kvtest::linear;
using kvtest::record;

std::string segment(std::uint16_t value) {
    return record(0x02, 0, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::vector<std::uint8_t> run(std::uint8_t from, int count) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
    return v;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// ---- digits ------------------------------------------------------------------

TEST(HexDigits, HexadecimalCharactersOfBothCases) {
    const char* upper = "0123456789ABCDEF";
    const char* lower_case = "0123456789abcdef";
    for (int h = 0; h < 16; ++h) {
        for (int l = 0; l < 16; ++l) {
            const auto expected = static_cast<std::uint8_t>(h * 16 + l);
            EXPECT_EQ(kv::hex_pair_value(upper[h], upper[l]), expected);
            EXPECT_EQ(kv::hex_pair_value(lower_case[h], upper[l]), expected);
            EXPECT_EQ(kv::hex_pair_value(upper[h], lower_case[l]), expected);
        }
    }
    EXPECT_EQ(kv::hex_quad_value('F', 'f', 'F', 'f'), 0xFFFFu);
    EXPECT_EQ(kv::hex_quad_value('a', 'B', '1', '0'), 0xAB10u);
    EXPECT_EQ(kv::hex_quad_value('0', '0', '0', '0'), 0u);
}

// Characters that are not digits follow the 8-bit rule: 'G' is 240, 'g' 16,
// '@' 9, ':' 3, ' ' 201.
TEST(HexDigits, OtherCharactersFollowTheModularRule) {
    EXPECT_EQ(kv::hex_pair_value('0', 'G'), 240);
    EXPECT_EQ(kv::hex_pair_value('0', 'g'), 16);
    EXPECT_EQ(kv::hex_pair_value('0', '@'), 9);
    EXPECT_EQ(kv::hex_pair_value('0', ':'), 3);
    EXPECT_EQ(kv::hex_pair_value('0', ' '), 201);
    EXPECT_EQ(kv::hex_pair_value('G', 'g'), (240 * 16 + 16) % 256);
    EXPECT_EQ(kv::hex_pair_value('1', 'G'), (16 + 240) % 256);
    EXPECT_EQ(kv::hex_quad_value('G', '0', '0', '1'), 240u * 4096u + 1u);
    EXPECT_EQ(kv::hex_quad_value('0', '0', 'g', ' '), 16u * 16u + 201u);
}

// ---- line validation -----------------------------------------------------------

struct LineCase {
    const char* line;
    bool valid;
    const char* after;  // the line as the call leaves it
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.line)); }

class HexLineValid : public ::testing::TestWithParam<LineCase> {};

TEST_P(HexLineValid, CutsTrailingControlsThenChecksTheShape) {
    const LineCase& c = GetParam();
    char line[kv::kHexGatherCapacity + 1];
    std::snprintf(line, sizeof line, "%s", c.line);
    EXPECT_EQ(kv::hex_line_valid(line), c.valid) << c.line;
    EXPECT_STREQ(line, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HexLineValid,
    ::testing::Values(LineCase{":00000001FF", true, ":00000001FF"},
                      LineCase{":00000001FF\r\n", true, ":00000001FF"},
                      LineCase{":00000001ff\x7f\x1f\t", true, ":00000001ff"},
                      LineCase{":0000000", false, ":0000000"},                // too short
                      LineCase{":00000001F", false, ":00000001F"},            // 10 characters
                      LineCase{":00000001FF0", false, ":00000001FF0"},        // even length
                      LineCase{"000000001FF", false, "000000001FF"},          // no ':'
                      LineCase{":0000G001FF", false, ":0000G001FF"},          // not a digit
                      LineCase{":0000 001FF", false, ":0000 001FF"},          // inner blank
                      LineCase{":0000\r001FF", false, ":0000\r001FF"},        // inner control
                      LineCase{" :00000001F", false, " :00000001F"},
                      // The byte count is not compared with the length, nor the checksum tested.
                      LineCase{":FF00000001020304", true, ":FF00000001020304"},
                      LineCase{"\r\n", false, ""}));

// ---- the loaders over a table of inputs -------------------------------------------

constexpr std::uint32_t kFlashSize = 0x2000;
constexpr std::uint32_t kRamSize = 0x1000;  // 0x40000000 to 0x40000FFF
constexpr std::uint8_t kFill = 0xFF;

struct Placed {
    std::uint32_t address;  // flash address, or a RAM address from 0x40000000
    std::vector<std::uint8_t> bytes;
};

struct ReaderCase {
    const char* name;
    std::string input;
    std::vector<Placed> stored;  // everything the images must hold besides the fill
    bool fails_at_bootloader_ram = false;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReaderCase> reader_cases() {
    const std::string eof = ":00000001FF\n";
    return {
        {"EndOfFileOnly", eof, {}},
        {"EmptyInput", "", {}},
        {"RecordsAfterEndOfFile", data(0x100, {1, 2, 3, 4}) + "\n" + eof + data(0x200, {5}) + "\n",
         {{0x100, {1, 2, 3, 4}}, {0x200, {5}}}},
        {"LowerCaseDigits", lower(data(0x1AB0, {0xAB, 0xCD, 0xEF})) + "\n", {{0x1AB0, {0xAB, 0xCD, 0xEF}}}},
        {"WrongChecksumStored", ":0401000001020304F0\n", {{0x100, {1, 2, 3, 4}}}},
        {"RecordCrossingEndOfFlashIgnoredWhole", data(kFlashSize - 8, run(0, 16)) + "\n", {}},
        {"RecordEndingAtLastFlashByte", data(kFlashSize - 16, run(0, 16)) + "\n", {{kFlashSize - 16, run(0, 16)}}},
        {"DataBetweenFlashAndRam", linear(0x0001) + "\n" + data(0x0000, {1}) + "\n" + data(kFlashSize, {2}) + "\n", {}},
        {"RamLastByteBelowBootloaderArea", linear(0x4000) + "\n" + data(0x0110, run(0x10, 16)) + "\n",
         {{0x40000110, run(0x10, 16)}}},
        {"RamLastByteAtBootloaderArea", linear(0x4000) + "\n" + data(0x0111, run(0x10, 16)) + "\n", {}, true},
        {"RamFirstByteAtEndOfBootloaderArea", linear(0x4000) + "\n" + data(0x01FF, {7}) + "\n", {}, true},
        {"RamInsideBootloaderArea", linear(0x4000) + "\n" + data(0x0150, run(0, 94)) + "\n", {}, true},
        {"RamFirstByteAboveBootloaderArea", linear(0x4000) + "\n" + data(0x0200, run(0x20, 16)) + "\n",
         {{0x40000200, run(0x20, 16)}}},
        {"BootloaderAreaStopsReadingKeepsEarlierData",
         data(0x100, {1}) + "\n" + linear(0x4000) + "\n" + data(0x0000, {2}) + "\n" + data(0x0120, {3}) + "\n" +
             data(0x0300, {4}) + "\n" + linear(0) + "\n" + data(0x0200, {5}) + "\n",
         {{0x100, {1}}, {0x40000000, {2}}}, true},
        {"RamRecordCrossingEndOfRamImage", linear(0x4000) + "\n" + data(kRamSize - 8, run(0, 16)) + "\n", {}},
        {"RamRecordEndingAtLastRamByte", linear(0x4000) + "\n" + data(kRamSize - 16, run(0, 16)) + "\n",
         {{0x40000000 + kRamSize - 16, run(0, 16)}}},
        {"LinearBase8000LoadsAtZero", linear(0x8000) + "\n" + data(0x0000, {0xA5, 0x5A}) + "\n", {{0, {0xA5, 0x5A}}}},
        {"OnlyLinearBase8000IsMoved", linear(0x8001) + "\n" + data(0x0000, {0xA5}) + "\n", {}},
        {"SegmentBase", segment(0x0100) + "\n" + data(0x0010, {9, 8}) + "\n", {{0x1010, {9, 8}}}},
        {"LaterBaseRecordWins", linear(0x4000) + "\n" + segment(0x0100) + "\n" + data(0x0010, {6}) + "\n",
         {{0x1010, {6}}}},
        {"AddressRecordWithoutValueIgnored", linear(0x4000) + "\n" + ":0100000401FA\n" + data(0x0200, {3}) + "\n",
         {{0x40000200, {3}}}},
        {"TopOfAddressSpaceDoesNotWrap", linear(0xFFFF) + "\n" + data(0xFFFC, run(1, 8)) + "\n", {}},
        {"NinetyFourBytesStored", data(0x0100, run(0, 94)) + "\n", {{0x0100, run(0, 94)}}},
        {"NinetyFiveBytesDropped", data(0x0100, run(0, 95)) + "\n" + data(0x0400, {1}) + "\n", {{0x0400, {1}}}},
        {"TwoRecordsOnOneLine", data(0x0100, {1, 2}) + data(0x0102, {3, 4}) + "\n", {{0x0100, {1, 2, 3, 4}}}},
        {"TextBeforeTheColon", "address 0x100: " + data(0x0100, {0x11}) + "\n", {{0x0100, {0x11}}}},
        {"UnterminatedLastRecordDropped", data(0x0100, {1}) + "\n:04020000AABBCCDD", {{0x0100, {1}}}},
        {"LineEndOnlyLines", "\r\n\n\r\n" + data(0x0100, {1}) + "\r\n\n\n", {{0x0100, {1}}}},
        {"RecordCutShortByNextColon", ":0401000001" + data(0x0200, {2}) + "\n", {{0x0200, {2}}}},
        {"GarbageByteCountDoesNotHideNextRecord", ":ZZ00000000\n" + data(0x0200, {2}) + "\n", {{0x0200, {2}}}},
        {"StartAddressAndUnknownTypesIgnored",
         record(0x03, 0, {0, 0, 0x12, 0x34}) + "\n" + record(0x05, 0, {0, 0, 0x12, 0x34}) + "\n" +
             record(0x06, 0, {1, 2}) + "\n",
         {}},
        {"EmptyDataRecordStoresNothing", ":00010000FF\n", {}},
        {"LaterRecordOverwritesEarlier", data(0x0100, {1, 2, 3}) + "\n" + data(0x0101, {9}) + "\n",
         {{0x0100, {1, 9, 3}}}},
    };
}

enum class Reader { file, text };
void PrintTo(Reader r, std::ostream* os) { *os << (r == Reader::file ? "file" : "text"); }

struct LoadOutcome {
    kv_result* failure = nullptr;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, kFill);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, kFill);
};

class HexLoad : public DriverTest, public ::testing::WithParamInterface<std::tuple<ReaderCase, Reader>> {
protected:
    LoadOutcome load(Reader reader, const std::string& input) {
        LoadOutcome out;
        if (reader == Reader::text) {
            out.failure = kv::hex_load_text(input.c_str(), out.flash.data(), kFlashSize, out.ram.data(), kRamSize);
            return out;
        }
        kvtest::write_file(path("input.hex"), input);
        std::FILE* file = std::fopen(path("input.hex").c_str(), "r");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return out;
        out.failure = kv::hex_load_file(file, out.flash.data(), kFlashSize, out.ram.data(), kRamSize);
        std::fclose(file);
        return out;
    }
};

TEST_P(HexLoad, StoresWhatTheRulesTake) {
    const auto& [c, reader] = GetParam();
    std::snprintf(kv::result()->text, sizeof kv::result()->text, "untouched");
    kv::result()->status = 42;

    const LoadOutcome out = load(reader, c.input);

    std::vector<std::uint8_t> flash(kFlashSize, kFill);
    std::vector<std::uint8_t> ram(kRamSize, kFill);
    for (const Placed& p : c.stored) {
        auto& image = p.address >= kv::kHexRamBase ? ram : flash;
        const std::uint32_t at = p.address >= kv::kHexRamBase ? p.address - kv::kHexRamBase : p.address;
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + at);
    }
    EXPECT_EQ(out.flash, flash);
    EXPECT_EQ(out.ram, ram);
    if (c.fails_at_bootloader_ram) {
        ASSERT_EQ(out.failure, kv::result());
        EXPECT_EQ(status(), -10);
        EXPECT_EQ(text(),
                  "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the "
                  "bootloader. Please ensure your RAM based firmware does not use these locations.");
    } else {
        EXPECT_EQ(out.failure, nullptr);
        EXPECT_EQ(status(), 42);
        EXPECT_EQ(text(), "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HexLoad, ::testing::Combine(::testing::ValuesIn(reader_cases()),
                                                             ::testing::Values(Reader::file, Reader::text)),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) == Reader::file ? "_File" : "_Text");
                         });

// The file reader takes every character, NUL included; the text ends at its NUL.
class HexNul : public DriverTest {};

TEST_F(HexNul, FileReaderReadsPastNulTextReaderStops) {
    const std::string input = data(0x0100, {1}) + "\n" + std::string(1, '\0') + data(0x0200, {2}) + "\n";
    kvtest::write_file(path("nul.hex"), input);
    std::vector<std::uint8_t> flash(kFlashSize, kFill), ram(kRamSize, kFill);
    std::FILE* file = std::fopen(path("nul.hex").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(kv::hex_load_file(file, flash.data(), kFlashSize, ram.data(), kRamSize), nullptr);
    std::fclose(file);
    EXPECT_EQ(flash[0x100], 1);
    EXPECT_EQ(flash[0x200], 2);

    flash.assign(kFlashSize, kFill);
    EXPECT_EQ(kv::hex_load_text(input.c_str(), flash.data(), kFlashSize, ram.data(), kRamSize), nullptr);
    EXPECT_EQ(flash[0x100], 1);
    EXPECT_EQ(flash[0x200], kFill);
}

// ---- the scanner as erase and verify use it --------------------------------------

struct Seen {
    int type;
    int count;
    std::uint32_t first;
    std::uint32_t last;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Seen&) const = default;
};

// A record handler that keeps what it is handed.
struct Collect {
    std::vector<Seen>& seen;
    int operator()(const kv::HexRecord& r) const {
        Seen s{r.type, r.count, r.first, r.last, {}};
        for (int i = 0; i < r.count; ++i) s.bytes.push_back(r.byte(i));
        seen.push_back(s);
        return 0;
    }
};

std::vector<Seen> scan_text(const std::string& input) {
    std::vector<Seen> seen;
    kv::hex_scan_text(input.c_str(), Collect{seen});
    return seen;
}

TEST(HexScan, HandsOnRecordsWithBaseAppliedAndConsumesAddressRecords) {
    const std::string input = data(0x1234, {1, 2}) + "\n" + linear(0x4000) + "\n" + data(0x0010, {}) + "\n" +
                              segment(0x1000) + "\n" + record(0x05, 0x0000, {0, 0, 1, 0}) + "\n" +
                              linear(0xFFFF) + "\n" + data(0xFFF8, run(0, 16)) + "\n" + ":00000001FF\n" +
                              linear(0x8000) + "\n" + data(0x0008, {0xEE}) + "\n";
    const std::vector<Seen> expected{
        {0x00, 2, 0x1234, 0x1235, {1, 2}},
        {0x00, 0, 0x40000010, 0x4000000F, {}},  // no bytes: last is the address below first
        {0x05, 4, 0x10000, 0x10003, {0, 0, 1, 0}},
        {0x00, 16, 0xFFFFFFF8, 0x00000007, run(0, 16)},  // addresses are modulo 2^32
        {0x01, 0, 0xFFFF0000, 0xFFFEFFFF, {}},
        {0x00, 1, 0x0008, 0x0008, {0xEE}},
    };
    EXPECT_EQ(scan_text(input), expected);
}

// Over 16 KB, so that the file is read in several blocks and records straddle them.
TEST(HexScan, BothSourcesHandOnTheSameRecords) {
    std::string input;
    for (int i = 0; i < 400; ++i) input += data(static_cast<std::uint16_t>(i * 40), run(static_cast<std::uint8_t>(i), 40)) + "\r\n";
    std::vector<Seen> from_file;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(input.data(), 1, input.size(), file);
    std::rewind(file);
    kv::hex_scan_file(file, Collect{from_file});
    std::fclose(file);
    const auto from_text = scan_text(input);
    EXPECT_EQ(from_text.size(), 400u);
    EXPECT_EQ(from_file, from_text);
}

TEST(HexScan, NonzeroFromTheHandlerStopsAndIsReturned) {
    const std::string input = data(0x0000, {1}) + data(0x0001, {2}) + data(0x0002, {3});
    int calls = 0;
    const int result = kv::hex_scan_text(input.c_str(), [&](const kv::HexRecord& r) { return ++calls == 2 ? 7 + r.count : 0; });
    EXPECT_EQ(result, 8);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(kv::hex_scan_text(nullptr, [&](const kv::HexRecord&) { return ++calls; }), 0);
    EXPECT_EQ(calls, 2);
}

// Verify's loading: compare masks mark exactly what was stored, and an
// end-of-file record that carries bytes goes through the data path.
TEST(HexImages, MasksMarkStoredBytesAndEndOfFileCanBeData) {
    std::vector<std::uint8_t> flash(kFlashSize, kFill), ram(kRamSize, kFill);
    std::vector<std::uint8_t> flash_mask(kFlashSize, 0), ram_mask(kRamSize, 0);
    kv::HexImages images{flash.data(), kFlashSize, ram.data(), kRamSize};
    images.flash_mask = flash_mask.data();
    images.ram_mask = ram_mask.data();
    const std::string input = data(0x0010, {1, 2, 3}) + record(0x01, 0x0020, {4, 5}) +
                              data(kFlashSize - 2, {6, 7, 8}) + linear(0x4000) + data(0x0400, {9});

    ASSERT_EQ(kv::hex_load_text(input.c_str(), images), nullptr);
    std::vector<std::uint8_t> want_mask(kFlashSize, 0);
    std::fill_n(want_mask.begin() + 0x10, 3, 1);
    EXPECT_EQ(flash_mask, want_mask);
    EXPECT_EQ(flash[0x20], kFill);
    EXPECT_EQ(ram_mask[0x400], 1);
    EXPECT_EQ(std::count(ram_mask.begin(), ram_mask.end(), 1), 1);
    EXPECT_EQ(ram[0x400], 9);

    images.end_of_file_is_data = true;
    ASSERT_EQ(kv::hex_load_text(input.c_str(), images), nullptr);
    std::fill_n(want_mask.begin() + 0x20, 2, 1);
    EXPECT_EQ(flash_mask, want_mask);
    EXPECT_EQ(flash[0x20], 4);
    EXPECT_EQ(flash[0x21], 5);
}

TEST(HexImages, PlacementOfOneRecord) {
    std::vector<std::uint8_t> flash(kFlashSize, kFill), ram(kRamSize, kFill);
    const kv::HexImages images{flash.data(), kFlashSize, ram.data(), kRamSize};
    struct Case {
        std::string input;
        kv::HexPlacement placement;
    };
    const Case cases[] = {
        {data(0x0000, {1}), kv::HexPlacement::stored},
        {data(0x0000, {}), kv::HexPlacement::ignored},
        {data(kFlashSize - 1, {1, 2}), kv::HexPlacement::ignored},
        {linear(0x4000) + data(0x011F, {1}), kv::HexPlacement::stored},
        {linear(0x4000) + data(0x011F, {1, 2}), kv::HexPlacement::bootloader_ram},
        {linear(0x4000) + data(0x0200, {1}), kv::HexPlacement::stored},
        {linear(0x4000) + data(kRamSize, {1}), kv::HexPlacement::ignored},
        {linear(0x3FFF) + data(0xFFFF, {1, 2}), kv::HexPlacement::ignored},  // starts below RAM
    };
    for (const Case& c : cases) {
        std::vector<kv::HexPlacement> placements;
        kv::hex_scan_text(c.input.c_str(), [&](const kv::HexRecord& r) {
            placements.push_back(kv::hex_store_data(r, images));
            return 0;
        });
        ASSERT_EQ(placements.size(), 1u) << c.input;
        EXPECT_EQ(placements[0], c.placement) << c.input;
    }
}

}  // namespace
