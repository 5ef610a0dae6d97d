// Operations that this device family lacks: each gives a fixed answer.
#include "core/result.h"
#include "kestrovan/kv_driver.h"

using namespace kv;

namespace {

kv_result* answer_values(int zero_bytes) {
    clear_values(zero_bytes);
    return set_success();
}

kv_result* answer_not_supported() {
    set_text("Not supported");
    result()->status = kErrUnsupported;
    return result();
}

kv_result* answer_status_only(std::int32_t status) {
    result()->status = status;
    return result();
}

}  // namespace

#define KV_FIXED(name, expression) \
    KV_API kv_result* KV_CALL name(void) { return expression; }

extern "C" {

KV_FIXED(_kv_cancelautobaud, set_success())
KV_FIXED(_kv_clear_configuration_protection, set_success())
KV_FIXED(_kv_enable_softice, set_success())
KV_FIXED(_kv_erase_addl_security_bits, set_success())
KV_FIXED(_kv_erase_boot_vector_status_byte, set_success())
KV_FIXED(_kv_erase_eeprom_pages, set_success())
KV_FIXED(_kv_program_addl_security_bits, set_success())
KV_FIXED(_kv_program_boot_vector, set_success())
KV_FIXED(_kv_program_clocks_bit, set_success())
KV_FIXED(_kv_program_configuration, set_success())
KV_FIXED(_kv_program_eeprom, set_success())
KV_FIXED(_kv_program_eeprom_security_bits, set_success())
KV_FIXED(_kv_program_i2c_address, set_success())
KV_FIXED(_kv_program_security_bits, set_success())
KV_FIXED(_kv_program_status_byte, set_success())
KV_FIXED(_kv_raw_cancelreceive, set_success())
KV_FIXED(_kv_raw_disconnect, set_success())
KV_FIXED(_kv_read_eeprom_crc, set_success())
KV_FIXED(_kv_read_eeprom_security_bits, set_success())
KV_FIXED(_kv_reset_password, set_success())
KV_FIXED(_kv_set_password, set_success())
KV_FIXED(_kv_verify_password, set_success())

KV_FIXED(_kv_read_clocks_bit, answer_values(1))
KV_FIXED(_kv_read_boot_vector_status_byte, answer_values(2))
KV_FIXED(_kv_read_addl_security_bits, answer_values(3))
KV_FIXED(_kv_read_configuration, answer_values(4))
KV_FIXED(_kv_read_crc, answer_values(4))

KV_FIXED(_kv_raw_connect, set_result(kErrUnsupported))
KV_FIXED(_kv_raw_receive, set_result(kErrUnsupported))
KV_FIXED(_kv_raw_transmit, set_result(kErrUnsupported))
KV_FIXED(_kv_read_misr, set_result(kErrUnsupported))
KV_FIXED(_kv_start_bootloader, set_result(kErrUnsupported))
KV_FIXED(_kv_serial_number, set_result(kErrUnsupported))

KV_FIXED(_kv_erase_pages, answer_not_supported())
KV_FIXED(_kv_program_eeprom_from_buffer, answer_not_supported())
KV_FIXED(_kv_program_faim_from_buffer, answer_not_supported())
KV_FIXED(_kv_read_eeprom_to_buffer, answer_not_supported())
KV_FIXED(_kv_read_faim_to_buffer, answer_not_supported())

KV_FIXED(_kv_activate_flash_bank, answer_status_only(kErrUnsupported))

}  // extern "C"
