#include "commands/common.h"

#include <cstdio>
#include <filesystem>

#include "input/image_input.h"
#include "output/progress.h"
#include "output/trace_report.h"
#include "system/os.h"
#include "system/signals.h"

namespace kvflash {

std::string timing(std::uint64_t bytes, double seconds) {
    char text[80];
    if (bytes != 0 && seconds > 0.0) {
        std::snprintf(text, sizeof text, "in %.2f s (%s/s)", seconds,
                      format_bytes(static_cast<double>(bytes) / seconds).c_str());
    } else {
        std::snprintf(text, sizeof text, "in %.2f s", seconds);
    }
    return text;
}

JsonObject done_json(const char* operation, const Outcome& o, std::uint64_t bytes, double seconds) {
    JsonObject json;
    json.text("operation", operation).flag("ok", true).integer("status", o.status);
    json.integer("bytes", static_cast<std::int64_t>(bytes)).number("seconds", seconds);
    json.number("bytes_per_second", seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0);
    return json;
}

TempFile::~TempFile() {
    if (path.empty()) return;
    forget_on_interrupt(path);
    std::remove(path.c_str());
}

bool TempFile::create() {
    path = temporary_file("kvflash");
    if (path.empty()) return false;
    remove_on_interrupt(path);
    return true;
}

bool TempFile::write(const std::string& text) {
    if (!create()) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string on_the_part(std::string message, const kv::DeviceRecord& d) {
    const std::string general = " does not exist: the device has ";
    const auto at = message.find(general);
    if (at != std::string::npos) {
        message.replace(at, general.size(), std::string(" does not exist on the ") + d.name + ": it has ");
    }
    return message;
}

std::string shown_name(const std::string& path) { return path == "-" ? kStandardInputName : path; }

bool read_input_hex(Session& s, const std::string& path, HexImage& image, std::string& error, TempFile* copy) {
    if (copy != nullptr && !copy->create()) {
        error = shown_name(path) + ": cannot create a temporary file to keep it in for the driver; check the "
                                   "temporary folder (TMPDIR)";
        return false;
    }
    const bool read = read_image_file(path, s.options().lenient, image, error, copy != nullptr ? copy->path : "");
    for (const std::string& note : image.notes) s.reporter().info("kvflash: note: " + note);
    if (!read) return false;
    for (const std::string& note : image.let_through) s.reporter().warn("kvflash: --lenient let through: " + note);
    trace_input(path, image.sha256);
    return true;
}

int input_problem(Session& s, const char* operation, const std::string& message) {
    if (interrupted()) return s.reporter().problem(operation, cancelled_exit_code(), message);
    return usage_problem(s, operation, message);
}

void add_pieces(const HexImage& image, const std::string& name, DroppedRanges& pieces) {
    for (const kv::HexData::Record& r : image.data.records) {
        pieces.add({r.first, r.count, image.whole_records, name, r.line, image.unit});
    }
}

int check_dropped(Session& s, const char* operation, const DroppedRanges& pieces) {
    const std::vector<DroppedRange>& dropped = pieces.ranges();
    if (dropped.empty()) return 0;
    const std::string text = describe_dropped(dropped);
    if (s.options().allow_dropped) {
        s.reporter().warn("kvflash: --allow-dropped: " + text);
        return 0;
    }
    std::vector<std::string> hints;
    for (const DroppedRange& r : dropped) {
        if (r.why.rfind("in the protected first 8 KB", 0) != 0) continue;
        // An image linked for a board without this bootloader: what is meant
        // is to move it, not to lose its start.
        hints.push_back(std::string(r.first == 0 ? "the image is linked at 0x00000000, where the board's bootloader "
                                                   "lives; "
                                                 : "") +
                        "programming writes from 0x00002000: link the image to start at 0x00002000 (its vectors "
                        "there, as the bootloader starts it)");
        break;
    }
    hints.push_back("--allow-dropped programs the rest and leaves these bytes out; nothing was sent");
    return s.reporter().problem(operation, kExitUsage, "refused " + text, hints);
}

}  // namespace kvflash
