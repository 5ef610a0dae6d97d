// Automatic pacing over real UDP: a target whose receive side keeps only a few
// datagrams waiting loses a write block sent without pauses. Without link
// recovery a send delay of 0 fails the program; with KV_LINK_RETRIES and
// KV_SEND_DELAY=auto the driver finds a pace the target can take, and the
// flash ends as the image.
#include <cstdlib>
#include <optional>

#include "harness.h"
#include "log/substitution.h"

namespace {

using kvit::Driver;
using kvit::hex_of;
using kvit::Lpcsim;
using kvit::random_bytes;
using kvit::read_binary;

using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using VerifyFn = kv_result*(const char*, uint32_t, kv_progress_fn, intptr_t);
using DebugFn = kv_result*(int32_t, const char*);

constexpr std::uint32_t kAt = 0x10000;
constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378

// Sets or clears an environment variable for the life of the object (the
// driver reads its settings when it is loaded) and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string decoded(const std::string& path) {
    std::string text;
    for (std::uint8_t b : read_binary(path)) {
        text += b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
    }
    return text;
}

class PacingOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        image_ = random_bytes(8 * 1024, 19);
        hex_ = dir_ + "/image.hex";
        std::ofstream(hex_) << hex_of(kAt, image_);
    }
    // A target that handles one datagram every 300 us and keeps at most four
    // waiting: fourteen datagrams of a write block sent at once overflow it.
    std::vector<std::string> small_receive_side() const {
        return {"--rx-queue", "4", "--line-time", "300", "--flash", dir_ + "/flash.bin"};
    }
    kv_result* program(const Driver& d) const {
        return d.fn<ProgramFn>("_kv_program")(hex_.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
    }

    std::string dir_;
    std::vector<std::uint8_t> image_;
    std::string hex_;
};

TEST_F(PacingOverUdp, NoPauseWithoutRecoveryLosesTheProgram) {
    ScopedEnv retries("KV_LINK_RETRIES", nullptr);
    ScopedEnv delay("KV_SEND_DELAY", nullptr);
    Lpcsim target(small_receive_side());
    ASSERT_TRUE(target.ready());
    Driver d;
    ASSERT_EQ(d.connect(kvit::kSimIp, 7003, 0)->status, 1);
    EXPECT_NE(program(d)->status, 1);
    target.stop();
    EXPECT_EQ(target.output().find("receive queue: lost 0;"), std::string::npos) << target.output();
}

TEST_F(PacingOverUdp, AutoFindsAPaceTheTargetCanTake) {
    ScopedEnv retries("KV_LINK_RETRIES", "5");
    ScopedEnv delay("KV_SEND_DELAY", "auto");
    Lpcsim target(small_receive_side());
    ASSERT_TRUE(target.ready());
    Driver d;
    const std::string log = dir_ + "/driver.log";
    d.fn<DebugFn>("_kv_select_debug_mode")(1, log.c_str());
    ASSERT_EQ(d.connect(kvit::kSimIp, 7003, 50)->status, 1);  // 50 ms: the ceiling
    kv_result* r = program(d);
    ASSERT_EQ(r->status, 1) << r->text;
    r = d.fn<VerifyFn>("_kv_verify")(hex_.c_str(), 0, nullptr, 0);
    ASSERT_EQ(r->status, 1) << r->text;
    target.stop();

    const std::vector<std::uint8_t> flash = read_binary(dir_ + "/flash.bin");
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin() + kAt));
    // It met the overflow it was meant to, and slowed down for it.
    EXPECT_EQ(target.output().find("receive queue: lost 0;"), std::string::npos) << target.output();
    const std::string text = decoded(log);
    EXPECT_NE(text.find("debug> Send delay = auto\n"), std::string::npos);
    // A pause of its own, whichever step of the ladder it took first.
    const std::size_t pace = text.find("debug> Pace: send delay ");
    ASSERT_NE(pace, std::string::npos);
    EXPECT_NE(text.compare(pace, 29, "debug> Pace: send delay 0 ms\n"), 0);
}

}  // namespace
