#include "log/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/devices.h"
#include "core/state.h"
#include "core/settings.h"
#include "core/version.h"
#include "log/substitution.h"
#include "platform/platform.h"

namespace kv {
namespace {

// One entry: opened, appended, closed. Nothing is buffered between entries.
class Entry {
public:
    Entry() {
        if (state().debug_mode == 0) return;
        for (int attempt = 0; attempt < 5 && file_ == nullptr; ++attempt) {
            file_ = plat::open_file(state().log_path, "ab");
        }
        if (file_ != nullptr) std::fseek(file_, 0, SEEK_END);
    }
    ~Entry() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool active() const { return file_ != nullptr; }

    void text(const char* s, std::size_t n) {
        unsigned char out[256];
        while (n > 0) {
            const std::size_t take = n < sizeof out ? n : sizeof out;
            for (std::size_t i = 0; i < take; ++i) out[i] = logsub::substitute(s[i]);
            std::fwrite(out, 1, take, file_);
            s += take;
            n -= take;
        }
    }
    void text(const char* s) { text(s, std::strlen(s)); }
    void terminator() { std::fputc(logsub::kLineTerminator, file_); }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace

void log_line(const char* text) {
    if (state().debug_mode == 0) return;
    Entry e;
    if (!e.active()) return;
    e.text("debug> ");
    e.text(text);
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
    Entry e;
    if (!e.active()) return;
    e.text("debug> ");
    e.text(buffer);
}

void log_data(int kind, const void* data, std::size_t count) {
    if (state().debug_mode == 0) return;
    Entry e;
    if (!e.active()) return;
    e.text(kind == kLogSent ? "tx> " : kind == kLogReceived ? "rx> " : "debug> ");
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b >= 0x20 && b <= 0x7E) {
            const char c = static_cast<char>(b);
            e.text(&c, 1);
        } else {
            char escape[8];
            const int n = std::snprintf(escape, sizeof escape, "\\%x", b);
            e.text(escape, static_cast<std::size_t>(n));
        }
    }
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
}

}  // namespace kv
