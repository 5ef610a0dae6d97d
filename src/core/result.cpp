#include "core/result.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kv {
namespace {

struct ErrorRow {
    std::int32_t code;
    const char* message;
};

// Searched in this order; the last row ends the table.
constexpr ErrorRow kErrorTable[] = {
    {-2, "Unable to communicate."},
    {-3, "Unable to connect at the specified baud rate. Try reducing the baud rate."},
    {-5, "Invalid value or command sent. Please try the operation again."},
    {-18, "Operation Failed."},
    {-6, "Unrecognized device."},
    {-1, "An error occurred."},
    {-16, "Device does not support operation."},
    {-7, "There is no connection to the device."},
    {-15, "Unable to open Hex file."},
    {-11, "Checksum error in Hex file."},
    {-10, "Error programing the Hex file."},
    {-19, "Failed to allocate memory."},
    {-14, "Error filling memory."},
    {-12, "Error programming checksum adjuster byte."},
    {-20, "The operation was cancelled."},
    {-17, "Error verifying. There is a difference in the Hex file value and the stored value."},
    {-9, "Error creating file."},
    {-23, "Just In Time error."},
    {0, nullptr},
};

kv_result g_result{};

// Appends src to the text field at position at, cut to fit; returns the new length.
std::size_t append_text(std::size_t at, const char* src) {
    const std::size_t room = sizeof(g_result.text) - 1;
    while (at < room && *src != '\0') g_result.text[at++] = *src++;
    g_result.text[at] = '\0';
    return at;
}

}  // namespace

kv_result* result() { return &g_result; }

kv_result* set_result(std::int32_t code, const char* detail) {
    g_result.status = 0;
    const ErrorRow* row = kErrorTable;
    while (row->message != nullptr && row->code != code) ++row;
    if (row->message == nullptr) return &g_result;
    g_result.status = code;
    std::size_t at = append_text(0, row->message);
    if (detail != nullptr) {
        at = append_text(at, " ");
        append_text(at, detail);
    }
    return &g_result;
}

kv_result* set_result_format(std::int32_t code, const char* format, ...) {
    char detail[sizeof(g_result.text)];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    return set_result(code, detail);
}

kv_result* set_success() {
    g_result.status = kSuccess;
    return &g_result;
}

void set_text(const char* text) { append_text(0, text); }

void clear_values(int n) { std::memset(g_result.values, 0, static_cast<std::size_t>(n)); }

}  // namespace kv
