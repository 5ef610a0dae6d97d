#include "system/driver_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/substitution.h"
#include "system/os.h"
#include "system/signals.h"

namespace kvflash {

const char* isp_return_code_name(int code) {
    static const char* const kNames[] = {
        "CMD_SUCCESS",       "INVALID_COMMAND", "SRC_ADDR_ERROR", "DST_ADDR_ERROR",
        "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED", "COUNT_ERROR", "INVALID_SECTOR",
        "SECTOR_NOT_BLANK",  "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "BUSY",
        "PARAM_ERROR",       "ADDR_ERROR",      "ADDR_NOT_MAPPED", "CMD_LOCKED",
        "INVALID_CODE",      "INVALID_BAUD_RATE", "INVALID_STOP_BIT", "CODE_READ_PROTECTION_ENABLED",
    };
    return code >= 0 && code < 20 ? kNames[code] : "";
}

DriverLog::~DriverLog() {
    if (temporary_) {
        forget_on_interrupt(path_);
        std::remove(path_.c_str());
    }
}

bool DriverLog::open(const std::string& user_log) {
    if (!user_log.empty()) {
        path_ = user_log;
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (f != nullptr) {
            std::fseek(f, 0, SEEK_END);
            const long end = std::ftell(f);
            offset_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
            std::fclose(f);
        }
        return true;
    }
    path_ = temporary_file("kvflash-log");
    // The driver keeps a log path of at most 259 characters.
    if (path_.empty() || path_.size() > 259) {
        if (!path_.empty()) std::remove(path_.c_str());
        path_.clear();
        return false;
    }
    temporary_ = true;
    remove_on_interrupt(path_);
    return true;
}

void DriverLog::begin_operation() {
    facts();
    facts_.recovered = 0;
    facts_.last = LogFacts::Last::nothing;
    facts_.command.clear();
    facts_.code = 0;
    facts_.unconfirmed.clear();
    facts_.gave_up.clear();
    last_retry_.clear();
}

namespace {
// A command line of the driver: a capital letter alone or followed by a blank
// ("J", "W 1073745920 512"), or the handshake. UU data lines never hold a blank.
bool is_command(const std::string& text) {
    if (text == "?" || text == "Synchronized") return true;
    return !text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() == 1 || text[1] == ' ');
}
}  // namespace

void DriverLog::take(const std::string& line) {
    auto strip = [](std::string t) {
        const auto end = t.find("\\d\\a");
        return end == std::string::npos ? t : t.substr(0, end);
    };
    if (line.rfind("tx> ", 0) == 0) {
        const std::string text = strip(line.substr(4));
        if (is_command(text)) {
            last_command_ = text;
            awaiting_answer_ = true;
        }
        return;
    }
    if (line.rfind("rx> ", 0) == 0) {
        ++facts_.answers;
        if (!awaiting_answer_ || flushing_) return;
        awaiting_answer_ = false;
        const std::string text = strip(line.substr(4));
        char* end = nullptr;
        const long code = std::strtol(text.c_str(), &end, 10);
        if (!text.empty() && *end == '\0' && code > 0 && code < 20) {
            facts_.last = LogFacts::Last::refusal;
            facts_.command = last_command_;
            facts_.code = static_cast<int>(code);
        } else {
            facts_.last = LogFacts::Last::nothing;
        }
        return;
    }
    if (line.rfind("debug> ", 0) != 0) return;
    const std::string text = line.substr(7);
    if (text == "Starting receive flush...") flushing_ = true;
    if (text == "End of receive flush") flushing_ = false;
    if (text == "Read - timeout, read 0 bytes" && !flushing_) {
        facts_.last = LogFacts::Last::no_answer;
        facts_.command = last_command_;
        awaiting_answer_ = false;
    }
    // "Stray answer: 9 cannot answer R 8192 900": the driver took that
    // return code for another command's answer, not for a refusal.
    if (text.rfind("Stray answer: ", 0) == 0 && facts_.last == LogFacts::Last::refusal) {
        facts_.last = LogFacts::Last::nothing;
    }
    // "Read not confirmed: the readings of a chunk disagree": a check of an
    // outcome that failed. Until another answer comes, it is what ended the
    // operation.
    if (text.find(" not confirmed: ") != std::string::npos) {
        facts_.last = LogFacts::Last::unconfirmed;
        facts_.unconfirmed = text;
        awaiting_answer_ = false;
    }
    // "Link recovery: R 8192 900, retry 1 of 1" (the last one) and
    // "Link recovery: R 8192 900 recovered".
    const std::string recovery = "Link recovery: ";
    if (text.rfind(recovery, 0) == 0 && text.size() > 10 && text.compare(text.size() - 10, 10, " recovered") == 0) {
        ++facts_.recovered;
        last_retry_.clear();
    } else if (text.rfind(recovery, 0) == 0) {
        const auto retry = text.rfind(", retry ");
        const auto of = text.rfind(" of ");
        if (retry != std::string::npos && of != std::string::npos && of > retry &&
            text.substr(retry + 8, of - retry - 8) == text.substr(of + 4)) {
            last_retry_ = text.substr(recovery.size(), retry - recovery.size());
        }
    }
    facts_.gave_up = last_retry_;
    // "Pace: send delay 0.35 ms": milliseconds, with a fraction when there is one.
    const std::string pace = "Pace: send delay ";
    if (text.rfind(pace, 0) == 0 && text.size() > pace.size() + 3 && text.compare(text.size() - 3, 3, " ms") == 0) {
        const std::string ms = text.substr(pace.size(), text.size() - pace.size() - 3);
        const bool number = ms.front() != '.' && ms.back() != '.' && std::count(ms.begin(), ms.end(), '.') <= 1 &&
                            ms.find_first_not_of("0123456789.") == std::string::npos;
        if (number) facts_.pace_ms = ms;
    }
}

