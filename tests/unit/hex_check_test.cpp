// The strict reading of Intel HEX over a table of inputs: which fault each
// input has and on which line, what the driver's scanner gives as its data,
// and that the outcome does not depend on how the input is split.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_records.h"
#include "hexfile/hex_check.h"

namespace {

using kv::HexFault;

using kvtest::data;
using kvtest::linear;
using kvtest::record;

const std::string kEnd = ":00000001FF";
const std::string kBom = "\xEF\xBB\xBF";

struct Fault {
    HexFault fault;
    std::uint32_t line;
    bool operator==(const Fault&) const = default;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << "fault " << static_cast<int>(f.fault) << " on line " << f.line; }

struct CheckCase {
    const char* name;
    std::string input;
    std::vector<Fault> faults;  // every fault, in order
    std::uint32_t non_text_line = 0;  // 0: the input is text
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::vector<CheckCase> check_cases() {
    const std::string a = data(0x2000, {1, 2, 3, 4});
    const std::string b = data(0x2004, {5, 6});
    return {
        {"SoundFile", linear(0) + "\n" + a + "\r\n" + b + "  \t\n\n" + kEnd + "\n", {}},
        {"LastLineWithoutLineEnd", a + "\n" + kEnd, {}},
        {"StartAddressRecordsAreFine", record(0x05, 0, {0, 0, 0x20, 0}) + "\n" + kEnd + "\n", {}},
        {"Empty", "", {{HexFault::empty, 0}}},
        {"BlankLinesOnly", "\n \r\n", {{HexFault::no_end, 2}}},
        {"NoEndRecord", a + "\n" + b + "\n", {{HexFault::no_end, 2}}},
        {"TextBeforeTheColon", "x" + a + "\n" + kEnd + "\n", {{HexFault::not_a_record, 1}}},
        {"LeadingBlank", " " + a + "\n" + kEnd + "\n", {{HexFault::not_a_record, 1}}},
        {"InnerBlank", a.substr(0, 5) + " " + a.substr(5) + "\n" + kEnd + "\n", {{HexFault::not_a_digit, 1}}},
        {"NotADigit", ":0G00000001FF\n" + kEnd + "\n", {{HexFault::not_a_digit, 1}}},
        {"TooFewDigits", ":00000001F\n" + kEnd + "\n", {{HexFault::not_whole, 1}}},
        {"OddDigits", a + "0\n" + kEnd + "\n", {{HexFault::not_whole, 1}}},
        {"CutShort", a.substr(0, a.size() - 2) + "\n" + kEnd + "\n", {{HexFault::wrong_length, 1}}},
        {"TwoRecordsOnOneLine", a + b + "\n" + kEnd + "\n", {{HexFault::not_a_digit, 1}}},  // the second ':'
        {"ALineLongerThanAnyRecord", ":10" + std::string(1000, '0') + "\n" + kEnd + "\n", {{HexFault::wrong_length, 1}}},
        {"WrongChecksum", a.substr(0, a.size() - 2) + "00\n" + kEnd + "\n", {{HexFault::checksum, 1}}},
        {"NinetyFiveBytes", data(0x2000, std::vector<std::uint8_t>(95, 7)) + "\n" + kEnd + "\n",
         {{HexFault::too_long, 1}}},
        {"NinetyFourBytesAreFine", data(0x2000, std::vector<std::uint8_t>(94, 7)) + "\n" + kEnd + "\n", {}},
        {"PastItsSegment", data(0xFFFE, {1, 2, 3}) + "\n" + kEnd + "\n", {{HexFault::crosses_segment, 1}}},
        {"EndOfFileWithData", record(0x01, 0, {1}) + "\n", {{HexFault::end_with_data, 1}}},
        {"RecordAfterTheEnd", kEnd + "\n" + a + "\n\n" + b + "\n",
         {{HexFault::after_end, 2}, {HexFault::after_end, 4}}},
        {"AddressRecordOfOneByte", ":0100000401FA\n" + kEnd + "\n", {{HexFault::address_length, 1}}},
        {"UnknownType", ":00000007F9\n" + kEnd + "\n", {{HexFault::unknown_type, 1}}},
        // A bad checksum does not hide what else is wrong with the record.
        {"ChecksumAndType", ":00000007F8\n" + kEnd + "\n", {{HexFault::checksum, 1}, {HexFault::unknown_type, 1}}},
        {"FaultsInLineOrder", "junk\n" + a + "\n:0G\n", {{HexFault::not_a_record, 1}, {HexFault::not_a_digit, 3},
                                                          {HexFault::no_end, 3}}},
        {"SameDataTwiceIsFine", a + "\n" + a + "\n" + data(0x2002, {3}) + "\n" + kEnd + "\n", {}},
        {"DifferentDataForOneAddress", a + "\n" + b + "\n" + data(0x2003, {9}) + "\n" + kEnd + "\n",
         {{HexFault::conflict, 3}}},
        {"EachConflictingRecordOnce", a + "\n" + data(0x2001, {7, 7}) + "\n" + data(0x2000, {1, 7, 7}) + "\n" + kEnd + "\n",
         {{HexFault::conflict, 2}}},  // line 3 agrees with the latest bytes, line 2's
        {"ConflictAcrossAnAddressRecord", linear(1) + "\n" + data(0x0000, {1}) + "\n" + linear(0) + "\n" +
                                              data(0x0000, {1}) + "\n" + linear(1) + "\n" + data(0x0000, {2}) + "\n" + kEnd + "\n",
         {{HexFault::conflict, 6}}},
        {"NotText", a + "\n" + kEnd + "\n\x01\n", {{HexFault::after_end, 3}}, 3},
        {"NulIsNotText", std::string("\0", 1) + a + "\n" + kEnd + "\n", {{HexFault::not_a_record, 1}}, 1},
        {"ByteOrderMarkSkipped", kBom + a + "\n" + kEnd + "\n", {}},
        {"ByteOrderMarkWithAFault", kBom + a + "\n", {{HexFault::no_end, 1}}},
        {"ByteOrderMarkOnlyAtTheStart", a + "\n" + kBom + kEnd + "\n", {{HexFault::not_a_record, 2}, {HexFault::no_end, 2}}, 2},
        {"PartOfAByteOrderMark", "\xEF\xBB" + a + "\n" + kEnd + "\n", {{HexFault::not_a_record, 1}}, 1},
    };
}

struct Reading {
    std::vector<Fault> faults;
    kv::HexNonText non_text;
    bool bom = false;
    kv::HexData data;
    std::vector<kv::HexIssue> issues;
};

Reading read(const std::string& input, std::size_t piece) {
    kv::HexStrictReader reader;
    for (std::size_t at = 0; at < input.size(); at += piece) reader.feed(input.data() + at, std::min(piece, input.size() - at));
    reader.finish();
    Reading r;
    for (const kv::HexIssue& i : reader.issues()) r.faults.push_back({i.fault, i.line});
    r.issues = reader.issues();
    r.non_text = reader.non_text();
    r.bom = reader.byte_order_mark();
    r.data = reader.take_data();
    return r;
}

bool same_data(const kv::HexData& a, const kv::HexData& b) {
    if (a.bytes != b.bytes || a.records.size() != b.records.size()) return false;
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        const auto &x = a.records[i], &y = b.records[i];
        if (x.first != y.first || x.line != y.line || x.count != y.count) return false;
    }
    return true;
}

class HexCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HexCheck, NamesEachFaultOnItsLineWhateverTheSplit) {
    const CheckCase& c = GetParam();
    const Reading whole = read(c.input, c.input.size() + 1);
    EXPECT_EQ(whole.faults, c.faults);
    EXPECT_EQ(whole.non_text.found, c.non_text_line != 0);
    EXPECT_EQ(whole.non_text.line, c.non_text_line);
    EXPECT_EQ(whole.bom, c.input.rfind(kBom, 0) == 0);
    for (const std::size_t piece : {1, 2, 3, 7}) {
        const Reading split = read(c.input, piece);
        EXPECT_EQ(split.faults, c.faults) << "in pieces of " << piece;
        EXPECT_EQ(split.non_text.line, whole.non_text.line) << "in pieces of " << piece;
        EXPECT_EQ(split.bom, whole.bom) << "in pieces of " << piece;
        EXPECT_TRUE(same_data(split.data, whole.data)) << "in pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HexCheck, ::testing::ValuesIn(check_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The data is the driver's reading, record by record, with the line of each
// record's ':', also where the strict reading finds fault.
TEST(HexCheckData, IsWhatTheDriversScannerHandsOn) {
    const std::string input = kBom + linear(0x8000) + "\n" + data(0x2000, {1, 2}) + "\r\n" + data(0x10, {}) +
                              "\n" + "text " + data(0x3000, {3}) + data(0x3001, {4}) + "\n" + kEnd + "\n" +
                              data(0x4000, std::vector<std::uint8_t>(95, 5)) + "\n" + linear(0x4000) + "\n" +
                              data(0x0200, {6}) + "\n";
    const Reading r = read(input, input.size());
    const std::vector<std::uint32_t> first{0x2000, 0x3000, 0x3001, 0x40000200};
    const std::vector<std::uint32_t> line{2, 4, 4, 8};
    ASSERT_EQ(r.data.records.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(r.data.records[i].first, first[i]);
        EXPECT_EQ(r.data.records[i].line, line[i]);
    }
    EXPECT_EQ(r.data.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 6}));
}

TEST(HexCheckConflict, NamesBothLinesTheAddressAndBothValues) {
    const std::string input = data(0x2000, {1, 2, 3, 4}) + "\n" + data(0x2000, {1, 2}) + "\n" +
                              data(0x2002, {3, 9, 9}) + "\n" + data(0x2006, {8}) + "\n" + kEnd + "\n";
    const Reading r = read(input, input.size());
    ASSERT_EQ(r.issues.size(), 1u);
    const kv::HexIssue& i = r.issues[0];
    EXPECT_EQ(i.fault, HexFault::conflict);
    EXPECT_EQ(i.line, 3u);
    EXPECT_EQ(i.other_line, 1u);
    EXPECT_EQ(i.address, 0x2003u);
    EXPECT_EQ(i.value, 9u);
    EXPECT_EQ(i.other, 4u);
}

}  // namespace
