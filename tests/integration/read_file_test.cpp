// A read into an Intel HEX file by the built library over real UDP, read back
// by srec_cat, an independent reader: whole records, the last one short, and a
// single byte.
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x7E000;  // the LPC2378
constexpr std::uint32_t kStart = 0x3000;

TEST(ReadToFile, EveryLengthIsWholeInTheFileAsSrecCatReadsIt) {
    kvit::Driver driver;
    ASSERT_TRUE(driver.loaded());
    const std::string dir = kvit::scratch_dir("read_file");
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    const auto data = kvit::random_bytes(0x200, 17);
    std::copy(data.begin(), data.end(), flash.begin() + kStart);
    kvit::write_binary(dir + "/flash.bin", flash);
    kvit::Lpcsim sim({"--flash", dir + "/flash.bin"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    ASSERT_EQ(driver.connect()->status, 1);
    auto read = driver.fn<decltype(_kv_read_data)>("_kv_read_data");

    // Records are 64 bytes: one short of a record, a short last one after
    // whole ones, exactly whole ones, and one byte.
    for (const std::uint32_t length : {63u, 0x25u + 128u, 256u, 1u}) {
        SCOPED_TRACE(length);
        const std::string out = dir + "/dump.hex";
        const std::string raw = dir + "/dump.bin";
        const kv_result* r = read(kStart, kStart + length - 1, out.c_str(), nullptr, 0);
        ASSERT_EQ(r->status, 1) << r->text;
        const std::string command = "srec_cat '" + out + "' -intel -offset -" + std::to_string(kStart) + " -o '" +
                                    raw + "' -binary";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(kvit::read_binary(raw), std::vector<std::uint8_t>(data.begin(), data.begin() + length));
    }
}

}  // namespace
