// The debug log's bytes on disk. tests/data/golden.log was written once by
// this driver; logs that users keep must still decode after an upgrade, so
// the driver must go on writing exactly these bytes for these entries, and
// the decoders must go on turning them into tests/data/golden.txt (that half
// is the kvlog.golden_log test, which does not use the driver's table).
#include <cstdio>
#include <string>

#include "log/debug_log.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

void data(int kind, const std::string& bytes) { kv::log_data(kind, bytes.data(), bytes.size()); }

// The entries of the golden log: the kinds of line a session writes, a dump
// of every byte value, and a text line that holds every character it can.
void write_golden_entries() {
    kv::log_line("Short timeouts set to 4000 milliseconds");
    kv::log_format("Running command '%s'\n", "netsh interface ipv4 add neighbors 11 192.168.0.100 00-1a-f1-01-02-03");
    kv::log_format("Command result = %d\n", 0);
    data(kv::kLogSent, "?");
    data(kv::kLogReceived, "Synchronized\r\n");
    data(kv::kLogSent, "R 8192 16\r\n");
    data(kv::kLogReceived, "0\r\n0`$%&'()*+,-./0123456789:\r\n1234\r\n");
    data(kv::kLogSent, "\x1b");
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    data(kv::kLogPlain, every_byte);
    // Character 0x80 is left out: its entry is the line terminator's byte.
    std::string every_character;
    for (int c = 1; c < 256; ++c) {
        if (c != 0x80) every_character += static_cast<char>(c);
    }
    kv::log_line(every_character.c_str());
}

// The text of those entries, built here from what they are: the prefix, the
// text, a printable byte as itself and any other as a backslash and its value
// in lower-case hexadecimal, one entry a line.
std::string golden_text() {
    auto dump = [](const char* prefix, const std::string& bytes) {
        std::string out = prefix;
        for (unsigned char b : bytes) {
            if (b >= 0x20 && b <= 0x7E) {
                out += static_cast<char>(b);
            } else {
                char escape[4];
                std::snprintf(escape, sizeof escape, "\\%x", b);
                out += escape;
            }
        }
        return out + "\n";
    };
    std::string every_byte;
    std::string every_character;
    for (int b = 0; b < 256; ++b) {
        every_byte += static_cast<char>(b);
        if (b != 0 && b != 0x80) every_character += static_cast<char>(b);
    }
    return "debug> Short timeouts set to 4000 milliseconds\n"
           "debug> Running command 'netsh interface ipv4 add neighbors 11 192.168.0.100 00-1a-f1-01-02-03'\n"
           "debug> Command result = 0\n" +
           dump("tx> ", "?") + dump("rx> ", "Synchronized\r\n") + dump("tx> ", "R 8192 16\r\n") +
           dump("rx> ", "0\r\n0`$%&'()*+,-./0123456789:\r\n1234\r\n") + dump("tx> ", "\x1b") + dump("debug> ", every_byte) +
           "debug> " + every_character + "\n";
}

// The known text the decoders must give for the golden log is that text.
TEST(GoldenLog, KnownTextIsTheEntriesText) {
    EXPECT_EQ(kvtest::read_file(KV_SOURCE_DIR "/tests/data/golden.txt"), golden_text());
}

TEST_F(DriverTest, DebugLogBytesAreTheGoldenLogs) {
    enable_log();
    write_golden_entries();
    const std::string golden = kvtest::read_file(KV_SOURCE_DIR "/tests/data/golden.log");
    ASSERT_FALSE(golden.empty()) << "tests/data/golden.log is missing";
    const std::string written = kvtest::read_file(path("driver.log"));
    ASSERT_EQ(written.size(), golden.size());
    for (std::size_t i = 0; i < golden.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(written[i]), static_cast<unsigned char>(golden[i])) << "byte " << i;
    }
}

}  // namespace
