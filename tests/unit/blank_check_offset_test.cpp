// The offset line of a not-blank answer, as the blank check export reads it:
// leading blanks, then decimal digits only, as a 32-bit number. Lines that no
// sound bootloader sends come from a scripted peer.
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kvtest::kTargetIp;

class BlankCheckOffsetTest : public kvtest::TargetTest {};

TEST_F(BlankCheckOffsetTest, OffsetLineIsReadAsDecimalDigitsAfterBlanks) {
    struct Case {
        std::string line;
        std::vector<int> location;  // value bytes 0 to 2
    };
    const std::vector<Case> cases = {
        {"258", {0x00, 0x01, 0x02}},
        {"   1024", {0x00, 0x04, 0x00}},
        {"\t7", {0x00, 0x00, 0x07}},
        {"12abc", {0x00, 0x00, 0x0C}},
        {"-1", {0x00, 0x00, 0x00}},  // no sign: no digits, so 0
        {"+5", {0x00, 0x00, 0x00}},
        {"", {0x00, 0x00, 0x00}},
        {"0x10", {0x00, 0x00, 0x00}},
        {"16777473", {0x00, 0x01, 0x01}},  // 0x01000101: the low 24 bits
        {"4294967297", {0x00, 0x00, 0x01}},  // 2^32 + 1, taken modulo 2^32 whatever the width of long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset line \"" + c.line + "\"");
        kv::fake::set_responder(kTargetIp, [&c](const std::string& sent, std::vector<kv::fake::ScriptedReply>& r) {
            if (sent.rfind("I ", 0) != 0) return;
            r.push_back({"8\r\n"});
            r.push_back({c.line + "\r\n"});
            r.push_back({"305419896\r\n"});
        });
        for (auto& v : kv::result()->values) v = 0xEE;
        EXPECT_EQ(_kv_blank_check(0x3000, 0x3FFF)->status, 3);
        EXPECT_EQ((std::vector<int>{kv::result()->values[0], kv::result()->values[1], kv::result()->values[2]}),
                  c.location);
        EXPECT_EQ(kv::result()->values[3], 0xEE);
    }
}

}  // namespace
