// Reading Intel HEX text: the digit and line rules, the record scanner that
// every reader of hex text in the driver is built on, and the image loaders.
//
// The reading is lenient by design. Text that does not form a valid record is
// skipped without a word, record checksums are never verified, and data that
// falls outside the images is dropped. The one failure is RAM data placed where
// the bootloader keeps its own variables (kHexBootloaderRamFirst..Last).
//
// Layers, from the bottom:
//
//   hex_pair_value, hex_quad_value, hex_line_valid
//       the digit conversion and the test of one record line.
//
//   HexScanner, hex_scan_file, hex_scan_text
//       the one gathering core: characters are gathered into record lines
//       (a ':' starts a line, its byte count fixes its length, at most
//       kHexGatherCapacity characters), every complete line is validated,
//       extended address records (types 02 and 04) update the address base,
//       and every other valid record is handed to the caller as a HexRecord
//       with its first and last address already worked out. The caller decides
//       what each record means. Records after an end-of-file record are still
//       handed on: the input is always read to its end. HexScanner takes the
//       input in pieces of any size; the two functions feed it a file or a text.
//
//   hex_store_data
//       places one data record into a flash image and a RAM image (and, when
//       given, sets compare-mask bytes), or says why it did not.
//
//   hex_load_file, hex_load_text
//       the program path: type 00 records into both images, stopping with the
//       -10 result at bootloader RAM (hex_load.cpp, which alone of these needs
//       the driver's result record).
//
// The strict reading that a host applies before it hands a file to the driver
// stands on the same scanner: hex_check.h.
//
// Using the scanner from other operations:
//
//   Erase marks the sectors a file touches; it needs only first and last of the
//   type 00 records (last is first - 1 for a record of no bytes):
//
//       kv::hex_scan_file(file, [&](const kv::HexRecord& r) {
//           if (r.type == kv::kHexTypeData) { mark_sector_of(r.first); mark_sector_of(r.last); }
//           return 0;
//       });
//
//   Verify loads the same images as programming does, with compare masks, and
//   takes end-of-file records through the data path as well:
//
//       kv::HexImages images{flash, flash_size, ram, ram_limit};
//       images.flash_mask = flash_mask;
//       images.ram_mask = ram_mask;
//       images.end_of_file_is_data = true;
//       if (kv_result* failure = kv::hex_load_file(file, images)) { ...release...; return failure; }
#pragma once

#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "kestrovan/kv_driver.h"

namespace kv {

// ---- digits and lines ------------------------------------------------------

// Two characters, most significant first, to a byte. Each character c becomes
// the digit v by 8-bit arithmetic: v = c - '0'; if v - 10 <= 12 then v -= 7;
// then if v > 22 then v -= 39. That maps '0'-'9' to 0-9 and both 'A'-'F' and
// 'a'-'f' to 10-15; any other character gives a value outside 0-15, and the
// result is (v(high) * 16 + v(low)) modulo 256.
std::uint8_t hex_pair_value(char high, char low);

// Four characters, most significant first, by the same digit rule:
// v(c1) * 4096 + v(c2) * 256 + v(c3) * 16 + v(c4).
std::uint32_t hex_quad_value(char c1, char c2, char c3, char c4);

// Tests one NUL-terminated record line, changing it in place: first every
// trailing control character (0x00-0x1F and 0x7F) is cut off, then the line is
// valid when it is at least 11 characters long, its length is odd, it starts
// with ':' and every character after that is a hexadecimal digit of either
// case. The checksum is not tested, nor that the length fits the byte count.
bool hex_line_valid(char* line);

// ---- the scanner -----------------------------------------------------------

// Characters one record line may take while it is being gathered. The longest
// record that fits announces 94 data bytes (2 * 94 + 11 = 199 characters);
// a longer record is dropped.
inline constexpr std::size_t kHexGatherCapacity = 200;
inline constexpr int kHexMaxDataBytes = 94;

inline constexpr std::uint8_t kHexTypeData = 0x00;
inline constexpr std::uint8_t kHexTypeEndOfFile = 0x01;
inline constexpr std::uint8_t kHexTypeSegmentAddress = 0x02;
inline constexpr std::uint8_t kHexTypeLinearAddress = 0x04;

// One valid record as the scanner hands it on.
struct HexRecord {
    std::uint8_t type = 0;   // record type, characters 7-8
    std::uint8_t count = 0;  // byte count LL, characters 1-2 (at most kHexMaxDataBytes)
    // Address field plus the current base, modulo 2^32.
    std::uint32_t first = 0;
    // first + count - 1, modulo 2^32: first - 1 when count is 0.
    std::uint32_t last = 0;
    // The validated line, NUL-terminated, trailing control characters cut off.
    // Valid only during the call that hands the record on.
    const char* line = nullptr;
    // Where its ':' stands in the input, counting characters from 0.
    std::uint64_t offset = 0;

    // Data byte i (0 <= i < count), from characters 9 + 2i and 10 + 2i.
    std::uint8_t byte(int i) const { return hex_pair_value(line[9 + 2 * i], line[10 + 2 * i]); }
};

// What the scanner calls for each record: any callable taking a
// const HexRecord& and returning int. Zero goes on with the input; any other
// value stops the scan at once, and the scan returns that value. It refers to
// the callable, which must outlive the scan (a lambda written in the call
// does).
class HexRecordSink {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, HexRecordSink> &&
                 std::is_invocable_r_v<int, F&, const HexRecord&>)
    HexRecordSink(F&& handler)  // NOLINT: implicit on purpose, so a lambda can be passed
        : handler_(const_cast<void*>(static_cast<const void*>(std::addressof(handler)))),
          call_([](void* h, const HexRecord& r) -> int {
              return (*static_cast<std::remove_reference_t<F>*>(h))(r);
          }) {}

