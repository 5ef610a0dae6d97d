#include "input/image_input.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "devices/devices.h"
#include "output/sha256.h"
#include "system/os.h"
#include "system/signals.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

namespace kvflash {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr long kEnd = 0;
constexpr long kFailed = -1;
constexpr long kCancelled = -2;

// Where the bytes come from: a regular file, or standard input as a stream
// that a signal ends within a quarter of a second even while nothing comes.
class Source {
public:
    explicit Source(std::FILE* file) : file_(file) {}
    static Source standard_input() {
        read_stdin_as_bytes();
        Source s(nullptr);
        s.stdin_ = true;
        return s;
    }

    long read(char* buffer, std::size_t size) {
        if (interrupted()) return kCancelled;
        if (!stdin_) {
            const std::size_t n = std::fread(buffer, 1, size, file_);
            if (n > 0) return static_cast<long>(n);
            return std::ferror(file_) != 0 ? kFailed : kEnd;
        }
#if defined(_WIN32)
        // A pipe is looked at until it holds bytes, so that Ctrl-C is seen
        // while nothing comes; a file or a console is read as it is.
        // A pipe that cannot be looked into is read as a file is.
        const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        if (peek_ && h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_PIPE) {
            for (;;) {
                DWORD available = 0;
                if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
                    if (GetLastError() == ERROR_BROKEN_PIPE) return kEnd;
                    peek_ = false;
                    break;
                }
                if (interrupted()) return kCancelled;
                if (available == 0) {
                    Sleep(50);
                    continue;
                }
                DWORD got = 0;
                const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, available));
                if (!ReadFile(h, buffer, want, &got, nullptr)) {
                    return GetLastError() == ERROR_BROKEN_PIPE ? kEnd : kFailed;
                }
                return static_cast<long>(got);
            }
        }
        const std::size_t n = std::fread(buffer, 1, size, stdin);
        if (interrupted()) return kCancelled;
        if (n > 0) return static_cast<long>(n);
        return std::ferror(stdin) != 0 ? kFailed : kEnd;
#else
        for (;;) {
            pollfd p{0, POLLIN, 0};
            const int ready = poll(&p, 1, 250);
            if (interrupted()) return kCancelled;
            if (ready < 0 && errno != EINTR) return kFailed;
            if (ready <= 0) continue;
            const ssize_t n = ::read(0, buffer, size);
            if (n >= 0) return static_cast<long>(n);
            if (errno != EINTR && errno != EAGAIN) return kFailed;
        }
#endif
    }

private:
    std::FILE* file_;
    bool stdin_ = false;
#if defined(_WIN32)
    bool peek_ = true;  // standard input is a pipe that PeekNamedPipe answers for
#endif
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The form, once the first bytes tell it; false while they do not yet.
bool decide_form(std::string_view head, bool at_end, const std::string& name, ImageForm& form) {
    std::size_t i = 0;
    while (i < head.size() && blank(head[i])) ++i;
    if (i == head.size() && !at_end) return false;
    // The ELF magic and the byte-order mark stand at the very start.
    if (i == 0 && !at_end && head.size() < 4 && !head.empty() &&
        (head[0] == '\x7F' || head[0] == '\xEF')) {
        return false;
    }
    form = form_of(head, name);
    return true;
}

// The first line whose first character other than blanks is not `lead`, in
// the bytes that have come so far: 0 when there is none. State kept across
// pieces of the input.
struct LineStarts {
    char lead;
    std::uint32_t line = 1;
    bool at_start = true;  // only blanks on this line so far
    std::uint64_t offset = 0;
    // A line of hexadecimal digits alone, at least a record's ten: a record
    // that lost its lead character, which the driver skips with its data.
    bool digits_only = false;
    std::uint32_t digits = 0;
    std::uint32_t headless = 0;  // the first such line, 0 while there is none
    std::uint32_t wrong = 0;     // the first line that does not start with `lead`

    void end_of_line() {
        if (headless == 0 && digits_only && digits >= 10) headless = line;
    }

