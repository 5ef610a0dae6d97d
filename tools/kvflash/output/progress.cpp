#include "output/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "system/os.h"
#include "system/signals.h"

namespace kvflash {

std::string format_bytes(double bytes) {
    char text[32];
    if (bytes < 1024.0) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    }
    return text;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

std::string format_duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

Progress::Progress(std::string label, std::uint64_t total, bool enabled, Unit unit)
    : label_(std::move(label)),
      total_(total),
      unit_(unit),
      enabled_(enabled),
      terminal_(stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::set_label(std::string label) { label_ = std::move(label); }

double Progress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::advance_to(std::uint64_t done) {
    done_ = total_ != 0 ? std::min(done, total_) : done;
    draw(false);
}

void Progress::note(const std::string& line) {
    if (!enabled_) return;
    clear_line();
    std::fprintf(stderr, "%s\n", line.c_str());
    draw(true);
}

void Progress::complete() {
    completed_ = true;
    if (total_ != 0) done_ = total_;
    draw(true);
}

void Progress::finish() {
    clear_line();
    enabled_ = false;
}

void Progress::clear_line() {
    if (!shown_ || !terminal_) return;
    const int columns = terminal_columns();
    std::fprintf(stderr, "\r%*s\r", std::max(columns - 1, 1), "");
    std::fflush(stderr);
    shown_ = false;
}

void Progress::draw(bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? static_cast<double>(done_) / elapsed : 0.0;
    int percent = total_ != 0 ? static_cast<int>(done_ * 100 / total_) : -1;
    // 100 % is shown only once the operation has succeeded.
    const bool held = percent >= 100 && !completed_;
    if (held) percent = 99;
    char figures[160];
    if (unit_ == Unit::sectors) {
        // An erase's sectors go by in runs (announced together, then erased
        // with one command): a rate or a time left would be made up.
        const std::string count = percent >= 0 ? std::to_string(done_) + " of " + plural(total_, "sector", "sectors")
                                               : plural(done_, "sector", "sectors");
        if (percent >= 0) {
            std::snprintf(figures, sizeof figures, "%3d%%  %s  %s", percent, count.c_str(),
                          format_duration(elapsed).c_str());
        } else {
            std::snprintf(figures, sizeof figures, "%s  %s", count.c_str(), format_duration(elapsed).c_str());
        }
    } else if (percent >= 0) {
        const double left = rate > 0.0 && !completed_ ? static_cast<double>(total_ - done_) / rate : 0.0;
        std::snprintf(figures, sizeof figures, "%3d%%  %s of %s  %s/s  %s left", percent,
                      format_bytes(static_cast<double>(done_)).c_str(),
                      format_bytes(static_cast<double>(total_)).c_str(), format_bytes(rate).c_str(),
                      format_duration(left).c_str());
    } else {
        std::snprintf(figures, sizeof figures, "%s  %s/s  %s", format_bytes(static_cast<double>(done_)).c_str(),
                      format_bytes(rate).c_str(), format_duration(elapsed).c_str());
    }

    if (!terminal_) {
        // One line per tenth done (or per 2 s when the total is unknown).
        const int tenth = percent >= 0 ? percent / 10 : static_cast<int>(elapsed / 2.0);
        if ((!force && tenth <= last_tenth_) || held) return;
        last_tenth_ = tenth;
        std::fprintf(stderr, "%s: %s\n", label_.c_str(), figures);
        std::fflush(stderr);
        return;
    }
    if (!force && shown_ && now - last_draw_ < std::chrono::milliseconds(80)) return;
    last_draw_ = now;
    const int columns = terminal_columns();
    std::string line = label_ + " ";
    const int room = columns - 1 - static_cast<int>(line.size()) - static_cast<int>(std::strlen(figures)) - 3;
    if (percent >= 0 && room >= 10) {
        const int width = std::min(room, 40);
        const int filled = width * percent / 100;
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    }
    line += figures;
    if (static_cast<int>(line.size()) > columns - 1) line.resize(static_cast<std::size_t>(std::max(columns - 1, 1)));
    std::fprintf(stderr, "\r%-*s", std::max(columns - 1, 1), line.c_str());
    std::fflush(stderr);
    shown_ = true;
}

std::int32_t KV_CALL progress_callback(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                       std::intptr_t user_data) {
    auto* feed = reinterpret_cast<ProgressFeed*>(user_data);
    if (feed == nullptr) return interrupted() ? 0 : 1;
    ++feed->calls;
    if (reason == 9) {
        // value points at the message a JIT module left.
        const char* message = reinterpret_cast<const char*>(value);
        std::string line = message != nullptr ? message : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        feed->jit_message = line;
        if (feed->progress != nullptr) feed->progress->note("JIT module: " + line);
    } else if (feed->step && feed->progress != nullptr) {
        feed->progress->advance_to(feed->step(reason, value, count));
    }
    if (interrupted()) {
        feed->cancelled = true;
        return 0;
    }
    return 1;
}

}  // namespace kvflash
