#include "protocol/command.h"
#include "protocol/flash_commands.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/settings.h"
#include "core/state.h"
#include "link/channel.h"
#include "log/debug_log.h"
#include "protocol/pacing.h"
#include "platform/platform.h"

namespace kv {
namespace {

int g_last_token = kTokenNone;

// The longest line sent is 105 characters before its CR LF.
constexpr int kMaxLine = 105;

struct TokenRow {
    const char* text;
    int code;
};

constexpr TokenRow kTokenTable[] = {
    {"OK", 2},  {"Synchronized", 3}, {"RESEND", 24}, {"0", 4},   {"1", 5},   {"2", 6},
    {"3", 7},   {"4", 8},            {"5", 9},       {"6", 10},  {"7", 11},  {"8", 12},
    {"9", 13},  {"10", 14},          {"11", 15},     {"12", 16}, {"13", 17}, {"14", 18},
    {"15", 19}, {"16", 20},          {"17", 21},     {"18", 22}, {"19", 23}, {"", 0},
};

// An answer is read the moment it arrives, and a duplicate of it comes a
// moment behind. A line sent at once after the answer could leave before the
// copy lands, and the copy would then be taken for that line's answer: a
// command the target refused would read as done. So, without link recovery,
// a line that follows an answer first gives such a copy this long to land,
// and the drain drops it. A copy leaves the target right behind its answer.
// The data lines of a block need no wait: a copy that lands among them is
// drained before the next, and one that lands after them is no "OK" for
// their checksum. With link recovery the outcomes that a copy could fake are
// confirmed by observations of their own (a blank check after an erase, a
// second reading of a chunk, a block read back after a doubtful copy), and a
// copy that lands later than this wait is caught only by those anyway: the
// wait is left out.
constexpr std::uint32_t kCopyGuardUs = 100;

// With link recovery: how long the socket must stay quiet after a broken
// exchange before it runs again. Late lines of a transfer are as late as
// its own; an erase's answer, slow for the flash's sake, says nothing of
// them. Four times what the link shows now, at least kLeastSettleMs, at
// most the read time-out: a late answer that comes after it is told from
// the one due by the confirmations, and costs another exchange.
constexpr std::uint32_t kLeastSettleMs = 2;
constexpr std::uint32_t kLossWindowsInARow = 64;  // the factor after two (see link/channel.cpp)

std::uint32_t settle_window_ms() {
    const ChannelState& c = state().channel;
    std::uint64_t window = c.quick_answers ? (4ull * c.gap_us + 999) / 1000 : 4ull * c.answer_ms;
    // After loss windows that ran out twice in a row, the target may be
    // slower than anything seen yet: the late answers of the runs given up
    // are let through the flush, which lasts twice as long as the next
    // window.
    if (c.quick_answers && c.loss_window_factor >= kLossWindowsInARow) window = std::max(window, 2 * loss_window_ms());
    if (window < kLeastSettleMs) window = kLeastSettleMs;
    if (window > c.short_timeout_ms) window = c.short_timeout_ms;
    return static_cast<std::uint32_t>(window);
}

bool send_line(const char* text, bool data_line) {
    ChannelState& c = state().channel;
    if (c.answer_taken && !data_line && !link_recovery_on()) plat::sleep_us(kCopyGuardUs);
    c.answer_taken = false;
    c.aborted = false;
    c.flushed = false;
    wait_for_pace();
    // Whatever is still queued belongs to no exchange to come. A peer that
    // never falls quiet fails the line as a send would.
    if (!drain_receive()) return false;
    char datagram[kMaxLine + 3];
    const int n = std::snprintf(datagram, sizeof datagram, "%.*s\r\n", kMaxLine, text);
    if (send_datagram(datagram, n) == 0) return false;
    pause_after_datagram();
    return true;
}

// Cuts the received text at the first LF that is not the first byte and
// follows a CR; false (logged) when there is none.
bool cut_at_line_end(char* text, int length) {
    for (int i = 1; i < length; ++i) {
        if (text[i] == '\n' && text[i - 1] == '\r') {
            text[i - 1] = '\0';
            return true;
        }
    }
    log_line("Carriage return and/or line feed missing...");
    return false;
}

// One datagram of at most capacity bytes as a line; the buffer holds capacity + 1.
bool read_line_into(char* buffer, int capacity) {
    const int n = receive_datagram(buffer, capacity, true);
    if (n == 0) return false;
    state().channel.answer_taken = true;
    note_received();
    buffer[n] = '\0';
    log_data(kLogReceived, buffer, static_cast<std::size_t>(n));
    return cut_at_line_end(buffer, n);
}

constexpr std::uint32_t codes(std::initializer_list<int> list) {
    std::uint32_t mask = 0;
    for (const int code : list) mask |= 1u << code;
    return mask;
}

// The return codes of the ISP command set that each command can give, less
// INVALID_COMMAND (1) and PARAM_ERROR (12): no command formed here draws
// them, only one that reached the target garbled or a line that is no
// command. "P" may answer CMD_LOCKED (15): this bootloader's prepare needs
// the unlock. Anything else is another command's answer.
struct CommandCodes {
    char command;
    std::uint32_t codes;
};
constexpr CommandCodes kCommandCodes[] = {
    {'O', codes({0, 16})},                              // unlock: INVALID_CODE
    {'W', codes({0, 6, 13, 14, 19})},                   // COUNT, ADDR, ADDR_NOT_MAPPED, CRP
    {'R', codes({0, 6, 13, 14, 19})},
    {'P', codes({0, 7, 11, 15})},                       // INVALID_SECTOR, BUSY, CMD_LOCKED
    {'C', codes({0, 2, 3, 4, 5, 6, 9, 11, 15, 19})},    // address, count, NOT_PREPARED, BUSY, ...
    {'E', codes({0, 7, 9, 11, 15, 19})},
    {'I', codes({0, 7, 8})},                            // INVALID_SECTOR, SECTOR_NOT_BLANK
    {'M', codes({0, 2, 3, 4, 5, 6, 10, 13, 14, 19})},  // COMPARE_ERROR
    {'J', codes({0})},
    {'K', codes({0})},
    {'G', codes({0, 13, 14, 15, 19})},
};

}  // namespace

bool can_answer(const char* command, int token) {
    if (!is_return_code(token)) return false;
    const int code = token - kTokenSuccess;
    if (command[0] == '\0' || (command[1] != ' ' && command[1] != '\0')) return code != 1;
    for (const CommandCodes& row : kCommandCodes) {
        if (row.command == command[0]) return (row.codes >> code & 1u) != 0;
    }
    return code != 1;
}

int last_answer_token() { return g_last_token; }

bool send_command(const char* format, ...) {
    char text[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return send_line(text, false);
}

Exchange command_exchange(int send_failure, int read_failure, const char* format, ...) {
    char text[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!send_line(text, false)) {
        end_broken_exchange(true);
        return {send_failure, kTokenNone, false};
    }
    const std::uint64_t sent_at = plat::now_ms() - datagram_pause_ms();
    char line[kLineCapacity + 1];
    if (!read_line_into(line, kLineCapacity)) {
        end_broken_exchange(true);
        return {read_failure, kTokenNone, true};
    }
    ChannelState& c = state().channel;
    c.answer_ms = recent_high(c.answer_ms, plat::now_ms() - sent_at, 8);
    const int token = lookup_response_token(line);
    g_last_token = token;
    // A return code the command cannot give is the answer to something else
    // (a late copy of an earlier command, a stray "OK" that reached the
    // target at its prompt), and the command's own answer may still be on
    // its way.
    if (!is_return_code(token) || !can_answer(text, token)) {
        // The command's own "0" may still come and take the target into a
        // transfer ("W", "R"): the abort byte brings it back to its prompt.
        if (link_recovery_on() && is_return_code(token)) {
            char note[2 * kLineCapacity + 40];
            std::snprintf(note, sizeof note, "Stray answer: %.*s cannot answer %.*s", kLineCapacity, line, kMaxLine, text);
            log_line(note);
        }
        const bool transfer = (text[0] == 'W' || text[0] == 'R') && text[1] == ' ';
        end_broken_exchange(transfer && is_return_code(token) && token != kTokenInvalidCommand);
        return {1, token, true};
    }
    // A command answered as it can be after one loss window ran out: the
    // link carries answers again. After two in a row the answer may be a
    // late one to a run given up, from a target slower than anything seen:
    // the windows stay long until the exchange has gone through.
    if (c.loss_window_factor < kLossWindowsInARow) c.loss_window_factor = 1;
    return {1, token, false};
}

void end_broken_exchange(bool abort) {
    if (abort) send_abort();
    if (!link_recovery_on()) {
        flush_receive();
        return;
    }
    // With link recovery the flush is the settle window, learnt from the
    // link, and a recovery that follows sends nothing more before the
    // exchange runs again.
    state().channel.quiet = flush_receive_for(settle_window_ms());
    state().channel.flushed = true;
}

bool send_text_line(const char* text) { return send_line(text, false); }

bool send_data_line(const char* text) { return send_line(text, true); }

void send_abort() {
    const char abort_byte = 0x1B;
    wait_for_pace();
    send_datagram(&abort_byte, 1);
    state().channel.aborted = true;
    pause_after_abort();
}

bool read_response_line(char* buffer, int capacity) {
    // Room for the terminating NUL beyond the datagram's capacity.
    char line[kLineCapacity + 1];
    if (capacity > kLineCapacity) capacity = kLineCapacity;
    if (!read_line_into(line, capacity)) return false;
    std::memcpy(buffer, line, std::strlen(line) + 1);
    return true;
}

int lookup_response_token(const char* line) {
    for (const TokenRow* row = kTokenTable; row->code != 0; ++row) {
        if (std::strcmp(row->text, line) == 0) return row->code;
    }
    return kTokenNone;
}

namespace {

Attempt handshake() {
    // Every failure ends with the flush: an answer still on its way would
    // otherwise be the first command's.
    auto failed = [](int status, bool broken) {
        end_broken_exchange(false);
        return Attempt{status, broken};
    };
    if (!send_text_line("?")) return failed(-2, false);
    char line[kHandshakeCapacity + 1];
    if (!read_line_into(line, kHandshakeCapacity)) return failed(-2, true);
    if (lookup_response_token(line) != kTokenSynchronized) {
        flush_receive();
        return {1, false};
    }
    if (!send_command("Synchronized")) return failed(-2, false);
    if (!read_response_line(line, kHandshakeCapacity)) return failed(-3, true);
    return lookup_response_token(line) == kTokenOk ? Attempt{1, false} : failed(-3, true);
}

}  // namespace

bool link_recovery_on() { return settings().link_retries > 0; }

bool recover_link(const char* what, int* retries_done, int most) {
    const int limit = std::min(settings().link_retries, most);
    ChannelState& channel = state().channel;
    // KV_GIVE_UP_AFTER: a run that heard nothing from the target spends no
    // retry (a burst of losses, a cable pulled) until the target has been
    // silent that long; the handshake keeps its own limit.
    const bool silent = !channel.heard;
    channel.heard = false;
    const int give_up_s = most == kMostLinkRetries ? settings().give_up_after_s : 0;
    if (give_up_s > 0 && silent && *retries_done > 0) {
        if (plat::now_ms() - channel.last_heard_ms >= static_cast<std::uint64_t>(give_up_s) * 1000u) {
            // The run that just failed may have left while the link was still
            // down, its window reaching past the bound: one run more, sent
            // now, before the exchange gives up.
            if (channel.last_try) {
                channel.last_try = false;
                channel.loss_window_factor = 1;
                return false;
            }
            channel.last_try = true;
        }
    } else {
        if (*retries_done >= limit) {
            channel.loss_window_factor = 1;
            return false;
        }
        ++*retries_done;
    }
    // A loss: with automatic pacing, slower from here on.
    note_loss();
    // One abort byte and one flush: the broken exchange's own end may have
    // sent either already. A link that never falls quiet is not repaired by
    // running the exchange again: the call fails with what it has.
    const ChannelState& c = state().channel;
    const bool flushed = c.flushed;
    if (flushed && !c.quiet) return false;
    if (!c.aborted) send_abort();
    if (!flushed && !flush_receive_for(settle_window_ms())) return false;
    // The exchange that follows is the same command again: a late answer
    // to the one given up is an answer to it too, so the quiet read
    // time-out of a failed exchange is not waited here.
    state().channel.answer_overdue = false;
    char line[200];
    std::snprintf(line, sizeof line, "Link recovery: %s, retry %d of %d", what, *retries_done, limit);
    log_line(line);
    return true;
}

void note_recovered(const char* what, int retries_done) {
    if (retries_done == 0) return;
    state().channel.loss_window_factor = 1;
    note_recovery_done();
    char line[200];
    std::snprintf(line, sizeof line, "Link recovery: %s recovered", what);
    log_line(line);
}

QuickAnswers::QuickAnswers() : was_(state().channel.quick_answers) {
    if (link_recovery_on()) state().channel.quick_answers = true;
}

QuickAnswers::~QuickAnswers() { state().channel.quick_answers = was_; }

// The handshake is run again at most this many times, whatever the retry
// setting: a board that is not there (or not in its bootloader) is found out
// within about 25 s, and a lossy link that has not synchronised by then is
// no link to program over.
constexpr int kHandshakeRetries = 5;

int synchronise() {
    state().channel.answer_ms = 0;
    state().channel.gap_us = 0;
    state().channel.gap_count = 0;
    state().channel.loss_window_factor = 1;
    state().channel.copy_ms = 0;
    state().channel.erase_ms = 0;
    state().channel.erase_seen = false;
    state().channel.write_ceiling = 0;
    state().channel.write_credit = 0;
    state().channel.write_backoff = 0;
    state().channel.last_heard_ms = plat::now_ms();
    state().channel.last_try = false;
    forget_round_trips();
    reset_pace();
    if (!link_recovery_on()) return handshake().status;
    // A target left inside a transfer by a host that went away returns to
    // its prompt first.
    send_abort();
    return with_recovery("handshake", handshake, kHandshakeRetries);
}

bool resume_after_restart(int* resumes) {
    if (!link_recovery_on() || *resumes >= settings().link_retries) return false;
    ++*resumes;
    log_line("Link recovery: the target answers as one that restarted (locked); synchronising and unlocking again");
    send_abort();
    if (with_recovery("handshake", handshake, kHandshakeRetries) != 1) return false;
    return unlock_bootloader() == 1;
}

int unlock_bootloader() {
    // The unlock takes the target no flash work: its answer comes as a
    // transfer's do.
    const QuickAnswers quick;
    return with_recovery("O 40523", [] {
        const Exchange e = command_exchange(-2, -18, "O 40523");
        if (e.status != 1) return Attempt{e.status, e.broken};
        return Attempt{e.token == kTokenSuccess ? 1 : -18, e.broken};
    });
}

}  // namespace kv
