// kvflash's JSON: the bytes scripts read (--json, --report) and the lines the
// runner of --targets reads back from its children. Every expected string
// below is what kvflash wrote before its JSON moved onto nlohmann-json.
#include "output/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace kvflash {
namespace {

using namespace std::string_literals;

struct WriteCase {
    const char* name;
    std::function<std::string()> write;
    const char* expected;
};

const double kInf = std::numeric_limits<double>::infinity();

JsonObject board() {
    JsonObject inner;
    inner.text("ip", "127.0.0.2").text("serial", "SN-\xe9").number("seconds", 12.345678);
    inner.number("big", 1234567.0).integer("bytes", 4096).texts("hints", {"\x01"});
    return inner;
}

std::string nested_values() {
    JsonObject o;
    o.raw("board", board().str()).raw("part_id", "null").raw("steps", "[]");
    // The driver's pace in milliseconds, taken as it stands in its log.
    o.raw("pace_ms", "0.35").raw("p2", "2").raw("p3", "1234.567").raw("p4", "4294967.295");
    return o.str();
}

std::string device_list() {
    // Appended, not joined with +: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal added to a temporary string.
    std::string list = "[";
    list += JsonObject().integer("id", 1).texts("part_ids", {"0x1600F902"}).str();
    list += ",";
    list += JsonObject().flag("accepted", false).str();
    list += "]";
    return JsonObject().text("operation", "devices").raw("devices", list).raw("empty", "{}").str();
}

const WriteCase kWriteCases[] = {
    {"empty", [] { return JsonObject().str(); }, R"({})"},
    {"members in order",
     [] { return JsonObject().text("operation", "program").flag("ok", true).integer("status", 1).str(); },
     R"({"operation":"program","ok":true,"status":1})"},
    {"quotes, backslashes, slash",
     [] { return JsonObject().text("q", "say \"hi\"").text("b", "C:\\temp\\a.hex").text("s", "a/b").str(); },
     R"({"q":"say \"hi\"","b":"C:\\temp\\a.hex","s":"a/b"})"},
    {"control characters",
     [] { return JsonObject().text("c", "\n\r\t\b\f\x01\x1f"s + '\0' + "end").str(); },
     R"({"c":"\n\r\t\u0008\u000c\u0001\u001f\u0000end"})"},
    {"bytes outside ASCII are Latin-1",
     [] { return JsonObject().text("l", "\x7f\x80\xe9\xff").text("u", "caf\xc3\xa9").str(); },
     R"({"l":"\u007f\u0080\u00e9\u00ff","u":"caf\u00c3\u00a9"})"},
    {"keys escaped as text", [] { return JsonObject().text("k\"e\\y\xe9", "v").str(); }, R"({"k\"e\\y\u00e9":"v"})"},
    {"numbers as %.6g",
     [] {
         return JsonObject().number("a", 0).number("b", 1.5).number("c", 2.0).number("d", -0.0).number("e", 0.1)
             .number("f", 1.0 / 3).str();
     },
     R"({"a":0,"b":1.5,"c":2,"d":-0,"e":0.1,"f":0.333333})"},
    {"numbers as %.6g, exponents",
     [] {
         return JsonObject().number("g", 1234567.0).number("h", 1e-5).number("i", 123456.7).number("j", 1e21)
             .number("k", 999999.5).number("l", 0.0001234567).str();
     },
     R"({"g":1.23457e+06,"h":1e-05,"i":123457,"j":1e+21,"k":1e+06,"l":0.000123457})"},
    {"numbers that are not finite",
     [] { return JsonObject().number("n", std::nan("")).number("p", kInf).number("m", -kInf).str(); },
     R"({"n":null,"p":null,"m":null})"},
    {"integers and flags",
     [] {
         return JsonObject().integer("min", std::numeric_limits<std::int64_t>::min())
             .integer("max", std::numeric_limits<std::int64_t>::max()).integer("z", 0).integer("n", -1)
             .flag("f", false).str();
     },
     R"({"min":-9223372036854775808,"max":9223372036854775807,"z":0,"n":-1,"f":false})"},
    {"lists of texts", [] { return JsonObject().texts("none", {}).texts("two", {"a\"b", "\xe9\t"}).str(); },
     R"({"none":[],"two":["a\"b","\u00e9\t"]})"},
    {"nested raw values", nested_values,
     R"({"board":{"ip":"127.0.0.2","serial":"SN-\u00e9","seconds":12.3457,"big":1.23457e+06,"bytes":4096,"hints":["\u0001"]},"part_id":null,"steps":[],"pace_ms":0.35,"p2":2,"p3":1234.567,"p4":4294967.295})"},
    {"a raw list of objects", device_list,
     R"({"operation":"devices","devices":[{"id":1,"part_ids":["0x1600F902"]},{"accepted":false}],"empty":{}})"},
    {"nested values given as such",
     [] {
         return JsonObject().object("board", board()).null("part_id").objects("steps", {})
             .objects("devices", {JsonObject().integer("id", 1).texts("part_ids", {"0x1600F902"}),
                                  JsonObject().flag("accepted", false)})
             .str();
     },
     R"({"board":{"ip":"127.0.0.2","serial":"SN-\u00e9","seconds":12.3457,"big":1.23457e+06,"bytes":4096,"hints":["\u0001"]},"part_id":null,"steps":[],"devices":[{"id":1,"part_ids":["0x1600F902"]},{"accepted":false}]})"},
    {"a key given twice", [] { return JsonObject().text("x", "1").text("x", "2").str(); }, R"({"x":"1","x":"2"})"},
    {"one string", [] { return json_string("plain"); }, R"("plain")"},
    {"one string escaped", [] { return json_string("\xe9\"\x7f"); }, R"("\u00e9\"\u007f")"},
};