namespace {
// Decodes n bytes of the log file into text.
void decode_into(std::string& text, const unsigned char* raw, std::size_t n) {
    text.resize(n);
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(kv::logsub::kInverse[raw[i]]);
}

constexpr unsigned char stored(char c) { return kv::logsub::substitute(c); }
}  // namespace

// One line of the file, as its stored bytes (its terminator left off), at
// most 4096 of them. A transfer's log is mostly data lines that take()
// passes over: a sent line that is no command, an answer that is not the
// first to a command. Those are told from their first stored bytes and only
// counted; every other line is decoded and taken.
void DriverLog::take_stored(const unsigned char* raw, std::size_t n) {
    const bool sent = n >= 4 && raw[0] == stored('t') && raw[1] == stored('x') && raw[2] == stored('>') &&
                      raw[3] == stored(' ');
    const bool received = !sent && n >= 4 && raw[0] == stored('r') && raw[1] == stored('x') &&
                          raw[2] == stored('>') && raw[3] == stored(' ');
    if (received && (!awaiting_answer_ || flushing_)) {
        ++facts_.answers;
        return;
    }
    if (sent && n >= 6) {
        // is_command(): "?", "Synchronized", or a capital letter followed
        // by a blank or by the line's end ("\d\a").
        const auto first = static_cast<char>(kv::logsub::kInverse[raw[4]]);
        const auto second = static_cast<char>(kv::logsub::kInverse[raw[5]]);
        const bool maybe = first == '?' || first == 'S' ||
                           (first >= 'A' && first <= 'Z' && (second == ' ' || second == '\\'));
        if (!maybe) return;
    }
    if (!sent && !received && !(n >= 7 && raw[0] == stored('d'))) return;
    decode_into(line_, raw, n);
    take(line_);
}

const LogFacts& DriverLog::facts() {
    if (path_.empty()) return facts_;
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return facts_;
    if (std::fseek(f, static_cast<long>(offset_), SEEK_SET) == 0) {
        std::vector<unsigned char> buffer(65536);
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            offset_ += n;
            const unsigned char* at = buffer.data();
            const unsigned char* const end = at + n;
            while (at < end) {
                const auto* stop = static_cast<const unsigned char*>(
                    std::memchr(at, kv::logsub::kLineTerminator, static_cast<std::size_t>(end - at)));
                const unsigned char* piece_end = stop != nullptr ? stop : end;
                // A line longer than 4096 bytes is taken by its first 4096.
                const std::size_t room = 4096 - std::min<std::size_t>(4096, partial_.size());
                const std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(piece_end - at));
                if (stop == nullptr) {
                    partial_.append(reinterpret_cast<const char*>(at), keep);
                    break;
                }
                if (partial_.empty()) {
                    take_stored(at, keep);
                } else {
                    partial_.append(reinterpret_cast<const char*>(at), keep);
                    take_stored(reinterpret_cast<const unsigned char*>(partial_.data()), partial_.size());
                    partial_.clear();
                }
                at = stop + 1;
            }
        }
    }
    std::fclose(f);
    return facts_;
}

}  // namespace kvflash
