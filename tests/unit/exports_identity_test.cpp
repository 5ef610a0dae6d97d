#include <cstring>

#include "devices/devices.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

TEST_F(DriverTest, VersionReplacesFailureText) {
    kv::set_result(-2, "(transmit/receive)");
    kv_result* r = _kv_version();
    EXPECT_EQ(r->status, 1);
    EXPECT_STREQ(r->text, "2.25.5754");
}

TEST_F(DriverTest, LongVersionNamesDriverVersionAndDate) {
    const std::string t = _kv_longversion()->text;
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(t.rfind("KestrovanARMEthernet v2.25.5754 (20-Oct-2017) ", 0), 0u) << t;
}

TEST_F(DriverTest, SelectDeviceKeepsTextAndRejectsUnknownIds) {
    std::strcpy(kv::result()->text, "earlier");
    EXPECT_EQ(_kv_select_device(7003, 0)->status, 1);
    EXPECT_EQ(text(), "earlier");
    EXPECT_STREQ(kv::selected_device().name, "LPC2378");

    EXPECT_EQ(_kv_select_device(1, 0)->status, -5);
    EXPECT_EQ(text(), "Invalid value or command sent. Please try the operation again.");
    EXPECT_STREQ(kv::selected_device().name, "LPC2378");
}

TEST_F(DriverTest, DebugModeStoresPathAndKeepsItForNull) {
    std::strcpy(kv::result()->text, "earlier");
    _kv_select_debug_mode(1, "first.log");
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(text(), "");
    _kv_select_debug_mode(2, nullptr);
    EXPECT_EQ(kv::state().debug_mode, 2);
    EXPECT_STREQ(kv::state().log_path, "first.log");
}

TEST_F(DriverTest, LogPathFillsTheFieldAndALongerOneIsNotCut) {
    const std::string longest(259, 'p');
    _kv_select_debug_mode(1, longest.c_str());
    EXPECT_EQ(kv::state().log_path, longest);
    EXPECT_EQ(text(), "");
    // One more character would be cut to another file's name: none is kept
    // (the log tests show that nothing is written anywhere).
    _kv_select_debug_mode(1, (longest + "p").c_str());
    EXPECT_EQ(status(), 1);
    EXPECT_STREQ(kv::state().log_path, "");
    EXPECT_EQ(text(), "Debug log not written: the log file path is longer than 259 characters");
}

// Every fixed answer: its status, whether it writes the text, which value bytes it clears.
struct FixedCase {
    const char* name;
    kv_result* (*call)();
    int status;
    const char* text;  // nullptr: text untouched
    int zeroed_values;
};

void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedAnswerTest : public DriverTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedAnswerTest, GivesItsAnswer) {
    const FixedCase& c = GetParam();
    std::strcpy(kv::result()->text, "earlier");
    std::memset(kv::result()->values, 0x5A, sizeof kv::result()->values);
    kv_result* r = c.call();
    EXPECT_EQ(r, kv::result());
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_STREQ(r->text, c.text ? c.text : "earlier") << c.name;
    for (int i = 0; i < KV_RESULT_VALUE_BYTES; ++i) {
        EXPECT_EQ(r->values[i], i < c.zeroed_values ? 0 : 0x5A) << c.name << " value byte " << i;
    }
}

#define OK1(f) FixedCase{#f, f, 1, nullptr, 0}
#define VAL(f, n) FixedCase{#f, f, 1, nullptr, n}
#define NSUP(f) FixedCase{#f, f, -16, "Device does not support operation.", 0}
#define NOTS(f) FixedCase{#f, f, -16, "Not supported", 0}

INSTANTIATE_TEST_SUITE_P(
    Table, FixedAnswerTest,
    ::testing::Values(
        OK1(_kv_cancelautobaud), OK1(_kv_clear_configuration_protection), OK1(_kv_enable_softice),
        OK1(_kv_erase_addl_security_bits), OK1(_kv_erase_boot_vector_status_byte),
        OK1(_kv_erase_eeprom_pages), OK1(_kv_program_addl_security_bits), OK1(_kv_program_boot_vector),
        OK1(_kv_program_clocks_bit), OK1(_kv_program_configuration), OK1(_kv_program_eeprom),
        OK1(_kv_program_eeprom_security_bits), OK1(_kv_program_i2c_address),
        OK1(_kv_program_security_bits), OK1(_kv_program_status_byte), OK1(_kv_raw_cancelreceive),
        OK1(_kv_raw_disconnect), OK1(_kv_read_eeprom_crc), OK1(_kv_read_eeprom_security_bits),
        OK1(_kv_reset_password), OK1(_kv_set_password), OK1(_kv_verify_password),
        VAL(_kv_read_clocks_bit, 1), VAL(_kv_read_boot_vector_status_byte, 2),
        VAL(_kv_read_addl_security_bits, 3), VAL(_kv_read_configuration, 4), VAL(_kv_read_crc, 4),
        NSUP(_kv_raw_connect), NSUP(_kv_raw_receive), NSUP(_kv_raw_transmit), NSUP(_kv_read_misr),
        NSUP(_kv_start_bootloader), NSUP(_kv_serial_number),
        NOTS(_kv_erase_pages), NOTS(_kv_program_eeprom_from_buffer), NOTS(_kv_program_faim_from_buffer),
        NOTS(_kv_read_eeprom_to_buffer), NOTS(_kv_read_faim_to_buffer),
        FixedCase{"_kv_activate_flash_bank", _kv_activate_flash_bank, -16, nullptr, 0}),
    [](const ::testing::TestParamInfo<FixedCase>& p) { return std::string(p.param.name + 4); });

}  // namespace
