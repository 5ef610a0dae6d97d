// Queries, memory and go through the built library against lpcsim processes.
#include <random>

#include "harness.h"
#include "log/substitution.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

using Result0 = kv_result*();
using ReadToBuffer = kv_result*(uint32_t, uint32_t, uint8_t*, kv_progress_fn, intptr_t);
using Program = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                           uint32_t, uint32_t, kv_progress_fn, intptr_t);

TEST(Queries, SignatureVersionAndProtection) {
    Lpcsim sim({"--part-id", "385941301", "--boot-version", "12.2", "--crp", "1"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(driver.connect()->status, 1);
    kv_result* r = driver.fn<Result0>("_kv_read_signature")();
    EXPECT_EQ(r->status, 1);
    EXPECT_STREQ(r->text, "385941301");
    r = driver.fn<Result0>("_kv_bootloader_version")();
    EXPECT_EQ(r->status, 1);
    EXPECT_STREQ(r->text, "12.2");
    r = driver.fn<Result0>("_kv_read_security_bits")();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->values[0], 1);
}

TEST(Memory, RamWrittenAndReadBack) {
    Lpcsim sim;
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(driver.connect()->status, 1);
    // 40 bytes of RAM data at 0x40002000, written as a hex file and read back.
    const std::string dir = kvit::scratch_dir("ram");
    const std::string hex = dir + "/ram.hex";
    {
        std::ofstream out(hex);
        out << ":020000044000BA\n"
               ":1020000000112233445566778899AABBCCDDEEFF78\n"
               ":10201000102132435465768798A9BACBDCEDFE0F78\n"
               ":08202000DEADBEEF0102030480\n"
               ":00000001FF\n";
    }
    kv_result* r = driver.fn<Program>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    std::uint8_t back[40] = {};
    r = driver.fn<ReadToBuffer>("_kv_read_data_to_buffer")(0x40002000u, 0x40002027u, back, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    const std::uint8_t expected[40] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                       0xEE, 0xFF, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB,
                                       0xDC, 0xED, 0xFE, 0x0F, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 40), std::vector<std::uint8_t>(expected, expected + 40));
}

TEST(Memory, FirstSixtyFourBytesAreTheUsersVectors) {
    const std::string dir = kvit::scratch_dir("vectors");
    const std::string flash = dir + "/flash.bin";
    std::vector<std::uint8_t> image(0x7E000, 0xFF);
    std::mt19937 g(3);
    for (int i = 0; i < 64; ++i) image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(g());
    {
        std::ofstream out(flash, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    Lpcsim sim({"--flash", flash});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(driver.connect()->status, 1);
    std::uint8_t back[64] = {};
    kv_result* r = driver.fn<ReadToBuffer>("_kv_read_data_to_buffer")(0, 63, back, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 64), std::vector<std::uint8_t>(image.begin(), image.begin() + 64));
}

TEST(Go, ResetWithAPause) {
    Lpcsim sim({"--reset-after", "300"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(driver.connect()->status, 1);
    const auto start = std::chrono::steady_clock::now();
    kv_result* r = driver.fn<kv_result*(uint32_t, uint32_t, uint32_t, uint32_t)>("_kv_reset2")(0, 0x2000, 400u << 16, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r->status, 1) << r->text;
    // The pause and the go command's 100 ms at least; how long beyond that
    // depends on the machine's load (the unit tests measure it exactly, in
    // virtual time).
    EXPECT_GE(took, std::chrono::milliseconds(400 + 100));
    // The target came back to its bootloader, unsynchronised: a new connect finds it.
    ASSERT_EQ(driver.connect()->status, 1);
    EXPECT_EQ(driver.fn<Result0>("_kv_read_signature")()->status, 1);
}

TEST(Unload, DeletesTheNeighbourEntry) {
    const std::string dir = kvit::scratch_dir("unload");
    const std::string log = dir + "/driver.log";
    Lpcsim sim;
    ASSERT_TRUE(sim.ready()) << sim.output();
    {
        Driver driver;
        driver.fn<kv_result*(int32_t, const char*)>("_kv_select_debug_mode")(1, log.c_str());
        ASSERT_EQ(driver.connect()->status, 1);
    }  // dlclose unloads the library
    std::string decoded;
    {
        std::ifstream in(log, std::ios::binary);
        for (char c; in.get(c);) {
            const auto b = static_cast<unsigned char>(c);
            decoded += b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
        }
    }
    // On the loopback the commands are named but not run.
    const std::string address = kvtools::format_ipv4(kvit::kSimIp);
    EXPECT_NE(decoded.find("debug> Not running command 'ip -4 neigh replace " + address + " lladdr 00:00:00:00:00:00 dev "
                           "lo nud permanent': the interface is a loopback"),
              std::string::npos)
        << decoded;
    EXPECT_NE(decoded.find("debug> Not running command 'ip -4 neigh del " + address + " dev lo'"), std::string::npos)
        << decoded;
}

}  // namespace
