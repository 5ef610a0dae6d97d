// Link recovery over real UDP: a host that loads the library with
// KV_LINK_RETRIES set erases, programs and verifies through a target that
// loses, duplicates and delays datagrams, and the flash ends as the image.
#include <cstdlib>
#include <random>

#include "harness.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378

using EraseFn = kv_result*(int32_t, int32_t*, uint32_t, kv_progress_fn, intptr_t, const char*);
using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using VerifyFn = kv_result*(const char*, uint32_t, kv_progress_fn, intptr_t);
using DebugFn = kv_result*(int32_t, const char*);

std::string hex_line(std::uint32_t type, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    char text[80];
    unsigned sum = static_cast<unsigned>(bytes.size()) + ((address >> 8) & 0xFF) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(bytes.size()), address & 0xFFFFu, type);
    std::string line = text;
    for (std::uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
    return line + text;
}

// Sets an environment variable for the life of the object (the driver reads
// it when it is loaded).
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

TEST(RecoveryOverUdp, ProgramsThroughLossDuplicatesAndDelays) {
    const std::string dir = kvit::scratch_dir("recovery");
    std::mt19937 g(15);
    std::vector<std::uint8_t> image(3 * 1024);
    for (auto& b : image) b = static_cast<std::uint8_t>(g());
    constexpr std::uint32_t kAt = 0x10000;
    std::string hex = hex_line(4, 0, {0x00, 0x01});
    for (std::size_t at = 0; at < image.size(); at += 16) {
        hex += hex_line(0, static_cast<std::uint32_t>(at), {image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 16});
    }
    hex += ":00000001FF\n";
    const std::string hex_path = dir + "/image.hex";
    std::ofstream(hex_path) << hex;
    const std::string flash = dir + "/flash.bin";
    {
        std::vector<std::uint8_t> noise(kFlashSize, 0xFF);
        for (std::uint32_t a = 0x2000; a < kFlashSize; ++a) noise[a] = static_cast<std::uint8_t>(g());
        std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char*>(noise.data()), kFlashSize);
    }

    Lpcsim target({"--seed", "2", "--drop", "0.01", "--duplicate", "0.01", "--delay", "0:20", "--flash", flash});
    ASSERT_TRUE(target.ready());
    ScopedEnv retries("KV_LINK_RETRIES", "5");
    Driver d;
    const std::string log = dir + "/driver.log";
    d.fn<DebugFn>("_kv_select_debug_mode")(1, log.c_str());
    // A send delay of 1 ms: a duplicate then lands before the next command
    // leaves (at no delay it may not, and no host can tell it from that
    // command's answer).
    ASSERT_EQ(d.connect(kvit::kSimIp, 7003, 1)->status, 1);
    kv_result* r = d.fn<EraseFn>("_kv_erase")(KV_ERASE_HEX_FILE, nullptr, 0, nullptr, 0, hex_path.c_str());
    ASSERT_EQ(r->status, 1) << r->text;
    r = d.fn<ProgramFn>("_kv_program")(hex_path.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    r = d.fn<VerifyFn>("_kv_verify")(hex_path.c_str(), 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    target.stop();
    std::ifstream in(flash, std::ios::binary);
    const std::vector<std::uint8_t> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(now.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), now.begin() + kAt));
    // The run met the faults it was meant to: the target's summary counts them.
    EXPECT_EQ(target.output().find("faults injected 0;"), std::string::npos) << target.output();
}

}  // namespace
