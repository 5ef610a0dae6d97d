#include <filesystem>

#include "log/debug_log.h"
#include "test_support.h"

namespace {

using kvtest::decode_log;
using kvtest::read_file;

class LogTest : public kvtest::DriverTest {
protected:
    void enable() { _kv_select_debug_mode(1, log_path().c_str()); }
    std::string log_path() const { return path("driver.log"); }
    std::string raw() const { return read_file(log_path()); }
};

TEST_F(LogTest, ModeZeroWritesNothingEvenWithAPath) {
    _kv_select_debug_mode(0, log_path().c_str());
    kv::log_line("hello");
    kv::log_format("Command result = %d\n", 1);
    kv::log_data(kv::kLogSent, "x", 1);
    kv::log_connect_banner(7003);
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(LogTest, EntriesCarryPrefixesAndTerminators) {
    enable();
    kv::log_line("timeouts set to short");
    kv::log_data(kv::kLogReceived, "0\r\n", 3);
    kv::log_data(kv::kLogSent, "\x1b", 1);
    kv::log_data(7, "a b", 3);
    kv::log_format("Command result = %d\n", 1);

    const std::string r = raw();
    // Every character is substituted; only the terminators are written as they are.
    using kv::logsub::kLineTerminator;
    using kv::logsub::substitute;
    std::string expected_first;
    for (char c : std::string("debug> timeouts set to short")) expected_first += static_cast<char>(substitute(c));
    expected_first += static_cast<char>(kLineTerminator);
    EXPECT_EQ(r.substr(0, expected_first.size()), expected_first);

    EXPECT_EQ(decode_log(r),
              "debug> timeouts set to short\n"
              "rx> 0\\d\\a\n"
              "tx> \\1b\n"
              "debug> a b\n"
              "debug> Command result = 1\n");
    // log_format ends with the substituted line feed, not a terminator.
    EXPECT_EQ(static_cast<unsigned char>(r.back()), substitute('\n'));
}

TEST_F(LogTest, AppendsAndNeverTruncates) {
    kvtest::write_file(log_path(), "existing");
    enable();
    kv::log_line("one");
    kv::log_line("two");
    const std::string r = raw();
    EXPECT_EQ(r.substr(0, 8), "existing");
    EXPECT_EQ(decode_log(r.substr(8)), "debug> one\ndebug> two\n");
}

TEST_F(LogTest, UnopenablePathLosesEntriesQuietly) {
    _kv_select_debug_mode(1, path("missing-dir/driver.log").c_str());
    kv::log_line("lost");
    EXPECT_FALSE(std::filesystem::exists(path("missing-dir")));
    // With no path stored at all (load state) the log cannot be opened either.
    kv::reset_state();
    _kv_select_debug_mode(1, nullptr);
    kv::log_line("lost too");
    EXPECT_EQ(kv::state().log_path[0], '\0');
}

TEST_F(LogTest, FormattedEntryIsBoundedAndKeepsItsLineEnd) {
    enable();
    const std::string word(500, 'w');
    kv::log_format("Running command '%s'...\n", word.c_str());
    const std::string d = decode_log(raw());
    EXPECT_EQ(d.size(), 7u + 199u);  // the prefix, then at most 199 characters
    EXPECT_EQ(d.back(), '\n');
}

TEST_F(LogTest, ConnectBannerForKnownAndUnknownDevice) {
    enable();
    kv::log_connect_banner(7011);
    kv::log_connect_banner(1234);
    EXPECT_EQ(decode_log(raw()),
              "debug> KestrovanARMEthernet Driver, Version 2.25.5754\n"
              "debug> Windows version = Windows XP (5.1) build 2600, Service Pack 3\n"
              "debug> General configuration:\n"
              "debug> Device = LPC2478\n"
              "debug> KestrovanARMEthernet Driver, Version 2.25.5754\n"
              "debug> Windows version = Windows XP (5.1) build 2600, Service Pack 3\n"
              "debug> General configuration:\n"
              "debug> Device = 1234 (<unknown device>)\n");
}

TEST(WindowsVersionName, Table) {
    EXPECT_STREQ(kv::windows_version_name(3, 51), "Windows NT 3.51");
    EXPECT_STREQ(kv::windows_version_name(4, 0), "Windows 95/NT 4.0");
    EXPECT_STREQ(kv::windows_version_name(4, 10), "Windows 98");
    EXPECT_STREQ(kv::windows_version_name(4, 90), "Windows ME");
    EXPECT_STREQ(kv::windows_version_name(5, 0), "Windows 2000");
    EXPECT_STREQ(kv::windows_version_name(5, 1), "Windows XP");
    EXPECT_STREQ(kv::windows_version_name(5, 2), "Windows Server 2003");
    EXPECT_STREQ(kv::windows_version_name(6, 1), "<unknown>");
}

TEST(LogSubstitution, IsABijectionThatDecodes) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(kv::logsub::kInverse[kv::logsub::substitute(static_cast<char>(c))], c);
    }
}

}  // namespace