    std::uint32_t wrong_start(std::string_view piece) {
        for (const char c : piece) {
            const std::uint64_t at = offset++;
            if (c == '\n') {
                end_of_line();
                ++line;
                at_start = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') continue;
            if (!at_start) {
                if (digits_only && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
                    ++digits;
                } else {
                    digits_only = false;
                }
                continue;
            }
            // A byte-order mark ahead of the first record is the reader's to name.
            if (at < 3 && line == 1 && (c == '\xEF' || c == '\xBB' || c == '\xBF')) continue;
            at_start = false;
            digits_only = c != lead && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
            digits = digits_only ? 1 : 0;
            if (c != lead && wrong == 0) wrong = line;
        }
        return wrong;
    }
};

// Pieces of an ELF or S-record file as the records the driver reads: runs
// of the address space cut at every 32-byte boundary, each kept or dropped
// by the driver as its bytes are.
void take_pieces(const FormImage& form, HexImage& image) {
    image.whole_records = false;
    image.unit = form.unit;
    for (const FormPiece& p : form.pieces) {
        for (std::size_t i = 0; i < p.bytes.size();) {
            const std::uint32_t a = p.address + static_cast<std::uint32_t>(i);
            const std::size_t n = std::min<std::size_t>(32 - (a & 31u), p.bytes.size() - i);
            image.data.records.push_back({a, p.origin, static_cast<std::uint8_t>(n)});
            image.data.bytes.insert(image.data.bytes.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                    p.bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
        }
    }
}

// The pieces' bytes as runs in address order (overlaps give the same bytes).
std::vector<HexRun> runs_of(const FormImage& form) {
    std::vector<const FormPiece*> sorted;
    for (const FormPiece& p : form.pieces) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(), [](const FormPiece* a, const FormPiece* b) { return a->address < b->address; });
    std::vector<HexRun> runs;
    for (const FormPiece* p : sorted) {
        if (!runs.empty()) {
            HexRun& last = runs.back();
            const std::uint64_t end = std::uint64_t{last.first} + last.second.size();
            if (p->address <= end) {
                const std::size_t skip = static_cast<std::size_t>(end - p->address);
                if (skip < p->bytes.size()) {
                    last.second.insert(last.second.end(), p->bytes.begin() + static_cast<std::ptrdiff_t>(skip), p->bytes.end());
                }
                continue;
            }
        }
        runs.push_back({p->address, p->bytes});
    }
    return runs;
}

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

std::string headless_record(const std::string& name, std::uint32_t line) {
    return hex_not_a_record(name, line) +
           "; it holds only hexadecimal digits, a record that lost its ':'\n  --lenient does not let this through: "
           "the driver skips the line and its data with it; correct the file (nothing was sent)";
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The file `path` opened for reading: refused when it is missing, a folder
// or no regular file.
bool open_image_file(const std::string& path, File& in, std::string& error) {
    const char* forms = "give an image file (Intel HEX, ELF or S-records)";
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        error = path + ": cannot open the file; " + forms + " that exists";
        return false;
    }
    if (std::filesystem::is_directory(st)) {
        error = path + ": is a folder; " + forms;
        return false;
    }
    if (!std::filesystem::is_regular_file(st)) {
        error = path + ": is not a regular file (a pipe, a device or a socket); " + forms;
        return false;
    }
    in.reset(std::fopen(path.c_str(), "rb"));
    if (in == nullptr) {
        error = path + ": cannot open the file; check that you may read it";
        return false;
    }
    return true;
}

// The end of an Intel HEX reading: the fault that stopped it, else the
// reader's judgement of the whole file and of its last line.
bool finish_hex(kv::HexStrictReader& reader, LineStarts& starts, const std::string& fault, const std::string& name,
                bool lenient, HexImage& image, std::string& error) {
    if (!fault.empty()) {
        error = fault;
        return false;
    }
    reader.finish();
    if (!judge_hex(reader, name, lenient, image, error)) return false;
    starts.end_of_line();  // the last line, when no line feed ends it
    if (lenient && !reader.non_text().found && starts.headless != 0) {
        error = headless_record(name, starts.headless);
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t standard_input_limit() {
    std::uint64_t largest = 0;
    for (const kv::DeviceRecord* d = kv::device_table(); d->id != 0; ++d) {
        largest = std::max<std::uint64_t>(largest, std::uint64_t{d->flash_size} + d->ram_size);
    }
    return largest * 64;
}

bool read_image_file(const std::string& path, bool lenient, HexImage& image, std::string& error,
                     const std::string& copy_to) {
    image = HexImage{};
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? std::string(kStandardInputName) : path;
    File in;
    if (!from_stdin && !open_image_file(path, in, error)) return false;
    Source source = from_stdin ? Source::standard_input() : Source(in.get());
    File copy;
    const auto copy_failed = [&] {
        error = name + ": cannot keep a copy for the driver in the temporary folder; check that it has room (TMPDIR)";
        return false;
    };
    if (!copy_to.empty()) {
        copy.reset(std::fopen(copy_to.c_str(), "wb"));
        if (copy == nullptr) return copy_failed();
    }

    Sha256 digest;
    kv::HexStrictReader reader;
    std::string held;  // the bytes before the form is known; all of an ELF or S-record file
    bool decided = false;
    ImageForm form = ImageForm::intel_hex;
    LineStarts starts{':'};
    std::uint64_t total = 0;
    const std::uint64_t limit = standard_input_limit();
    std::vector<char> block(65536);
    bool at_end = false;
    std::string fault;

    // Takes bytes of the known form; false when they end the reading.
    const auto take = [&](std::string_view piece) -> bool {
        if (form == ImageForm::intel_hex) {
            reader.feed(piece.data(), piece.size());
            if (copy != nullptr && std::fwrite(piece.data(), 1, piece.size(), copy.get()) != piece.size()) {
                return copy_failed();
            }
            fault = hex_fault_so_far(reader, name, lenient);
            if (fault.empty() && !reader.non_text().found) {
                const std::uint32_t line = starts.wrong_start(piece);
                if (!lenient && line != 0) fault = hex_not_a_record(name, line);
                if (lenient && starts.headless != 0) fault = headless_record(name, starts.headless);
            }
            return fault.empty();
        }
        held.append(piece);
        if (form == ImageForm::srec) {
            if (starts.wrong_start(piece) != 0) return false;
            for (const char c : piece) {
                const auto u = static_cast<unsigned char>(c);
                if (u == 0 || u >= 0x80 || (u < 0x20 && c != '\n' && c != '\r' && c != '\t')) return false;
            }
        }
        return true;
    };

    bool stopped = false;
    while (!at_end && !stopped) {
        const long n = source.read(block.data(), block.size());
        if (n == kCancelled) {
            error = name + ": cancelled with " + interrupt_cause() + " while it was read; nothing was sent";
            return false;
        }
        if (n == kFailed) {
            // Standard input that fails before its first byte was never an
            // input: closed, or a folder that the shell opened.
            error = from_stdin && total == 0
                        ? name + ": cannot be read (is it closed, or a folder?); give the image as in "
                                 "kvflash program - < image.hex; nothing was sent"
                        : name + ": reading failed part way through; nothing was sent";
            return false;
        }
        at_end = n == kEnd;
        const std::string_view piece(block.data(), static_cast<std::size_t>(n));
        total += piece.size();
        if (from_stdin && total > limit) {
            error = name + ": more than " + megabytes(limit) + ", many times the flash and RAM of the largest part: "
                    "no image of these parts is that large, so it is not read to its end; nothing was sent";
            return false;
        }
        digest.update(piece.data(), piece.size());
        if (!decided) {
            held.append(piece);
            if (!decide_form(held, at_end, path, form)) continue;
            decided = true;
            if (form == ImageForm::srec) starts.lead = 'S';
            std::string first;
            first.swap(held);
            stopped = !take(first);
        } else if (!piece.empty()) {
            stopped = !take(piece);
        }
        if (!error.empty()) return false;
    }
    image.sha256 = sha256_hex(digest.finish());
    image.form = form;

    if (form == ImageForm::intel_hex) {
        if (!finish_hex(reader, starts, fault, name, lenient, image, error)) return false;
        if (copy != nullptr && std::fclose(copy.release()) != 0) return copy_failed();
        return true;
    }
    FormImage found;
    const bool read = form == ImageForm::elf ? read_elf(held, name, found, error) : read_srec(held, name, found, error);
    if (!read) return false;
    if (stopped) {
        // The fault that stopped the stream lies beyond what the reader has
        // judged so far: name the line.
        error = name + ":" + std::to_string(starts.wrong) + ": does not start with 'S', so it is not an S-record";
        return false;
    }
    if (!check_overlaps(found, name, error)) return false;
    take_pieces(found, image);
    copy.reset();
    if (!copy_to.empty() && !write_file(copy_to, hex_text_of(runs_of(found), true))) return copy_failed();
    return true;
}

}  // namespace kvflash
