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

TEST_F(Jit, MessageReachesTheHostBeforeTheModulesFailure) {
    Progress progress;
    EXPECT_EQ(run("message=no_serial_left exit=2", 10, &progress)->status, -23);
    EXPECT_EQ(text(), "Just In Time error. JIT Module encountered error during execution");
    ASSERT_EQ(progress.calls.size(), 1u);
    EXPECT_EQ(progress.calls[0].reason, 9);
    EXPECT_EQ(progress.calls[0].text, "no_serial_left\n");
    EXPECT_EQ(jit_files_left(), 1u) << "only the data file stays";
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Jit, CancelAtTheMessage) {
    HexText hex;
    hex.data(0x4000, pattern(16, 1));
    Progress progress;
    progress.cancel_at = 0;
    EXPECT_EQ(run("copy=" + hex_file(hex) + " message=stop", 10, &progress)->status, -20);
    EXPECT_EQ(text(), "The operation was cancelled.");
    EXPECT_EQ(jit_files_left(), 1u) << "the module ended: command and message files gone, data file kept";
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Jit, TimeOutLeavesTheModuleAndItsFiles) {
    EXPECT_EQ(run("sleep=3000", 0)->status, -23);
    EXPECT_EQ(text(), "Just In Time error. Timed out waiting for JIT Module to complete");
    EXPECT_EQ(jit_files_left(), 3u);
}

TEST_F(Jit, ModuleThatCannotStartLeavesDataAndMessageFiles) {
    EXPECT_EQ(run("", 10, nullptr, path("no such module").c_str())->status, -23);
    EXPECT_EQ(text(), "Just In Time error. Failed to start JIT Module");
    EXPECT_EQ(jit_files_left(), 2u);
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

TEST_F(Jit, DataFileThatCannotBeOpened) {
    EXPECT_EQ(run("remove-data")->status, -15);
    EXPECT_EQ(text(), "Unable to open Hex file. Unable to open the JIT data file.");
    EXPECT_EQ(jit_files_left(), 0u);
}

TEST_F(Jit, DataInTheBootloaderWindowKeepsTheDataFile) {
    HexText hex;
    hex.data(kRam + 0x180, pattern(8, 1));
    EXPECT_EQ(run("copy=" + hex_file(hex))->status, -10);
    EXPECT_EQ(text(),
              "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
              "Please ensure your RAM based firmware does not use these locations.");
    EXPECT_EQ(jit_files_left(), 1u);
    EXPECT_TRUE(kv::fake::sent().empty());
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
