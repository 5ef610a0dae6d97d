// The JIT module: a real child program run with its command file, its data
// programmed into the in-process target, and its temporary files left or
// deleted as each way out of the run says.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "program_support.h"

namespace {

namespace fs = std::filesystem;
using kvtest::HexText;
using kvtest::kRam;
using kvtest::pattern;
using kvtest::Progress;

// Every test gets a temporary directory of its own, with a blank in its name,
// so that the files left behind can be counted exactly and the command file's
// path carries a blank to the module.
class Jit : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        had_tmpdir_ = std::getenv("TMPDIR") != nullptr;
        tmp_ = path("jit tmp");
        fs::create_directories(tmp_);
        set_tmpdir(tmp_);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        unsetenv("KV_TEST_COMMAND_COPY");
        ProgramTest::TearDown();
    }
    static void set_tmpdir(const std::string& dir) { setenv("TMPDIR", dir.c_str(), 1); }

    // The names of the files in the temporary directory.
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_)) names.insert(e.path().filename().string());
        return names;
    }
    // The number of files left, after checking that each is one of the run's.
    std::size_t jit_files_left() const {
        const auto names = left();
        for (const std::string& n : names) EXPECT_EQ(n.rfind("jit", 0), 0u) << n;
        return names.size();
    }

    kv_result* run(const std::string& parameters, std::uint32_t timeout = 10, Progress* progress = nullptr,
                   const char* module = KV_TEST_CHILD_PATH) {
        return _kv_program(nullptr, 0, 0, 0, 0, module, parameters.c_str(), timeout, 0, 0,
                           progress ? &Progress::record : nullptr, progress ? progress->user() : 0);
    }

    std::string tmp_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(Jit, ModuleDataIsProgrammedAndEveryFileIsGone) {
    const auto flash_bytes = pattern(40, 1);
    const auto ram_bytes = pattern(20, 2);
    HexText hex;
    hex.data(0x4000, flash_bytes).data(kRam + 0x600, ram_bytes);
    Progress progress;
    ASSERT_EQ(run("copy=" + hex_file(hex) + " message=ready", 10, &progress)->status, 1) << text();
    EXPECT_EQ(flash(0x4000, 40), flash_bytes);
    EXPECT_EQ(ram(kRam + 0x600, 20), ram_bytes);
    ASSERT_EQ(progress.calls.size(), 3u);
    EXPECT_EQ(progress.calls[0].reason, 9);
    EXPECT_EQ(progress.calls[0].text, "ready\n");
    EXPECT_EQ(progress.calls[0].count, 0);
    EXPECT_EQ(progress.calls[1].reason, 3);
    EXPECT_EQ(jit_files_left(), 0u);
}

TEST_F(Jit, CommandFileHasBothPathsThenOneLinePerWord) {
    const std::string copy = path("command.txt");
    setenv("KV_TEST_COMMAND_COPY", copy.c_str(), 1);
    const std::string parameters = "alpha  beta gamma";
    Progress progress;
    ASSERT_EQ(run(parameters, 10, &progress)->status, 1) << text();
    EXPECT_EQ(parameters, "alpha  beta gamma");
    EXPECT_TRUE(progress.calls.empty()) << "no message, no callback";
    EXPECT_TRUE(kv::fake::sent().empty()) << "an empty data file programs nothing";

    std::vector<std::string> lines;
    std::istringstream in(kvtest::read_file(copy));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u);
    const std::string prefix = tmp_ + "/jit";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_NE(lines[0], lines[1]);
    EXPECT_EQ((std::vector<std::string>(lines.begin() + 2, lines.end())),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(jit_files_left(), 0u);
}

