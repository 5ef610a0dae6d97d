#include "log/debug_log.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "devices/devices.h"
#include "core/state.h"
#include "core/settings.h"
#include "core/version.h"
#include "log/substitution.h"
#include "platform/platform.h"

namespace kv {
namespace {

// Where an entry's bytes go. Outside a held call each entry opens the file,
// appends and closes it, as nothing is buffered between entries. Within one
// (LogHold) the file is opened at the first entry and closed when the
// outermost call returns; entries gather in a buffer that is written in
// whole entries when it fills, when its oldest entry has waited
// kHeldAtMostMs, and when the call returns. The bytes in the file are the
// same either way.
constexpr std::size_t kBufferBytes = 16384;
constexpr std::uint64_t kHeldAtMostMs = 200;

struct Held {
    int depth = 0;
    std::FILE* file = nullptr;
    char path[sizeof DriverState{}.log_path] = {};
    unsigned char buffer[kBufferBytes];
    std::size_t used = 0;
    std::uint64_t first_at_ms = 0;  // when the oldest buffered entry was written
};

Held& held() {
    static Held h;
    return h;
}

std::FILE* open_log(const char* path) {
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 5 && file == nullptr; ++attempt) file = plat::open_file(path, "ab");
    if (file == nullptr) return nullptr;
    // Entries are written whole from a buffer of their own (the held buffer
    // or the entry's): the stream's buffer would only split each write.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::fseek(file, 0, SEEK_END);
    return file;
}

void write_out(Held& h) {
    if (h.used > 0 && h.file != nullptr) {
        std::fwrite(h.buffer, 1, h.used, h.file);
        std::fflush(h.file);
    }
    h.used = 0;
}

void close_held(Held& h) {
    write_out(h);
    if (h.file != nullptr) std::fclose(h.file);
    h.file = nullptr;
    h.path[0] = '\0';
}

// One entry of at most `size` bytes (its exact size, or more), written
// through put(). The entry is built in the held buffer, or in a buffer of
// its own when no call holds the log or it is larger than the held one.
class Entry {
public:
    explicit Entry(std::size_t size) {
        if (state().debug_mode == 0) return;
        Held& h = held();
        if (h.depth > 0) {
            if (h.file == nullptr || std::strcmp(h.path, state().log_path) != 0) {
                close_held(h);
                h.file = open_log(state().log_path);
                if (h.file == nullptr) return;
                std::snprintf(h.path, sizeof h.path, "%s", state().log_path);
            }
            if (h.used + size > kBufferBytes) write_out(h);
            if (size <= kBufferBytes) {
                if (h.used == 0) h.first_at_ms = plat::now_ms();
                out_ = h.buffer + h.used;
                held_ = true;
                return;
            }
            // Larger than the buffer: written on its own, after what it holds.
            file_ = h.file;
        } else {
            file_ = open_log(state().log_path);
            if (file_ == nullptr) return;
            close_ = true;
        }
        own_ = new (std::nothrow) unsigned char[size];
        if (own_ == nullptr) {
            if (close_) std::fclose(file_);
            file_ = nullptr;
            return;
        }
        out_ = own_;
    }
    ~Entry() {
        if (held_) {
            Held& h = held();
            h.used += n_;
            if (plat::now_ms() - h.first_at_ms >= kHeldAtMostMs) write_out(h);
            return;
        }
        if (file_ == nullptr) return;
        std::fwrite(own_, 1, n_, file_);
        if (close_) {
            std::fclose(file_);
        } else {
            std::fflush(file_);
        }
        delete[] own_;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool active() const { return out_ != nullptr; }

    void text(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out_[n_++] = logsub::substitute(s[i]);
    }
    void text(const char* s) { text(s, std::strlen(s)); }
    void terminator() { out_[n_++] = logsub::kLineTerminator; }
    // A byte of a dump in its stored form (see kDumpForms).
    template <class Form>
    void dump_byte(const Form& f) {
        out_[n_] = f.bytes[0];
        if (f.length > 1) {
            out_[n_ + 1] = f.bytes[1];
            if (f.length > 2) out_[n_ + 2] = f.bytes[2];
        }
        n_ += f.length;
    }

private:
    unsigned char* out_ = nullptr;
    std::size_t n_ = 0;
    bool held_ = false;
    std::FILE* file_ = nullptr;
    bool close_ = false;  // file_ is this entry's own
    unsigned char* own_ = nullptr;
};

constexpr std::size_t kDebugPrefix = 7;  // "debug> "

}  // namespace

LogHold::LogHold() { ++held().depth; }

LogHold::~LogHold() {
    Held& h = held();
    if (--h.depth == 0) close_held(h);
}

void log_line(const char* text) {
    if (state().debug_mode == 0) return;
    const std::size_t n = std::strlen(text);
    Entry e(kDebugPrefix + n + 1);
    if (!e.active()) return;
    e.text("debug> ");
    e.text(text, n);
    e.terminator();
}

void log_format(const char* format, ...) {
    if (state().debug_mode == 0) return;
    char buffer[200];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // A cut entry keeps its line end so that the next entry starts a line.
    if (static_cast<std::size_t>(n) >= sizeof buffer) buffer[sizeof buffer - 2] = '\n';
    const std::size_t length = std::strlen(buffer);
    Entry e(kDebugPrefix + length);
    if (!e.active()) return;
    e.text("debug> ");
    e.text(buffer, length);
}

namespace {

// Each byte of a data entry as it stands in the file: itself, or "\%x" for
// one outside 0x20..0x7E ("\d", "\1b"), already substituted. A dump is
// most of what a transfer logs, so its bytes are looked up, not formatted.
struct DumpForm {
    std::uint8_t length;
    std::uint8_t bytes[3];
};

constexpr std::array<DumpForm, 256> kDumpForms = [] {
    std::array<DumpForm, 256> t{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        DumpForm& f = t[static_cast<std::size_t>(b)];
        if (b >= 0x20 && b <= 0x7E) {
            f.bytes[f.length++] = logsub::substitute(static_cast<char>(b));
            continue;
        }
        f.bytes[f.length++] = logsub::substitute('\\');
        if (b >= 16) f.bytes[f.length++] = logsub::substitute(kDigits[b >> 4]);
        f.bytes[f.length++] = logsub::substitute(kDigits[b & 15]);
    }
    return t;
}();

}  // namespace

void log_data(int kind, const void* data, std::size_t count) {
    if (state().debug_mode == 0) return;
    // A byte is written as itself or as "\%x", at most three characters.
    Entry e(kDebugPrefix + 3 * count + 1);
    if (!e.active()) return;
    e.text(kind == kLogSent ? "tx> " : kind == kLogReceived ? "rx> " : "debug> ");
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) e.dump_byte(kDumpForms[bytes[i]]);
    e.terminator();
}

