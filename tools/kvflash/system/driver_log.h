// The driver's debug log as kvflash reads it while it runs: into the user's
// --log file, or else into a temporary file of its own that goes with it.
// From it kvflash learns what the Parts of a failure were (which command the
// bootloader refused with which return code, or that no answer came), how
// many exchanges the driver recovered and the pace it reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvflash {

// The published LPC23xx/LPC24xx ISP return code names ("9" ->
// "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"); empty for an unknown code.
const char* isp_return_code_name(int code);

// What the log told since the operation began.
struct LogFacts {
    // unconfirmed: the driver's last word was that a check of an outcome
    // failed ("Read not confirmed: ...").
    enum class Last { nothing, refusal, no_answer, unconfirmed } last = Last::nothing;
    std::string command;  // the command refused or left unanswered
    std::string unconfirmed;  // the driver's line for a check that failed
    std::string gave_up;      // the exchange whose last retry began and did not recover
    int code = 0;         // the bootloader's return code of a refusal
    int recovered = 0;    // "Link recovery: ... recovered" since the operation began
    int answers = 0;      // datagrams received from the target, whole run
    std::string pace_ms;  // the N of the last "Pace: send delay N ms", whole run; empty: none
};

class DriverLog {
public:
    DriverLog() = default;
    ~DriverLog();
    DriverLog(const DriverLog&) = delete;
    DriverLog& operator=(const DriverLog&) = delete;

    // The user's log when given, else a temporary file; false when neither
    // can be had (kvflash then runs without what the log would tell).
    bool open(const std::string& user_log);
    const std::string& path() const { return path_; }

    // Starts a new operation: its failure is judged by what follows.
    void begin_operation();
    // Reads what the driver appended since the last look.
    const LogFacts& facts();

private:
    void take(const std::string& line);
    void take_stored(const unsigned char* raw, std::size_t n);

    std::string path_;
    bool temporary_ = false;
    std::uint64_t offset_ = 0;
    std::string partial_;  // the stored bytes of a line not yet ended
    std::string line_;     // the decoded text of the line being taken
    LogFacts facts_;
    std::string last_command_;
    bool awaiting_answer_ = false;
    bool flushing_ = false;
    std::string last_retry_;  // the exchange on its last retry
};

}  // namespace kvflash
