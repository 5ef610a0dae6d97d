// The command and response engine: commands as datagrams, response lines,
// response tokens, the synchronisation handshake and the unlock.
#pragma once

namespace kv {

// Token codes of the response table; a return code n has the token n + 4.
enum Token : int {
    kTokenNone = 0,
    kTokenOk = 2,
    kTokenSynchronized = 3,
    kTokenSuccess = 4,        // return code 0
    kTokenNotBlank = 12,      // return code 8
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
// The abort byte 0x1B alone, then the send delay.
void send_abort();
// One datagram of at most capacity bytes cut at its first CR LF; false when
// none arrived or it has no CR LF (logged).
bool read_response_line(char* buffer, int capacity);
int lookup_response_token(const char* line);
// Whether a token is a return code ("0" to "19"): an answer that leaves the
// bootloader at its prompt, so that a refusal is a complete exchange.
inline bool is_return_code(int token) { return token >= kTokenSuccess && token <= kTokenReadProtected; }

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
};
Exchange command_exchange(int send_failure, int read_failure, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// 1, -2 or -3.
int synchronise();
// "O 40523": 1, -2 or -18.
int unlock_bootloader();

}  // namespace kv
