// What kvflash's subcommands share: the wording of their summaries, the
// temporary files they make, the hex input they read before connecting, and
// the erase and verify steps that program runs too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/session.h"
#include "input/device_image.h"
#include "input/hex_input.h"
#include "input/image_check.h"
#include "output/json.h"

namespace kvflash {

// "in 1.23 s (45.6 KiB/s)".
std::string timing(std::uint64_t bytes, double seconds);

// The JSON object of a finished transfer: its status, bytes, time and rate.
JsonObject done_json(const char* operation, const Outcome& o, std::uint64_t bytes, double seconds);

// A file of kvflash's own that goes with it (a generator's output, the image
// that verify compares with).
struct TempFile {
    std::string path;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    // A new empty file, removed again on every way out.
    bool create();
    bool write(const std::string& text);
};

// The name of an input file in messages and summaries.
std::string shown_name(const std::string& path);

// An image file (Intel HEX, ELF or S-records) read once for a command, the
// notes of a lenient reading shown, its digest given to the report. The path
// "-" reads standard input. With `copy`, the Intel HEX that the driver is to
// read is kept there (a new file of kvflash's own): the driver and verify
// read that, never the user's file again.
bool read_input_hex(Session& s, const std::string& path, HexImage& image, std::string& error,
                    TempFile* copy = nullptr);

// The refusal of an input that could not be read: a usage error, or the
// cancelled run's exit code when a signal ended the reading.
int input_problem(Session& s, const char* operation, const std::string& message);

// The image's records as pieces of the source `name`.
void add_pieces(const HexImage& image, const std::string& name, DroppedRanges& pieces);

// The refusal of bytes that would not end on the target as written; 0 when
// there are none or --allow-dropped lets them through.
int check_dropped(Session& s, const char* operation, const DroppedRanges& pieces);

// A message about the device's sectors, naming the part ("sector 28 does
// not exist on the LPC2378: ...").
std::string on_the_part(std::string message, const kv::DeviceRecord& d);

// The erase of `erase` and `program` (erase.cpp).
struct EraseRequest {
    std::int32_t scope = KV_ERASE_SECTOR_LIST;
    std::vector<std::uint32_t> sectors;  // what will be erased
    bool keep_protected = true;
};
int do_erase(Session& s, const EraseRequest& r);

// The verify of `verify` and `program` (verify.cpp): compares the device
// with `file`, whose bytes as programming stores them are `image`; `what`
// names the file or the sources in the summary.
int do_verify(Session& s, const std::string& file, const std::string& what, const DeviceImage& image, bool checksums);

}  // namespace kvflash
