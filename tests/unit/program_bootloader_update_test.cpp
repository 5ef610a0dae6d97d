// The bootloader update: refused by every device of the table, and for a
// device record that permits it, the load, the oscillator word and the start.
#include "devices/devices.h"
#include "program_support.h"

namespace {

using kvtest::HexText;
using kvtest::kRam;
using kvtest::pattern;

TEST(BootloaderUpdateTable, EveryDeviceOfTheTableRefusesConnectedOrNot) {
    kv::reset_state();
    kv::fake::reset();
    for (int connected = 0; connected < 2; ++connected) {
        if (connected == 1) {
            kv::fake::add_target(kvtest::kTargetIp);
            ASSERT_EQ(kvtest::connect()->status, 1);
            kv::fake::clear_sent();
        }
        for (int i = 0; i < kv::device_table_size(); ++i) {
            SCOPED_TRACE(kv::device_table()[i].name);
            kv::select_position(i);
            EXPECT_EQ(_kv_update_bootloader("whatever.hex", nullptr, 0)->status, -16);
            EXPECT_STREQ(kv::result()->text, "Device does not support operation.");
        }
    }
    EXPECT_TRUE(kv::fake::sent().empty());
    kv::reset_state();
    kv::fake::reset();
}

class BootloaderUpdate : public kvtest::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        record_ = kv::device_table()[kv::find_device(7003)];
        record_.can_update_bootloader = 1;
        kv::override_selected_device(&record_);
    }
    kv::DeviceRecord record_{};
};

TEST_F(BootloaderUpdate, LoadsTheImagePatchesTheOscillatorWordAndStarts) {
    const auto program_bytes = pattern(96, 31);
    const auto flash_bytes = pattern(16, 32);
    HexText hex;
    hex.data(kRam + 0x200, program_bytes).data(0x6000, flash_bytes);
    kvtest::Progress progress;
    kv::set_result(-7);
    const std::uint64_t start = kv::fake::clock_ms();
    ASSERT_EQ(_kv_update_bootloader(hex_file(hex).c_str(), &kvtest::Progress::record, progress.user())->status, 1)
        << text();
    EXPECT_GE(kv::fake::clock_ms() - start, 2000u);
    EXPECT_EQ(text(), "There is no connection to the device.") << "the text is left as it was";

    EXPECT_EQ(progress.values(), (std::vector<std::intptr_t>{0x6000, kRam + 0x200, kRam + 0x240}));
    EXPECT_EQ(flash(0x6000, 16), flash_bytes);
    EXPECT_EQ(ram(kRam + 0x200, 96), program_bytes);
    const auto all = commands();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(all.end() - 3, all.end())),
              (std::vector<std::string>{"W 1073745920 4", "O 40523", "G 1073742340 A"}));
    EXPECT_EQ(ram(kRam + 0x1000, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(BootloaderUpdate, OscillatorWordIsTheFrequencyInThousandthsLeastSignificantByteFirst) {
    // 12000000000.9765625 thousandths, truncated: 12000000000, whose low 32 bits
    // are 0xCB417800.
    kv::state().oscillator_hz = 12000000.0009765625;
    HexText hex;
    hex.data(kRam + 0x200, pattern(8, 1));
    ASSERT_EQ(_kv_update_bootloader(hex_file(hex).c_str(), nullptr, 0)->status, 1) << text();
    EXPECT_EQ(ram(kRam + 0x1000, 4), (std::vector<std::uint8_t>{0x00, 0x78, 0x41, 0xCB}));
}

TEST_F(BootloaderUpdate, Failures) {
    HexText empty;  // loads nothing, so the oscillator word is the first write
    const std::string file = hex_file(empty);

    EXPECT_EQ(_kv_update_bootloader(path("absent.hex").c_str(), nullptr, 0)->status, -15);
    EXPECT_EQ(text(), "Unable to open Hex file. Reselect the Hex file.");
    EXPECT_TRUE(kv::fake::sent().empty());

    struct Case {
        const char* name;
        std::string failing_prefix;
        lpcsim::Faults::Refusal refusal;
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"patch unsendable", "W ", {}, -2, "Unable to communicate. (transmit/receive)"},
        {"patch refused", "", {"W", 14, 1}, -18, "Operation Failed. (patching bootloader with oscillator freq)"},
        {"unlock refused", "", {"O", 16, 1}, -18, "Operation Failed. (executing bootloader update)"},
        {"go unsendable", "G ", {}, -2, "Unable to communicate. (transmit/receive)"},
    };
    kvtest::expect_failures(
        cases,
        [&](const Case& c) {
            kv::fake::switches().failing_prefix = c.failing_prefix;
            target_->faults().refuse.clear();
            if (!c.refusal.command.empty()) target_->faults().refuse.push_back(c.refusal);
        },
        [&](const Case&) { return _kv_update_bootloader(file.c_str(), nullptr, 0); });
    EXPECT_TRUE(commands('G').empty());
}

TEST_F(BootloaderUpdate, FailedLoadIsReturnedUnchangedAndNothingStarts) {
    HexText hex;
    hex.data(0x6000, pattern(16, 1));
    target_->faults().refuse.push_back({"C", 9, -1});
    EXPECT_EQ(_kv_update_bootloader(hex_file(hex).c_str(), nullptr, 0)->status, -18);
    EXPECT_EQ(text(), "Operation Failed. (programming - failed to send data to the device)");
    EXPECT_TRUE(commands('G').empty());
}

}  // namespace
