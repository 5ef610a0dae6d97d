// The command and response engine: commands as datagrams, response lines,
// response tokens, the synchronisation handshake and the unlock.
#pragma once

#include "core/settings.h"

namespace kv {

// Token codes of the response table; a return code n has the token n + 4.
enum Token : int {
    kTokenNone = 0,
    kTokenOk = 2,
    kTokenSynchronized = 3,
    kTokenSuccess = 4,        // return code 0
    kTokenInvalidCommand = 5, // return code 1
    kTokenNotBlank = 12,      // return code 8
    kTokenNotPrepared = 13,   // return code 9
    kTokenLocked = 19,        // return code 15
    kTokenReadProtected = 23, // return code 19
    kTokenResend = 24,
};

// Response capacities.
inline constexpr int kHandshakeCapacity = 60;
inline constexpr int kLineCapacity = 100;
inline constexpr int kVersionCapacity = 10;

// Formats (printf rules), appends CR LF, sends, waits the send delay.
bool send_command(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// The same for a text already formatted.
bool send_text_line(const char* text);
// A data line of a block written: the same, without first waiting for a
// copy of the answer before it (see command.cpp).
bool send_data_line(const char* text);
// The abort byte 0x1B alone, then the send delay.
void send_abort();
// One datagram of at most capacity bytes cut at its first CR LF; false when
// none arrived or it has no CR LF (logged).
bool read_response_line(char* buffer, int capacity);
int lookup_response_token(const char* line);
// Whether a token is a return code ("0" to "19"): an answer that leaves the
// bootloader at its prompt, so that a refusal is a complete exchange.
inline bool is_return_code(int token) { return token >= kTokenSuccess && token <= kTokenReadProtected; }

// Whether token is a return code that the command line (as sent) can give
// for arguments formed by this layer. Another return code is a stray answer,
// most often to a late copy of an earlier command: command_exchange takes it
// for a broken exchange, never for the command's refusal. INVALID_COMMAND
// answers no command formed here.
bool can_answer(const char* command, int token);

// Ends an exchange that broke (silence, a line cut short, an answer that is
// no return code where one was due): the abort byte when asked, then the
// receive flush, so that nothing of it is read as a later command's answer.
void end_broken_exchange(bool abort);

// The single-line exchange the command operations build on: sends the
// formatted command and reads its first answer. On success status is 1 and
// token the answer's token; a failed send gives send_failure, a missing or
// unterminated answer read_failure, each after the abort byte and a receive
// flush. A first answer that is no return code is flushed after as well.
struct Exchange {
    int status;
    int token;
    bool broken;  // silence, a cut line, or an answer that is no return code
};
Exchange command_exchange(int send_failure, int read_failure, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- link recovery (KV_LINK_RETRIES) ------------------------------------
//
// With kv::settings().link_retries at 0 nothing here runs again. Otherwise an
// exchange that broke (silence, a cut or unexpected answer, a write that gave
// up after its third "RESEND") is run again, up to that many times, after the
// abort byte has brought the bootloader back to its prompt and the socket has
// been quiet for the settle window: four times what the link shows now (a
// recent high estimate of the silence before an answer), at least 2 ms, at
// most the read time-out. One abort byte and one flush per recovery.

// One run of a repeatable exchange: its status, and whether it broke.
struct Attempt {
    int status;
    bool broken;
};

bool link_recovery_on();
// After a broken run of the exchange `what` (retries_done runs again so
// far): the abort byte, the settle window, the log line, and true when it is
// to be run again; false when recovery is off or no retry is left (of the
// retry setting, or of `limit` when that is lower).
bool recover_link(const char* what, int* retries_done, int limit = kMostLinkRetries);
// Logs the recovery when the exchange succeeded after a retry.
void note_recovered(const char* what, int retries_done);

// Held over exchanges whose answers take the target no flash work: the
// blocks of a write, the chunks of a read, the prepare before a copy. With
// link recovery on, a line or answer of theirs that does not come within a
// window learnt from such answers (eight times a recent high estimate of the
// silence before one, at least 2 ms, at most the read time-out) is taken for
// lost, and a recovery inside it settles for a window learnt the same way.
class QuickAnswers {
public:
    QuickAnswers();
    ~QuickAnswers();
    QuickAnswers(const QuickAnswers&) = delete;
    QuickAnswers& operator=(const QuickAnswers&) = delete;

private:
    bool was_;
};

// Runs attempt (returning Attempt) until it does not break or no retry is
// left (of the retry setting, or of `limit` when that is lower).
template <class Run>
int with_recovery(const char* what, Run attempt, int limit = kMostLinkRetries) {
    int retries = 0;
    for (;;) {
        const Attempt a = attempt();
        if (!a.broken) {
            if (a.status == 1 || a.status == 2 || a.status == 3) note_recovered(what, retries);
            return a.status;
        }
        if (!recover_link(what, &retries, limit)) return a.status;
    }
}

// With link recovery, after an answer that only a target that restarted
// gives (CMD_LOCKED, "15", to a command sent after the unlock): the
// handshake and the unlock again, so that the work goes on from its last
// confirmed step. true when the target is back; false when recovery is off,
// the handshake or the unlock failed, or *resumes reached the retry setting.
bool resume_after_restart(int* resumes);
// The token of the last first answer that command_exchange read.
int last_answer_token();

// 1, -2 or -3.
int synchronise();
// "O 40523": 1, -2 or -18.
int unlock_bootloader();

}  // namespace kv
