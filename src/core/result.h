// The result record every export returns, the error table and set_result.
#pragma once

#include <cstdint>

#include "kestrovan/kv_driver.h"

namespace kv {

// Status codes of the error table, and the informative ones.
enum Status : std::int32_t {
    kSuccess = 1,
    kBlank = 2,
    kNotBlank = 3,
    kErrComm = -2,
    kErrBaud = -3,
    kErrInvalid = -5,
    kErrOperation = -18,
    kErrDevice = -6,
    kErrGeneral = -1,
    kErrUnsupported = -16,
    kErrNoConnection = -7,
    kErrHexOpen = -15,
    kErrHexChecksum = -11,
    kErrHexProgram = -10,
    kErrMemory = -19,
    kErrFill = -14,
    kErrAdjuster = -12,
    kErrCancelled = -20,
    kErrVerify = -17,
    kErrCreateFile = -9,
    kErrJit = -23,
    // Internal only: the bootloader refused a read under code read protection.
    kErrReadProtected = -21,
};

// The one result record of the library.
kv_result* result();

// Composes the record for a failure: the table's message, then a blank and the
// detail when one is given. A code not in the table sets status 0 and leaves
// the text as it was. The text is cut to fit its field and stays terminated.
kv_result* set_result(std::int32_t code, const char* detail = nullptr);

// set_result with a printf-formatted detail.
kv_result* set_result_format(std::int32_t code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Sets status 1 and leaves text and values as they are.
kv_result* set_success();

// Copies text into the record's text field, cut to fit.
void set_text(const char* text);

// Sets n value bytes from offset 0 to zero.
void clear_values(int n);

}  // namespace kv
