// A production cycle as a host runs it: the built library loaded with dlopen,
// an lpcsim process on loopback whose flash lives in a file, and srecord's
// tools as the judge of the images.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x7E000;  // the LPC2378
constexpr std::uint32_t kRamData = 0x40002000;
constexpr std::uint32_t kFlipped = 0x12345;

int run(const std::string& command) { return std::system(command.c_str()); }

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvit::scratch_dir("cycle");
        flash_ = dir_ + "/flash.bin";
        image_ = dir_ + "/image.hex";
        ASSERT_TRUE(driver_.loaded());
        // The image: flash from 0x2000 to its end, the first 256 bytes of
        // sector 5 left blank, and 64 bytes of RAM data.
        ASSERT_EQ(run("srec_cat -generate 0x2000 0x5000 -repeat-data 0x12 0x34 0x56 0x78 0x9A 0xBC 0xDE"
                      " -generate 0x5100 0x7E000 -repeat-data 0x0F 0xE1 0xD2 0xC3 0xB4"
                      " -generate 0x40002000 0x40002040 -repeat-data 0xA5 0x5A 0x01"
                      " -o '" + image_ + "' -intel"),
                  0);
    }

    void start() {
        sim_ = std::make_unique<kvit::Lpcsim>(std::vector<std::string>{"--flash", flash_});
        ASSERT_TRUE(sim_->ready()) << sim_->output();
        // A fresh lpcsim waits for the handshake: a host connects again.
        const kv_result* r = connect();
        ASSERT_EQ(r->status, 1) << r->text;
    }
    // The target is entered on the loopback interface with the loopback
    // device's own hardware address. Linux keeps a single neighbour entry for
    // every address on loopback and builds each frame's header from it; any
    // other address would make loopback drop every packet, for every program
    // on the machine, until that entry is deleted.
    kv_result* connect() const {
        kv_connect_options o{};
        o.interface_index = 1;
        o.device_id = 7003;
        o.target_address = kvit::kSimIp;
        o.send_delay_ms = 0;
        return fn<kv_result*(const void*, int32_t)>("_kv_connect")(&o, KV_CONNECT_OPTIONS_SIZE);
    }
    void stop() { sim_.reset(); }

    template <class F>
    F* fn(const char* name) const {
        F* f = driver_.fn<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    kvit::Driver driver_;
    std::unique_ptr<kvit::Lpcsim> sim_;
    std::string dir_, flash_, image_;
};

TEST_F(Cycle, EraseBlankCheckProgramVerifyReadBack) {
    auto erase = fn<decltype(_kv_erase)>("_kv_erase");
    auto blank_check = fn<decltype(_kv_blank_check)>("_kv_blank_check");
    auto program = fn<decltype(_kv_program)>("_kv_program");
    auto verify = fn<decltype(_kv_verify)>("_kv_verify");
    auto read_data = fn<decltype(_kv_read_data)>("_kv_read_data");
    auto read_to_buffer = fn<decltype(_kv_read_data_to_buffer)>("_kv_read_data_to_buffer");
    ASSERT_TRUE(erase && blank_check && program && verify && read_data && read_to_buffer);

    // The board arrives with the user's vectors at the bottom of flash; the
    // boot block's own vectors are what 0 to 63 show unless the driver
    // switches the mapping for the read.
    std::vector<std::uint8_t> vectors(64);
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] = static_cast<std::uint8_t>(0x18 + i * 3);
    put_file_bytes(flash_, vectors);
    start();
    std::vector<std::uint8_t> buffer(64);
    ASSERT_EQ(read_to_buffer(0, 63, buffer.data(), nullptr, 0)->status, 1);
    EXPECT_EQ(buffer, vectors);

    ASSERT_EQ(erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr)->status, 1);
    EXPECT_EQ(file_bytes(flash_), std::vector<std::uint8_t>(kFlashSize, 0xFF));
    EXPECT_EQ(blank_check(0x2000, 0x2FFF)->status, 2);

    kv_result* r = program(image_.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    r = verify(image_.c_str(), 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;

    std::vector<std::uint8_t> ram(64);
    ASSERT_EQ(read_to_buffer(kRamData, kRamData + 63, ram.data(), nullptr, 0)->status, 1);
    const std::uint8_t ram_pattern[3] = {0xA5, 0x5A, 0x01};
    for (std::size_t i = 0; i < ram.size(); ++i) EXPECT_EQ(ram[i], ram_pattern[i % 3]) << i;

    r = blank_check(0x5000, 0x5FFF);
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ((std::vector<int>{r->values[0], r->values[1], r->values[2]}), (std::vector<int>{0x00, 0x01, 0x00}));

    // One byte of flash changes behind the driver's back.
    stop();
    std::vector<std::uint8_t> flash = file_bytes(flash_);
    ASSERT_EQ(flash.size(), kFlashSize);
    const std::uint8_t original = flash[kFlipped];
    flash[kFlipped] ^= 0x40;
    put_file_bytes(flash_, flash);
    start();
    r = verify(image_.c_str(), 0, nullptr, 0);
    EXPECT_EQ(r->status, -17);
    EXPECT_STREQ(r->text,
                 "Error verifying. There is a difference in the Hex file value and the stored value. (address 0x00012345)");

    stop();
    flash[kFlipped] = original;
    put_file_bytes(flash_, flash);
    start();
    const std::string back = dir_ + "/readback.hex";
    r = read_data(0, kFlashSize - 1, back.c_str(), nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    EXPECT_EQ(run("srec_cmp '" + image_ + "' -intel -crop 0 0x7E000 '" + back + "' -intel -crop 0x2000 0x7E000 -exclude 0x5000 0x5100"), 0);
    // The first 8 KB read back as erased, and the gap of sector 5 as well.
    EXPECT_EQ(run("srec_cmp '" + back + "' -intel -crop 0 0x2000 -generate 0 0x2000 -constant 0xFF"), 0);
    EXPECT_EQ(run("srec_cmp '" + back + "' -intel -crop 0x5000 0x5100 -generate 0x5000 0x5100 -constant 0xFF"), 0);
}

}  // namespace
