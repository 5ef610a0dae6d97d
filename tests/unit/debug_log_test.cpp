#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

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

// A log that cannot be written is written nowhere else, and the texts that
// are free for it say why: the selection's for a path that does not fit,
// a successful connect's for one that cannot be opened.
TEST_F(LogTest, ARefusedPathWritesNowhereAndTheTextSaysWhy) {
    kv::fake::add_target(kvtest::kTargetIp);
    // Cut to 259 characters this path would name a file in the folder.
    ASSERT_LT(path("").size(), 200u);
    const std::string folder = path(std::string(230 - path("").size(), 'f'));
    std::filesystem::create_directories(folder);
    const std::string overlong = folder + "/" + std::string(100, 'g') + ".log";
    struct Case {
        std::string path;
        std::string selection_text;
        std::string connect_text;
    } cases[] = {
        {overlong, "Debug log not written: the log file path is longer than 259 characters",
         "Debug log not written: the log file path is longer than 259 characters"},
        {path("missing-dir/driver.log"), "",
         "Debug log not written: " + path("missing-dir/driver.log") + " cannot be opened (No such file or directory)"},
        {folder, "", "Debug log not written: " + folder + " cannot be opened (Is a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(_kv_select_debug_mode(1, c.path.c_str())->status, 1);
        EXPECT_EQ(text(), c.selection_text);
        EXPECT_EQ(kvtest::connect()->status, 1);
        EXPECT_EQ(text(), c.connect_text);
        // Nothing was written anywhere in the test's folder.
        for (const auto& e : std::filesystem::recursive_directory_iterator(path(""))) {
            EXPECT_TRUE(e.is_directory()) << e.path();
        }
    }
    // A log that opens leaves the connect's text as it was.
    enable();
    std::strcpy(kv::result()->text, "earlier");
    EXPECT_EQ(kvtest::connect()->status, 1);
    EXPECT_EQ(text(), "earlier");
    EXPECT_NE(decode_log(raw()).find("debug> General configuration:\n"), std::string::npos);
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

// The entries of every kind, one of them larger than a held call buffers.
void write_every_kind() {
    kv::log_line("timeouts set to short");
    kv::log_data(kv::kLogReceived, "0\r\n", 3);
    const std::string large(9000, '\x01');  // 27,000 bytes as escapes
    kv::log_data(kv::kLogSent, large.data(), large.size());
    kv::log_format("Command result = %d\n", 1);
    kv::log_connect_banner(7003);
}

TEST_F(LogTest, AHeldCallWritesTheSameBytesOnceItReturns) {
    enable();
    write_every_kind();
    const std::string unheld = raw();
    std::filesystem::remove(log_path());
    {
        const kv::LogHold outer;
        {
            const kv::LogHold inner;  // an export that another calls
            write_every_kind();
        }
        kv::log_line("after the inner call");
    }
    const std::string held = raw();
    EXPECT_EQ(held.substr(0, unheld.size()), unheld);
    EXPECT_EQ(decode_log(held.substr(unheld.size())), "debug> after the inner call\n");
}

TEST_F(LogTest, AHeldCallOpensTheFileOnceAndClosesItOnReturn) {
    enable();
    const std::string moved = path("moved.log");
    {
        const kv::LogHold hold;
        kv::log_line("one");
        // The file held open is the one renamed: what follows goes there too.
        std::filesystem::rename(log_path(), moved);
        kv::log_line("two");
    }
    EXPECT_EQ(decode_log(read_file(moved)), "debug> one\ndebug> two\n");
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    // Closed on return: the next entry opens the path anew.
    kv::log_line("three");
    EXPECT_EQ(decode_log(raw()), "debug> three\n");
    EXPECT_EQ(decode_log(read_file(moved)), "debug> one\ndebug> two\n");
}

TEST_F(LogTest, AHeldCallFollowsTheModeAndPathAndWritesEachEntryAtOnce) {
    enable();
    const kv::LogHold hold;
    // Each entry is in the file when the call that makes it returns, not
    // when the export does: a host killed meanwhile loses nothing.
    kv::log_line("first");
    EXPECT_EQ(decode_log(raw()), "debug> first\n");
    const std::vector<char> large(20000, 'x');  // larger than the shared buffer
    kv::log_data(kv::kLogSent, large.data(), large.size());
    kv::log_line("second");
    EXPECT_EQ(decode_log(raw()), "debug> first\ntx> " + std::string(large.size(), 'x') + "\ndebug> second\n");
    std::filesystem::remove(log_path());
    // A new path (a host's progress callback may select one) takes what follows.
    _kv_select_debug_mode(1, path("other.log").c_str());
    kv::log_line("third");
    _kv_select_debug_mode(0, nullptr);
    kv::log_line("not written");
    _kv_select_debug_mode(1, nullptr);
    kv::log_line("fourth");
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    EXPECT_EQ(decode_log(read_file(path("other.log"))), "debug> third\ndebug> fourth\n");
}

// The exports hold the log for their whole call.
TEST_F(LogTest, AnExportKeepsOneFileOpenForItsCall) {
    kv::fake::add_target(kvtest::kTargetIp);
    ASSERT_EQ(kvtest::connect()->status, 1);
    enable();
    static std::string from, to;
    from = log_path();
    to = path("moved.log");
    auto rename_at_first = [](std::int32_t, std::intptr_t, std::int32_t, std::intptr_t) -> std::int32_t {
        std::error_code ignored;
        std::filesystem::rename(from, to, ignored);
        return 1;
    };
    std::array<std::int32_t, KV_SECTOR_LIST_ENTRIES> sectors{};
    sectors[5] = sectors[6] = 1;
    ASSERT_EQ(_kv_erase(KV_ERASE_SECTOR_LIST, sectors.data(), 0, rename_at_first, 0, nullptr)->status, 1);
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    // The erase of the second sector, after the rename, went to the file held open.
    const std::string log = decode_log(read_file(to));
    EXPECT_NE(log.find("tx> E 6 6\\d\\a\n"), std::string::npos) << log;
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