TEST(KvflashJson, WritesTheBytesScriptsRead) {
    for (const WriteCase& c : kWriteCases) EXPECT_EQ(c.write(), c.expected) << c.name;
}

// Every byte value, 32 at a time.
TEST(KvflashJson, WritesEveryByteAsBefore) {
    const char* const expected[8] = {
        R"js("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\t\n\u000b\u000c\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")js",
        R"js(" !\"#$%&'()*+,-./0123456789:;<=>?")js",
        R"js("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_")js",
        R"js("`abcdefghijklmnopqrstuvwxyz{|}~\u007f")js",
        R"js("\u0080\u0081\u0082\u0083\u0084\u0085\u0086\u0087\u0088\u0089\u008a\u008b\u008c\u008d\u008e\u008f\u0090\u0091\u0092\u0093\u0094\u0095\u0096\u0097\u0098\u0099\u009a\u009b\u009c\u009d\u009e\u009f")js",
        R"js("\u00a0\u00a1\u00a2\u00a3\u00a4\u00a5\u00a6\u00a7\u00a8\u00a9\u00aa\u00ab\u00ac\u00ad\u00ae\u00af\u00b0\u00b1\u00b2\u00b3\u00b4\u00b5\u00b6\u00b7\u00b8\u00b9\u00ba\u00bb\u00bc\u00bd\u00be\u00bf")js",
        R"js("\u00c0\u00c1\u00c2\u00c3\u00c4\u00c5\u00c6\u00c7\u00c8\u00c9\u00ca\u00cb\u00cc\u00cd\u00ce\u00cf\u00d0\u00d1\u00d2\u00d3\u00d4\u00d5\u00d6\u00d7\u00d8\u00d9\u00da\u00db\u00dc\u00dd\u00de\u00df")js",
        R"js("\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5\u00e6\u00e7\u00e8\u00e9\u00ea\u00eb\u00ec\u00ed\u00ee\u00ef\u00f0\u00f1\u00f2\u00f3\u00f4\u00f5\u00f6\u00f7\u00f8\u00f9\u00fa\u00fb\u00fc\u00fd\u00fe\u00ff")js",
    };
    for (int k = 0; k < 8; ++k) {
        std::string bytes;
        for (int b = 32 * k; b < 32 * k + 32; ++b) bytes += static_cast<char>(b);
        EXPECT_EQ(json_string(bytes), expected[k]) << "bytes from " << 32 * k;
    }
}

TEST(KvflashJson, ReadsBackWhatItWrote) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::string line = JsonObject()
                                 .text("operation", "program")
                                 .flag("ok", false)
                                 .integer("status", -20)
                                 .text("text", every_byte)
                                 .number("seconds", 2.5)
                                 .integer("bytes", 516096)
                                 .raw("steps", R"([{"step":"connect"}])")
                                 .str();
    JsonFields f;
    ASSERT_TRUE(f.parse(line)) << line;
    EXPECT_EQ(f.text("operation"), "program");
    EXPECT_EQ(f.text("text"), every_byte);
    EXPECT_FALSE(f.flag("ok", true));
    EXPECT_EQ(f.number("status"), -20);
    EXPECT_EQ(f.number("seconds"), 2.5);
    EXPECT_EQ(f.number("bytes"), 516096);
    EXPECT_TRUE(f.has("steps"));
    EXPECT_FALSE(f.has("error"));
}

TEST(KvflashJson, ReadsMembersOnlyAsTheirKind) {
    JsonFields f;
    ASSERT_TRUE(f.parse(R"( {"n": 3, "s": "3", "b": true, "z": null, "o": {"x": 1}} )"));
    EXPECT_EQ(f.text("n", "none"), "none");
    EXPECT_EQ(f.number("s", -1), -1);
    EXPECT_FALSE(f.flag("s"));
    EXPECT_TRUE(f.flag("b"));
    EXPECT_EQ(f.number("z", 7), 7);
    EXPECT_EQ(f.text("o", "none"), "none");
    EXPECT_TRUE(f.has("z"));
    EXPECT_EQ(f.text("missing", "fallback"), "fallback");
}

TEST(KvflashJson, ReadsEscapesAsBytes) {
    JsonFields f;
    // \u00XX is that byte; a character beyond Latin-1 comes back in UTF-8.
    ASSERT_TRUE(f.parse(R"({"t":"caf\u00e9 \u20ac \/ \b\f"})"));
    EXPECT_EQ(f.text("t"), "caf\xe9 \xe2\x82\xac / \b\f");
}

TEST(KvflashJson, OfAKeyGivenTwiceTheFirstCounts) {
    JsonFields f;
    ASSERT_TRUE(f.parse(R"({"status":1,"x":{"status":2},"status":-18})"));
    EXPECT_EQ(f.number("status"), 1);
}

TEST(KvflashJson, RefusesWhatIsNotOneObject) {
    const char* const lines[] = {
        "", "programming: 40%", "[1,2]", "\"text\"", "3", R"({"a":1} {"b":2})", R"({"a":1,})",
        R"({"a":})", R"({"a":"open)", R"({"a":01})", R"({a:1})", R"({"a":1})" "x",
    };
    for (const char* line : lines) {
        JsonFields f;
        f.parse(R"({"a":5})");
        EXPECT_FALSE(f.parse(line)) << line;
        EXPECT_FALSE(f.has("a")) << "a refused line leaves no members: " << line;
    }
}

}  // namespace
}  // namespace kvflash
