#include "log/debug_log.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "devices/devices.h"
#include "core/state.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/version.h"
#include "log/substitution.h"
#include "platform/platform.h"

namespace kv {
namespace {

// Where an entry's bytes go. Outside a held call each entry opens the file,
// appends and closes it. Within one (LogHold) the file is opened at the
// first entry and closed when the outermost call returns. Either way each
// entry is built whole and handed to the system in one write before the
// entry returns: nothing waits in this process while the driver goes on
// (sends the next datagram, waits for an answer), so a host that is killed
// or crashes loses no entry that was made.
constexpr std::size_t kBufferBytes = 16384;

struct Held {
    int depth = 0;
    std::FILE* file = nullptr;
    char path[sizeof DriverState{}.log_path] = {};
    // Why the last entry was lost, for the caller's text; empty while the
    // entries reach the file.
    char refused[480] = {};
    unsigned char buffer[kBufferBytes];  // where an entry is built
    bool path_too_long = false;          // the path last given did not fit
};

constexpr const char* kPathTooLong = "the log file path is longer than 259 characters";

Held& held() {
    static Held h;
    return h;
}

void note_refused(Held& h, const char* path) {
    char reason[120];
    plat::file_error_text(reason, sizeof reason);
    if (path[0] == '\0') {
        std::snprintf(h.refused, sizeof h.refused, "Debug log not written: %s",
                      h.path_too_long ? kPathTooLong : "no log file named");
    } else {
        std::snprintf(h.refused, sizeof h.refused, "Debug log not written: %s cannot be opened (%s)", path, reason);
    }
}

std::FILE* open_log(const char* path) {
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 5 && file == nullptr; ++attempt) file = plat::open_file(path, "ab");
    if (file == nullptr) {
        note_refused(held(), path);
        return nullptr;
    }
    // Entries are written whole from a buffer of their own: a buffer of the
    // stream would keep them in this process.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::fseek(file, 0, SEEK_END);
    return file;
}

void close_held(Held& h) {
    if (h.file != nullptr) std::fclose(h.file);
    h.file = nullptr;
    h.path[0] = '\0';
}

// One entry of at most `size` bytes (its exact size, or more), written
// through put() and handed to the file in one write when it ends. It is
// built in the shared buffer, or in one of its own when it is larger.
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
            file_ = h.file;
        } else {
            file_ = open_log(state().log_path);
            if (file_ == nullptr) return;
            close_ = true;
        }
        h.refused[0] = '\0';
        if (size <= kBufferBytes) {
            out_ = h.buffer;
            return;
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
        if (file_ == nullptr) return;
        // The stream has no buffer: one write of the whole entry.
        std::fwrite(out_, 1, n_, file_);
        if (close_) std::fclose(file_);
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
    std::FILE* file_ = nullptr;
    bool close_ = false;  // file_ is this entry's own
    unsigned char* own_ = nullptr;
};

constexpr std::size_t kDebugPrefix = 7;  // "debug> "

}  // namespace

LogHold::LogHold() {
    // A call that the host abandoned left its holders and files: released
    // before this call takes the log.
    if (plat::take_abandoned_call()) release_abandoned_call();
    Held& h = held();
    if (h.depth++ == 0) h.refused[0] = '\0';
}

LogHold::~LogHold() {
    Held& h = held();
    if (--h.depth == 0) close_held(h);
}

const char* set_log_path(const char* path) {
    Held& h = held();
    DriverState& s = state();
    h.path_too_long = std::strlen(path) >= sizeof s.log_path;
    // A path cut to the field would name another file: none is kept.
    if (h.path_too_long) {
        s.log_path[0] = '\0';
        return kPathTooLong;
    }
    std::memcpy(s.log_path, path, std::strlen(path) + 1);
    return nullptr;
}

const char* log_refused() {
    const Held& h = held();
    return state().debug_mode != 0 && h.refused[0] != '\0' ? h.refused : nullptr;
}

void log_release() {
    Held& h = held();
    h.depth = 0;
    close_held(h);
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