// Each way the JIT step fails: the answer, the progress calls the host saw,
// the files the run leaves, and nothing sent to the target.
TEST_F(Jit, Failures) {
    HexText four_bytes;
    four_bytes.data(0x4000, pattern(16, 1));
    HexText window;
    window.data(kRam + 0x180, pattern(8, 1));
    const std::string flash_hex = hex_file(four_bytes, "flash.hex");
    const std::string window_hex = hex_file(window, "window.hex");
    const std::string missing_module = path("no such module");
    struct Case {
        const char* name;
        std::string parameters;
        std::uint32_t timeout;
        const char* module;
        int cancel_at;
        int status;
        std::string text;
        std::vector<std::string> messages;  // reason 9 calls, in order
        std::size_t files_left;
        const char* why_left;
    };
    const std::vector<Case> cases = {
        {"the message reaches the host before the module's failure", "message=no_serial_left exit=2", 10,
         KV_TEST_CHILD_PATH, -1, -23, "Just In Time error. JIT Module encountered error during execution",
         {"no_serial_left\n"}, 1, "only the data file stays"},
        {"cancel at the message", "copy=" + flash_hex + " message=stop", 10, KV_TEST_CHILD_PATH, 0, -20,
         "The operation was cancelled.", {"stop\n"}, 1,
         "the module ended: command and message files gone, data file kept"},
        {"time-out leaves the module and its files", "sleep=3000", 0, KV_TEST_CHILD_PATH, -1, -23,
         "Just In Time error. Timed out waiting for JIT Module to complete", {}, 3, "all three"},
        {"a module that cannot start leaves the data and message files", "", 10, missing_module.c_str(), -1, -23,
         "Just In Time error. Failed to start JIT Module", {}, 2, "data and message files"},
        {"a data file that cannot be opened", "remove-data", 10, KV_TEST_CHILD_PATH, -1, -15,
         "Unable to open Hex file. Unable to open the JIT data file.", {}, 0, "none"},
        {"data in the bootloader window keeps the data file", "copy=" + window_hex, 10, KV_TEST_CHILD_PATH, -1, -10,
         "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
         "Please ensure your RAM based firmware does not use these locations.",
         {}, 1, "the data file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(tmp_)) fs::remove_all(e.path());
        kv::fake::clear_sent();
        Progress progress;
        progress.cancel_at = c.cancel_at;
        EXPECT_EQ(run(c.parameters, c.timeout, &progress, c.module)->status, c.status);
        EXPECT_EQ(text(), c.text);
        std::vector<std::string> messages;
        for (const Progress::Call& call : progress.calls) {
            EXPECT_EQ(call.reason, 9);
            EXPECT_EQ(call.count, 0);
            messages.push_back(call.text);
        }
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(jit_files_left(), c.files_left) << c.why_left;
        EXPECT_TRUE(kv::fake::sent().empty());
    }
}

// The module's path and the command file's path both hold blanks; each must
// reach the system as one piece.
TEST_F(Jit, ModulePathWithABlank) {
    const fs::path module = fs::path(path("tools dir")) / "jit module";
    fs::create_directories(module.parent_path());
    fs::copy_file(KV_TEST_CHILD_PATH, module);
    fs::permissions(module, fs::perms::owner_all);
    HexText hex;
    hex.byte(0x2000, 0x5A);
    ASSERT_EQ(run("copy=" + hex_file(hex), 10, nullptr, module.string().c_str())->status, 1) << text();
    EXPECT_EQ(target_->flash()[0x2000], 0x5A);
    EXPECT_EQ(jit_files_left(), 0u);
}

TEST_F(Jit, NoTemporaryDirectoryOrNames) {
    set_tmpdir(std::string(1200, 'x'));
    EXPECT_EQ(run("")->status, -23);
    EXPECT_EQ(text(), "Just In Time error. Failed to get temporary path");
    set_tmpdir(path("missing dir"));
    EXPECT_EQ(run("")->status, -23);
    EXPECT_EQ(text(), "Just In Time error. Failed to get temporary filename");
}

TEST_F(Jit, HexFileThenModuleThenTasks) {
    HexText base;
    base.data(0x2000, {0x11, 0x11, 0x11});
    HexText module_data;
    module_data.data(0x2001, {0x22, 0x22});
    const std::vector<std::uint8_t> three = {0x33};
    const kv_task tasks[] = {task(KV_TASK_DIRECT_ENTRY, 0x2002, "", &three)};
    const std::string parameters = "copy=" + hex_file(module_data, "module.hex");
    ASSERT_EQ(_kv_program3(hex_file(base).c_str(), 0, 0, 0, 0, 1, tasks, KV_TEST_CHILD_PATH, parameters.c_str(), 10,
                           0, 0, nullptr, 0)
                  ->status,
              1)
        << text();
    EXPECT_EQ(flash(0x2000, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xFF}));
    EXPECT_EQ(jit_files_left(), 0u);
}

}  // namespace
