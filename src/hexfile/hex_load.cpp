// The program path's loaders: the records of the scanner placed into the
// images, with the driver's result record for what stops them. The only part
// of the reader that needs the driver's core.
#include "core/result.h"
#include "hexfile/hex_reader.h"

namespace kv {
namespace {

kv_result* load(int scan_result, const char* unreadable_detail) {
    if (scan_result == kHexReadFailed) return set_result(kErrHexOpen, unreadable_detail);
    return scan_result != 0 ? set_result(kErrHexProgram, kHexBootloaderRamDetail) : nullptr;
}

// The record handler of the loaders.
struct LoadHandler {
    const HexImages& images;
    int operator()(const HexRecord& record) const {
        const bool data = record.type == kHexTypeData ||
                          (images.end_of_file_is_data && record.type == kHexTypeEndOfFile);
        if (!data) return 0;
        return hex_store_data(record, images) == HexPlacement::bootloader_ram ? 1 : 0;
    }
};

}  // namespace

kv_result* hex_load_file(std::FILE* file, const HexImages& images, const char* unreadable_detail) {
    return load(hex_scan_file(file, LoadHandler{images}), unreadable_detail);
}

kv_result* hex_load_text(const char* text, const HexImages& images) {
    return load(hex_scan_text(text, LoadHandler{images}), nullptr);
}

kv_result* hex_load_file(std::FILE* file, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size, const char* unreadable_detail) {
    return hex_load_file(file, HexImages{flash, flash_size, ram, ram_size}, unreadable_detail);
}

kv_result* hex_load_text(const char* text, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size) {
    return hex_load_text(text, HexImages{flash, flash_size, ram, ram_size});
}

}  // namespace kv