const char* windows_version_name(std::uint32_t major, std::uint32_t minor) {
    struct Row {
        std::uint32_t major, minor;
        const char* name;
    };
    static constexpr Row kNames[] = {
        {3, 51, "Windows NT 3.51"}, {4, 0, "Windows 95/NT 4.0"}, {4, 10, "Windows 98"},
        {4, 90, "Windows ME"},      {5, 0, "Windows 2000"},      {5, 1, "Windows XP"},
        {5, 2, "Windows Server 2003"},
    };
    for (const Row& r : kNames) {
        if (r.major == major && r.minor == minor) return r.name;
    }
    return "<unknown>";
}

void log_connect_banner(std::uint32_t device_id) {
    if (state().debug_mode == 0) return;
    char line[400];
    std::snprintf(line, sizeof line, "%s Driver, Version %s", kDriverName, kDriverVersion);
    log_line(line);
    plat::OsVersion v;
    if (!plat::os_version(&v)) v = plat::OsVersion{};
    std::snprintf(line, sizeof line, "Windows version = %s (%d.%d) build %d, %s",
                  windows_version_name(v.major, v.minor), static_cast<int>(v.major),
                  static_cast<int>(v.minor), static_cast<int>(v.build), v.service_pack);
    log_line(line);
    log_line("General configuration:");
    const int position = find_device(device_id);
    if (position >= 0) {
        std::snprintf(line, sizeof line, "Device = %s", device_table()[position].name);
    } else {
        std::snprintf(line, sizeof line, "Device = %d (<unknown device>)", static_cast<int>(device_id));
    }
    log_line(line);
    // The settings beyond the documented interface, only when one is on, so
    // that a banner without them is the documented one.
    const Settings& s = settings();
    if (s.link_retries > 0) {
        std::snprintf(line, sizeof line, "Link retries = %d", s.link_retries);
        log_line(line);
    }
    if (s.send_delay_auto) log_line("Send delay = auto");
    if (s.erase_runs) log_line("Erase runs = on");
    if (s.give_up_after_s > 0 && s.link_retries > 0) {
        std::snprintf(line, sizeof line, "Give up after = %d s", s.give_up_after_s);
        log_line(line);
    }
}

}  // namespace kv
