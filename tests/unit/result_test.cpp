#include <cstring>

#include "test_support.h"

namespace {

using kvtest::DriverTest;

struct ResultCase {
    int code;
    const char* detail;
    int status;
    const char* text;
};

// Test names carry the case, not the bytes of the struct.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << "code " << c.code; }

class SetResultTest : public DriverTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SetResultTest, ComposesMessageAndDetail) {
    std::strcpy(kv::result()->text, "previous text");
    const ResultCase& c = GetParam();
    kv::set_result(c.code, c.detail);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    ErrorTable, SetResultTest,
    ::testing::Values(
        ResultCase{-7, nullptr, -7, "There is no connection to the device."},
        ResultCase{-15, "Reselect the Hex file.", -15, "Unable to open Hex file. Reselect the Hex file."},
        ResultCase{-2, "(transmit/receive)", -2, "Unable to communicate. (transmit/receive)"},
        ResultCase{-3, nullptr, -3, "Unable to connect at the specified baud rate. Try reducing the baud rate."},
        ResultCase{-5, nullptr, -5, "Invalid value or command sent. Please try the operation again."},
        ResultCase{-18, "(erasing device)", -18, "Operation Failed. (erasing device)"},
        ResultCase{-6, nullptr, -6, "Unrecognized device."},
        ResultCase{-1, nullptr, -1, "An error occurred."},
        ResultCase{-16, nullptr, -16, "Device does not support operation."},
        ResultCase{-11, nullptr, -11, "Checksum error in Hex file."},
        ResultCase{-10, nullptr, -10, "Error programing the Hex file."},
        ResultCase{-19, "size : 516096 bytes", -19, "Failed to allocate memory. size : 516096 bytes"},
        ResultCase{-14, nullptr, -14, "Error filling memory."},
        ResultCase{-12, nullptr, -12, "Error programming checksum adjuster byte."},
        ResultCase{-20, nullptr, -20, "The operation was cancelled."},
        ResultCase{-17, "(address 0x00002000)", -17,
                   "Error verifying. There is a difference in the Hex file value and the stored value. "
                   "(address 0x00002000)"},
        ResultCase{-9, "out.hex", -9, "Error creating file. out.hex"},
        ResultCase{-23, "Failed to start JIT Module", -23, "Just In Time error. Failed to start JIT Module"},
        // Codes the table lacks: status 0, the text stays.
        ResultCase{-4, nullptr, 0, "previous text"},
        ResultCase{-21, "(detail)", 0, "previous text"},
        ResultCase{0, nullptr, 0, "previous text"},
        ResultCase{1, nullptr, 0, "previous text"}));

TEST_F(DriverTest, TooLongDetailIsCutAndTerminated) {
    std::string detail(1000, 'x');
    kv_result* r = kv::set_result(-9, detail.c_str());
    EXPECT_EQ(r->status, -9);
    EXPECT_EQ(std::strlen(r->text), KV_RESULT_TEXT_BYTES - 1u);
    EXPECT_EQ(std::string(r->text).rfind("Error creating file. xxx", 0), 0u);
}

TEST_F(DriverTest, SuccessLeavesTheEarlierText) {
    kv::set_result(-2, "(handshake failed)");
    kv::set_success();
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(text(), "Unable to communicate. (handshake failed)");
}

}  // namespace