    int operator()(const HexRecord& record) const { return call_(handler_, record); }

private:
    void* handler_;
    int (*call_)(void*, const HexRecord&);
};

// The gathering core over input that arrives in pieces: feeding a text in any
// split hands on exactly the records of feeding it whole. The end of the input
// needs no call of its own; a record still being gathered then is never taken.
class HexScanner {
public:
    // The handler is referred to, not copied: it must outlive the scanner, so
    // it is named before (a lambda written into the call would be gone).
    explicit HexScanner(HexRecordSink on_record) : on_record_(on_record) {}
    template <class F>
        requires(!std::is_lvalue_reference_v<F>)
    explicit HexScanner(F&&) = delete;

    // Takes the next size characters. Returns 0 to go on, or the first nonzero
    // value that on_record returned: the scan has then stopped, and every
    // later call returns that value without reading.
    int feed(const char* text, std::size_t size);

private:
    int complete();  // the gathered line is complete: validate it, hand it on

    HexRecordSink on_record_;
    std::uint32_t base_ = 0;
    char line_[kHexGatherCapacity + 1] = {};
    std::size_t length_ = 0;  // 0: between lines
    std::size_t expected_ = 11;
    std::uint64_t consumed_ = 0;       // characters of the earlier pieces
    std::uint64_t record_offset_ = 0;  // of the ':' of the line being gathered
    int stopped_ = 0;
};

// Reads an open file (opened for reading in text mode by the caller, who also
// closes it) to its end, handing each valid record other than an extended
// address record to on_record. The address base starts at 0; type 02 sets it
// to value * 16, type 04 to value * 65536, except that 0x80000000 becomes 0
// (an image linked at 0x80000000 loads at address 0). An extended address
// record of fewer than two data bytes has no value of its own and leaves the
// base alone. Returns 0 when the input was read to its end, the first nonzero
// value that on_record returned, or kHexReadFailed when reading the file
// failed before its end (what came before was handed on).
int hex_scan_file(std::FILE* file, HexRecordSink on_record);
// A value that no record handler returns.
inline constexpr int kHexReadFailed = INT_MIN;

// The same over a NUL-terminated text held in memory (a null pointer reads as
// an empty text).
int hex_scan_text(const char* text, HexRecordSink on_record);

// ---- images ----------------------------------------------------------------

// RAM addresses that the bootloader uses; data may not be placed there.
inline constexpr std::uint32_t kHexBootloaderRamFirst = 0x40000120;
inline constexpr std::uint32_t kHexBootloaderRamLast = 0x400001FF;
inline constexpr std::uint32_t kHexRamBase = 0x40000000;

// The detail text of the -10 failure.
inline constexpr const char* kHexBootloaderRamDetail =
    "RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
    "Please ensure your RAM based firmware does not use these locations.";

// The images that data records are loaded into, allocated and pre-filled by
// the caller. The flash image is indexed by flash address (0 to flash_size - 1),
// the RAM image by RAM address - kHexRamBase (0 to ram_size - 1).
struct HexImages {
    std::uint8_t* flash = nullptr;
    std::uint32_t flash_size = 0;
    std::uint8_t* ram = nullptr;
    std::uint32_t ram_size = 0;
    // Optional: one byte per image byte, set to 1 for every byte stored.
    std::uint8_t* flash_mask = nullptr;
    std::uint8_t* ram_mask = nullptr;
    // When set, the loaders take end-of-file records through the data path too
    // (such a record normally carries no bytes and so adds nothing).
    bool end_of_file_is_data = false;
};

enum class HexPlacement {
    stored,          // every byte of the record went into one image
    ignored,         // no bytes, or not wholly inside either image: nothing stored
    bootloader_ram,  // touches kHexBootloaderRamFirst..Last: nothing stored
};

// Places the bytes of one data record (its type is not looked at). A record is
// stored whole or not at all: one that starts in an image and runs past its
// end is ignored.
HexPlacement hex_store_data(const HexRecord& record, const HexImages& images);

// ---- loaders ---------------------------------------------------------------

// Reads hex text into the images: every type 00 record (and type 01 when
// images.end_of_file_is_data) goes through hex_store_data; a later record
// overwrites an earlier one. Returns nullptr on success, without touching the
// result record. Data touching the bootloader RAM stops the reading at once
// and returns the result record with status -10 and kHexBootloaderRamDetail;
// what earlier records stored stays in the images. A file whose reading fails
// before its end gives status -15 with unreadable_detail, the text its caller
// gives for a file that cannot be opened.
inline constexpr const char* kHexUnreadableDetail = "Reselect the Hex file.";
kv_result* hex_load_file(std::FILE* file, const HexImages& images,
                         const char* unreadable_detail = kHexUnreadableDetail);
kv_result* hex_load_text(const char* text, const HexImages& images);

// The same with plain images and no masks.
kv_result* hex_load_file(std::FILE* file, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size,
                         const char* unreadable_detail = kHexUnreadableDetail);
kv_result* hex_load_text(const char* text, std::uint8_t* flash, std::uint32_t flash_size,
                         std::uint8_t* ram, std::uint32_t ram_size);

}  // namespace kv
