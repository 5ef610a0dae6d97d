// Programming through the built library over real UDP: an image made by
// srec_cat from random data, a JIT module and production tasks, programmed
// into an lpcsim process whose flash file is then compared byte by byte.
#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace {

using kvit::random_bytes;
using kvit::read_binary;
using kvit::write_binary;

namespace fs = std::filesystem;
using kvit::Driver;
using kvit::Lpcsim;

constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378
constexpr std::uint32_t kProtectedEnd = 0x2000;
constexpr std::uint32_t kRam = 0x40000000u;

using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using Program3Fn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, const kv_task*,
                              const char*, const char*, uint32_t, uint32_t, uint32_t, kv_progress_fn, intptr_t);
using ReadFn = kv_result*(uint32_t, uint32_t, uint8_t*, kv_progress_fn, intptr_t);

int run(const std::string& command) { return std::system(command.c_str()); }

// Connects with send delay 0 on the loopback interface (index 1), where the
// driver makes no neighbour entry: one there would stand for every loopback
// destination.
kv_result* connect(const Driver& driver) {
    kv_connect_options o{};
    o.interface_index = 1;
    o.device_id = 7003;
    o.target_address = kvit::kSimIp;
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::copy(mac, mac + 6, o.target_mac);
    o.send_delay_ms = 0;
    return driver.fn<kv_result*(const void*, int32_t)>("_kv_connect")(&o, KV_CONNECT_OPTIONS_SIZE);
}

class ProgramOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        flash_file_ = dir_ + "/flash.bin";
    }
    std::string dir_;
    std::string flash_file_;
};

TEST_F(ProgramOverUdp, RandomImageFromSrecCatLandsByteForByte) {
    // Random data over the whole flash but a 64 KB hole, and a RAM part.
    const auto low = random_bytes(0x20000, 1);
    const auto high = random_bytes(kFlashSize - 0x30000, 2);
    const auto ram = random_bytes(0x1800, 3);
    write_binary(dir_ + "/low.bin", low);
    write_binary(dir_ + "/high.bin", high);
    write_binary(dir_ + "/ram.bin", ram);
    const std::string hex = dir_ + "/image.hex";
    ASSERT_EQ(run("srec_cat '" + dir_ + "/low.bin' -binary '" + dir_ + "/high.bin' -binary -offset 0x30000 '" + dir_ +
                  "/ram.bin' -binary -offset 0x40002000 -o '" + hex + "' -intel -output_block_size=32"),
              0);

    Lpcsim sim({"--flash", flash_file_});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(connect(driver)->status, 1);
    kv_result* r = driver.fn<ProgramFn>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;

    std::vector<std::uint8_t> ram_back(ram.size());
    r = driver.fn<ReadFn>("_kv_read_data_to_buffer")(kRam + 0x2000, kRam + 0x2000 + static_cast<std::uint32_t>(ram.size()) - 1,
                                                     ram_back.data(), nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    EXPECT_EQ(ram_back, ram);
    sim.stop();

    std::vector<std::uint8_t> expected(kFlashSize, 0xFF);
    std::copy(low.begin() + kProtectedEnd, low.end(), expected.begin() + kProtectedEnd);
    std::copy(high.begin(), high.end(), expected.begin() + 0x30000);
    const auto flash = read_binary(flash_file_);
    ASSERT_EQ(flash.size(), expected.size());
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < flash.size(); ++i) {
        if (flash[i] != expected[i] && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "first difference at 0x" << std::hex << first;
}

// A JIT module's data and three kinds of production task, with the temporary
// files of the module gone afterwards.
TEST_F(ProgramOverUdp, JitModuleAndProductionTasks) {
    const auto module_bytes = random_bytes(0x900, 4);
    const auto direct = random_bytes(7, 5);
    const auto binary = random_bytes(0x500, 6);
    write_binary(dir_ + "/module.bin", module_bytes);
    write_binary(dir_ + "/task.bin", binary);
    const std::string module_hex = dir_ + "/module.hex";
    ASSERT_EQ(run("srec_cat '" + dir_ + "/module.bin' -binary -offset 0x40000 -o '" + module_hex + "' -intel"), 0);
    const std::string generated_hex = dir_ + "/generated.hex";
    ASSERT_EQ(run("srec_cat -generate 0x60000 0x60100 -constant 0xA5 -o '" + generated_hex + "' -intel"), 0);

    std::vector<kv_task> tasks(3);
    tasks[0].kind = KV_TASK_DIRECT_ENTRY;
    tasks[0].address = 0x7D000;
    tasks[0].length = static_cast<int32_t>(direct.size());
    tasks[0].data = direct.data();
    tasks[1].kind = KV_TASK_BINARY_FILE;
    tasks[1].address = 0x50000;
    std::snprintf(tasks[1].name, sizeof tasks[1].name, "%s/task.bin", dir_.c_str());
    tasks[2].kind = KV_TASK_HEX_GENERATOR;
    std::snprintf(tasks[2].name, sizeof tasks[2].name, "cat '%s'", generated_hex.c_str());

    Lpcsim sim({"--flash", flash_file_});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(connect(driver)->status, 1);

    // The module's temporary files go to a folder of this test's own.
    const std::string tmp = dir_ + "/tmp";
    fs::create_directories(tmp);
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp != nullptr ? old_tmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string parameters = "copy=" + module_hex;
    kv_result* r = driver.fn<Program3Fn>("_kv_program3")(nullptr, 0, 0, 0, 0, static_cast<int32_t>(tasks.size()),
                                                         tasks.data(), KV_TEST_CHILD_PATH, parameters.c_str(), 10, 0, 0,
                                                         nullptr, 0);
    const int status = r->status;
    const std::string text = r->text;
    if (old_tmp != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_EQ(status, 1) << text;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the module's temporary files are gone";
    sim.stop();

    std::vector<std::uint8_t> expected(kFlashSize, 0xFF);
    std::copy(module_bytes.begin(), module_bytes.end(), expected.begin() + 0x40000);
    std::copy(binary.begin(), binary.end(), expected.begin() + 0x50000);
    std::fill(expected.begin() + 0x60000, expected.begin() + 0x60100, 0xA5);
    std::copy(direct.begin(), direct.end(), expected.begin() + 0x7D000);
    EXPECT_TRUE(read_binary(flash_file_) == expected);
}

}  // namespace
