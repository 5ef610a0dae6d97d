#include "protocol/transfer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/settings.h"
#include "core/state.h"
#include "devices/devices.h"
#include "link/channel.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"
#include "protocol/flash_commands.h"
#include "protocol/read_request.h"

namespace kv {
namespace {

constexpr std::uint32_t kWriteBlock = 512;
constexpr int kLineBytes = 45;
constexpr int kResendLimit = 3;
constexpr std::uint32_t kResendGiveUpPauseMs = 1000;
constexpr std::uint32_t kBootloaderRamEnd = kRamBase + 0x1000;  // the bootloader's own 4 KB

char uu_char(unsigned six) { return six == 0 ? '`' : static_cast<char>(0x20 + six); }
unsigned uu_value(char c) { return c == '`' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c) - 0x20u) & 0x3Fu; }
int uu_length(char c) { return c == '`' ? 0 : static_cast<unsigned char>(c) - 0x20; }

std::uint32_t raise_to_word(std::uint32_t n) { return (n + 3u) & ~3u; }

// The part of a block or chunk that broke to run again with link recovery:
// half of it, whole words, at least one line's worth.
constexpr std::uint32_t kSmallestPart = 44;
std::uint32_t smaller_part(std::uint32_t size) {
    const std::uint32_t half = (size / 2) & ~3u;
    if (half >= kSmallestPart) return half;
    return size < kSmallestPart ? size : kSmallestPart;
}

// With link recovery, a chunk whose readings disagree this many times (or
// are in doubt; fewer when the retry setting is lower) is read again in a
// smaller part, down to kSmallestPart.
constexpr int kDisagreementsBeforeSplit = 2;

// The size of the chunk that starts at request with left bytes still to
// read: at most largest (a whole chunk unless link recovery made it
// smaller), and cut at the end of the bootloader's RAM area, so
// that the checksum exemption of a chunk that touches that area never covers
// a byte above it.
std::uint32_t chunk_at(std::uint32_t request, std::uint32_t left, std::uint32_t largest = kReadChunk) {
    std::uint32_t size = left < largest ? left : largest;
    if (request < kBootloaderRamEnd && std::uint64_t{request} + size > kBootloaderRamEnd) {
        size = kBootloaderRamEnd - request;
    }
    return size;
}

// The bootloader's checksum line: decimal digits and nothing else. A line
// that is no number matches no chunk; read leniently, a data line taken for
// the checksum would pass as the sum 0 of a chunk of zeros.
bool parse_checksum(const char* line, std::uint32_t* value) {
    if (*line == '\0') return false;
    std::uint64_t v = 0;
    for (const char* p = line; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10u + static_cast<std::uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Sends one block's lines and its checksum. false: a send failed.
bool send_block(const std::uint8_t* block, std::uint32_t size) {
    std::uint32_t checksum = 0;
    char line[64];
    for (std::uint32_t at = 0; at < size; at += kLineBytes) {
        const int n = static_cast<int>(size - at < kLineBytes ? size - at : kLineBytes);
        uu_encode_line(n, block + at, line);
        if (!send_data_line(line)) return false;
        for (int i = 0; i < n; ++i) checksum += block[at + static_cast<std::uint32_t>(i)];
    }
    return send_command("%lu", static_cast<unsigned long>(checksum));
}

class ReadSession {
public:
    // compared: the caller compares what is read with what it expects,
    // which a stale or reordered answer cannot fake, so one reading of each
    // chunk is enough. first_answer_ms (with link recovery): the answer to
    // the first "R" is waited for this long rather than the loss window of a
    // transfer (the target may still be busy with a copy whose answer was
    // lost); once the target has answered, it is at its prompt, and the rest
    // is waited for as any transfer's lines.
    ReadSession(std::uint32_t start, std::uint32_t end, std::uint8_t* destination, bool compared = false,
                std::uint32_t first_answer_ms = 0)
        : start_(start),
          count_(end - start + 1),
          destination_(destination),
          compared_(compared),
          patient_start_(first_answer_ms != 0) {
        if (patient_start_) state().channel.answer_window_ms = first_answer_ms;
    }
    ~ReadSession() { end_patient_start(); }
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    int run();

private:
    // What a phase leaves the session to do: the next phase of this chunk,
    // the chunk from its request (or its "RESEND") again, or the end with
    // result_.
    enum class Next { proceed, again, stop };

    int begin();
    int finish();
    // The phases of one chunk, in turn.
    Next ask_for_chunk();
    Next take_chunk();
    Next settle_chunk();
    Next resend_or_recover();
    // Parts of settle_chunk.
    Next confirm_reading(const std::uint8_t* got, std::uint32_t* common);
    Next doubt_without_recovery();
    void accept_chunk(const std::uint8_t* got, std::uint32_t common);

    void end_patient_start() {
        if (patient_start_) state().channel.answer_window_ms = 0;
    }
    Next stop(int status) {
        result_ = status;
        return Next::stop;
    }
    // Link recovery: a chunk whose exchange broke is asked for again ("R" for
    // that chunk) in a smaller part, with three "RESEND"s of its own. A part
    // that got a sound reading since its retries were last charged (its
    // lines and checksum agreed, only the confirmation is missing) made
    // progress: its retries start fresh, up to the retry setting times per
    // part, so that a part that keeps half answering still ends.
    bool retry_chunk() {
        if (answered_ && renewals_ < settings().link_retries) {
            ++renewals_;
            chunk_retries_ = 0;
        }
        answered_ = false;
        if (!recover_link(what_, &chunk_retries_)) return false;
        resends_ = 0;
        read_in_smaller_part();
        return true;
    }
    Next retry_or_fail() {
        if (retry_chunk()) return Next::again;
        return stop(fail_mapped(-18, true));
    }
    // With link recovery a chunk that broke is asked for again in a smaller
    // part, as a block written (see write_memory).
    void read_in_smaller_part() {
        resending_ = false;
        confirming_ = false;  // a reading of another size compares with nothing
        chunk_size_ = smaller_part(chunk_size_);
        largest_ = chunk_size_;
    }
    int fail_mapped(int status, bool abort) {
        // Answers of the exchange given up may still be on their way; left in
        // the socket they would be read as the answers to the next command,
        // a whole chunk of this address taken for the chunk of another.
        end_broken_exchange(abort);
        return refused(status);
    }
    // A return code other than "0" to the "R": a complete exchange, the
    // bootloader back at its prompt, nothing left to flush.
    int refused(int status) {
        quick_.reset();
        if (unmapped_) set_vector_mapping(0);
        return status;
    }
    // Receives the lines of one chunk; -1 when a line is missing or malformed.
    // 1: the chunk's lines were taken; *misshapen when a line announced
    // other than what was due (without link recovery; with it that is -1).
    int receive_chunk(std::uint32_t chunk_size, std::uint8_t* chunk, std::uint32_t* decoded, bool* misshapen);

    const std::uint32_t start_;
    const std::uint32_t count_;
    std::uint8_t* const destination_;
    bool unmapped_ = false;
    const bool compared_;
    const bool patient_start_;
    std::optional<QuickAnswers> quick_;  // over the chunks
    int result_ = 1;

    std::unique_ptr<std::uint8_t[]> chunk_;
    // A chunk's earlier reading, kept while it is read again.
    std::unique_ptr<std::uint8_t[]> earlier_;
    std::uint32_t aligned_start_ = 0;
    std::uint32_t total_ = 0;    // the words read, from aligned_start_
    std::uint32_t request_ = 0;  // where the chunk due starts
    std::uint32_t chunk_size_ = 0;
    std::uint32_t largest_ = kReadChunk;  // a chunk's size at most, smaller after a recovery
    std::uint32_t done_ = 0;     // settled, from aligned_start_
    std::uint32_t written_ = 0;  // into the destination
    // The request in force: its bytes from request_ on and its lead word.
    std::uint32_t asked_ = 0;
    std::uint32_t lead_ = 0;
    char what_[48] = "";
    // The last reading's lines and checksum agree and carry what was asked.
    bool sound_ = false;
    bool resending_ = false;
    int resends_ = 0;
    int chunk_retries_ = 0;
    // A sound reading of the part since its retries were last charged, and
    // how often its retries started fresh for one.
    bool answered_ = false;
    int renewals_ = 0;
    // With link recovery: the reading to confirm, and how often the chunk
    // has been read again.
    bool confirming_ = false;
    std::uint32_t earlier_size_ = 0;
    std::uint32_t earlier_lead_ = 0;
    int readings_again_ = 0;
    // The shapes of the session's requests (see shape_read_request).
    std::uint32_t shape_ = 0;
    std::uint32_t requests_ = 0;
    std::array<std::uint32_t, kReadShapes> sizes_asked_{};
};

int ReadSession::receive_chunk(std::uint32_t chunk_size, std::uint8_t* chunk, std::uint32_t* decoded,
                               bool* misshapen) {
    const std::uint32_t lines = (chunk_size + kLineBytes - 1) / kLineBytes;
    std::uint32_t position = 0;
    *misshapen = false;
    for (std::uint32_t i = 0; i < lines; ++i) {
        char line[kLineCapacity];
        if (!read_response_line(line, kLineCapacity)) return -1;
        const int n = line[0] == '\0' ? 0 : uu_length(line[0]);
        // A line that announces more than a line holds, or more than the
        // chunk has room for, is not the bootloader's; nor is one that
        // announces other than what is left of the chunk (a whole line but
        // for the last).
        const std::uint32_t due = chunk_size - position < kLineBytes ? chunk_size - position : kLineBytes;
        if (n < 0 || n > kLineBytes || position + static_cast<std::uint32_t>(n) > kReadChunk) return -1;
        // Only a chunk's last line may be short: a short line before another
        // is one that came out of its place (a plain-sum checksum does not
        // see two lines swapped). Without link recovery such a chunk is a
        // mismatch, asked for again with "RESEND" as any other.
        if (static_cast<std::uint32_t>(n) != due) {
            if (link_recovery_on()) return -1;
            *misshapen = true;
        }
        uu_decode_line(n, line + 1, chunk + position);
        position += static_cast<std::uint32_t>(n);
    }
    *decoded = position;
    return 1;
}

int ReadSession::run() {
    const int begun = begin();
    if (begun != 1) return begun;
    while (done_ < total_) {
        Next next = resending_ ? Next::proceed : ask_for_chunk();
        if (next == Next::proceed) next = take_chunk();
        if (next == Next::proceed) next = sound_ ? settle_chunk() : resend_or_recover();
        if (next == Next::stop) return result_;
    }
    return finish();
}

int ReadSession::begin() {
    chunk_.reset(new (std::nothrow) std::uint8_t[kReadChunk]);
    earlier_.reset(new (std::nothrow) std::uint8_t[kReadChunk]);
    if (!chunk_ || !earlier_) return -19;
    std::memset(destination_, 0, count_);
    std::memset(chunk_.get(), 0, kReadChunk);
    aligned_start_ = start_ & ~3u;
    request_ = aligned_start_;
    total_ = raise_to_word(count_ + (start_ & 3u));
    chunk_size_ = chunk_at(request_, total_);
    asked_ = chunk_size_;
    if (start_ < 64) {
        const int mapped = set_vector_mapping(1);
        if (mapped != 1) {
            log_line("Failed to map bootrom vectors");
            flush_receive();  // as after any failed read (fail_mapped)
            return mapped;
        }
        unmapped_ = true;
    }
    if (!patient_start_) quick_.emplace();
    return 1;
}

int ReadSession::finish() {
    chunk_.reset();
    quick_.reset();
    if (unmapped_) {
        const int mapped = set_vector_mapping(0);
        if (mapped != 1) return mapped;
    }
    return 1;
}

// Shapes the next request (shape_read_request) and sends it.
ReadSession::Next ReadSession::ask_for_chunk() {
    ReadRequestFacts facts;
    facts.recovery = link_recovery_on();
    facts.compared = compared_;
    facts.confirming = confirming_;
    facts.request = request_;
    facts.chunk_size = chunk_size_;
    facts.left = total_ - done_;
    facts.earlier_size = earlier_size_;
    facts.earlier_lead = earlier_lead_;
    facts.shape = shape_;
    facts.requests = requests_;
    facts.recent = sizes_asked_;
    const ReadRequest shaped = shape_read_request(facts);
    if (shaped.turned) ++shape_;
    asked_ = shaped.asked;
    lead_ = shaped.lead;
    sizes_asked_[requests_++ % kReadShapes] = asked_ + lead_;
    std::snprintf(what_, sizeof what_, "R %lu %lu", static_cast<unsigned long>(request_ - lead_),
                  static_cast<unsigned long>(asked_ + lead_));
    const Exchange r = command_exchange(-2, -18, "%s", what_);
    if (r.broken && retry_chunk()) return Next::again;
    if (r.status != 1) return stop(refused(r.status));  // the exchange aborted and flushed
    if (r.token == kTokenReadProtected) return stop(refused(-21));
    if (r.token != kTokenSuccess) return stop(refused(-18));  // flushed by the exchange unless a return code
    if (!quick_) {  // the target answered: at its prompt
        end_patient_start();
        quick_.emplace();
    }
    return Next::proceed;
}

// The chunk's lines and its checksum line; sound_ when they agree and carry
// the bytes asked for. A chunk whose lines carry other than the bytes asked
// for counts as a mismatch: accepting it would report bytes never received.
ReadSession::Next ReadSession::take_chunk() {
    std::uint32_t decoded = 0;
    bool misshapen = false;
    if (receive_chunk(asked_ + lead_, chunk_.get(), &decoded, &misshapen) < 0) return retry_or_fail();
    std::uint32_t sum = 0;
    bool exempt = false;
    for (std::uint32_t i = 0; i < decoded; ++i) {
        sum += chunk_[i];
        const std::uint32_t address = request_ - lead_ + i;
        if (address >= kRamBase && address < kBootloaderRamEnd) {
            chunk_[i] = 0;
            exempt = true;
        }
    }
    char line[kLineCapacity];
    if (!read_response_line(line, kLineCapacity)) return retry_or_fail();
    std::uint32_t announced = 0;
    const bool matches = parse_checksum(line, &announced) && announced == sum;
    sound_ = (matches || exempt) && decoded == asked_ + lead_ && !misshapen;
    if (sound_) answered_ = true;
    return Next::proceed;
}

// A sound reading: its "OK", then, where the reading alone is not enough,
// the confirmation; then the chunk is taken.
ReadSession::Next ReadSession::settle_chunk() {
    if (!send_command("OK")) return stop(fail_mapped(-2, true));
    const std::uint8_t* got = chunk_.get() + lead_;  // the bytes from request_ on
    // The bytes this reading settles: all it carries, or with link recovery
    // those it shares with the reading it agrees with.
    std::uint32_t common = asked_;
    const Next next = !link_recovery_on() ? doubt_without_recovery()
                      : compared_         ? Next::proceed
                                          : confirm_reading(got, &common);
    if (next != Next::proceed) return next;
    accept_chunk(got, common);
    return Next::again;
}

// With link recovery no chunk is taken on one reading: the protocol numbers
// nothing, and a reading may be another's answer (a late copy of a whole
// answer, an "R" that reached the target twice) or carry two lines swapped
// (a plain sum keeps its value). Each chunk is read again until two readings
// in a row agree with no datagram too many before, between or after them; up
// to the retry setting more readings, else the read fails with -18. Without
// link recovery only a chunk with two lines alike can tell it was disturbed,
// and is not confirmed (see the header).
ReadSession::Next ReadSession::confirm_reading(const std::uint8_t* got, std::uint32_t* common) {
    // A datagram dropped before this reading's "R" came after the reading
    // before; one dropped before its "OK", or queued now, came within or
    // after this one.
    const bool doubt = take_doubt() || datagram_arrives_within(0);
    *common = earlier_size_ < asked_ ? earlier_size_ : asked_;
    if (!doubt && confirming_ && std::memcmp(earlier_.get(), got, *common) == 0) return Next::proceed;
    if (confirming_ || doubt) {
        // Readings that keep disagreeing are read in smaller parts, as a
        // chunk that broke: on a link that spoils one datagram in so many, a
        // smaller part has fewer to spoil. Each part has the readings of a
        // chunk.
        if (readings_again_ >= std::min(kDisagreementsBeforeSplit, settings().link_retries) &&
            chunk_size_ > kSmallestPart) {
            read_in_smaller_part();
            readings_again_ = 0;
            log_line("Confirming: the readings disagree; read again in smaller parts");
            return Next::again;
        }
        if (readings_again_ == settings().link_retries) {
            log_line("Read not confirmed: the readings of a chunk disagree");
            return stop(fail_mapped(-18, false));
        }
        ++readings_again_;
    }
    std::memcpy(earlier_.get(), got, asked_);
    earlier_size_ = asked_;
    earlier_lead_ = lead_;
    confirming_ = !doubt;
    resending_ = false;
    return Next::again;
}

// Without link recovery a datagram too many around this reading (dropped
// before its "OK", or queued now) is the one sign that it may be another
// request's answer: the chunk is asked for again, which costs nothing on a
// clean link, and after kResendLimit such readings in a row the read fails.
ReadSession::Next ReadSession::doubt_without_recovery() {
    if (!take_doubt() && !datagram_arrives_within(0)) return Next::proceed;
    if (++readings_again_ == kResendLimit) {
        log_line("Read not confirmed: a datagram too many around each reading");
        return stop(fail_mapped(-18, false));
    }
    log_line("Reading again: a datagram too many");
    resending_ = false;
    return Next::again;
}

// The settled bytes into the destination, and the next chunk due: twice the
// size of this one after a recovery, up to a whole chunk.
void ReadSession::accept_chunk(const std::uint8_t* got, std::uint32_t common) {
    confirming_ = false;
    readings_again_ = 0;
    note_recovered(what_, chunk_retries_ + renewals_);
    chunk_retries_ = 0;
    answered_ = false;
    renewals_ = 0;
    const std::uint32_t skip = request_ == aligned_start_ ? (start_ & 3u) : 0u;
    std::uint32_t take = common - skip;
    if (take > count_ - written_) take = count_ - written_;
    std::memcpy(destination_ + written_, got + skip, take);
    written_ += take;
    done_ += common;
    request_ += common;
    largest_ = largest_ * 2 < kReadChunk ? largest_ * 2 : kReadChunk;
    chunk_size_ = chunk_at(request_, total_ - done_, largest_);
    resending_ = false;
}

// A reading whose checksum or lines do not agree: "RESEND", up to
// kResendLimit in a row; then "OK" and, with link recovery, the chunk asked
// for again in a smaller part.
ReadSession::Next ReadSession::resend_or_recover() {
    if (++resends_ == kResendLimit) {
        log_line("Giving up - had to request resend of chunk too many times...");
        if (!send_command("OK")) return stop(fail_mapped(-2, true));
        if (retry_chunk()) return Next::again;
        return stop(fail_mapped(-18, false));
    }
    if (!send_command("RESEND")) return stop(fail_mapped(-2, true));
    resending_ = true;
    return Next::again;
}

}  // namespace

void uu_encode_line(int n, const std::uint8_t* source, char* line) {
    int out = 0;
    line[out++] = uu_char(static_cast<unsigned>(n));
    for (int i = 0; i < n; i += 3) {
        const unsigned b0 = source[i];
        const unsigned b1 = i + 1 < n ? source[i + 1] : 0u;
        const unsigned b2 = i + 2 < n ? source[i + 2] : 0u;
        line[out++] = uu_char(b0 >> 2);
        line[out++] = uu_char(((b0 & 3u) << 4) | (b1 >> 4));
        line[out++] = uu_char(((b1 & 0x0Fu) << 2) | (b2 >> 6));
        line[out++] = uu_char(b2 & 0x3Fu);
    }
    line[out] = '\0';
}

void uu_decode_line(int n, const char* text, std::uint8_t* out) {
    std::uint8_t bytes[kLineBytes + 3] = {};
    if (n > kLineBytes) n = kLineBytes;
    const std::size_t length = std::strlen(text);
    const int groups = (n + 2) / 3;
    for (int g = 0; g < groups && static_cast<std::size_t>(4 * g) < length; ++g) {
        // A group cut short by the end of the text decodes with zeros for what is missing.
        unsigned s[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = static_cast<std::size_t>(4 * g + k);
            if (at < length) s[k] = uu_value(text[at]);
        }
        bytes[3 * g] = static_cast<std::uint8_t>((s[0] << 2) | ((s[1] >> 4) & 3u));
        bytes[3 * g + 1] = static_cast<std::uint8_t>((s[1] << 4) | ((s[2] >> 2) & 0x0Fu));
        bytes[3 * g + 2] = static_cast<std::uint8_t>((s[2] << 6) | (s[3] & 0x3Fu));
    }
    std::memcpy(out, bytes, static_cast<std::size_t>(n));
}

namespace {

char g_write_detail[160];
// Copies whose own answer did not decide them (lost, refused as not
// prepared, not confirmed by the compare), counted over the process.
std::uint32_t g_copies_in_doubt = 0;

// One block, from its "W" to the "OK" of its checksum. resends is the call's
// counter of "RESEND" answers.
Attempt write_block(std::uint32_t ram_address, const std::uint8_t* block, std::uint32_t size, int* resends) {
    const Exchange w = command_exchange(-2, -18, "W %lu %lu", static_cast<unsigned long>(ram_address),
                                        static_cast<unsigned long>(size));
    if (w.status != 1) return {w.status, w.broken};
    if (w.token != kTokenSuccess) return {-18, w.broken};
    for (;;) {
        if (!send_block(block, size)) {
            end_broken_exchange(true);
            return {-2, false};
        }
        char line[kLineCapacity];
        if (!read_response_line(line, kLineCapacity)) {
            end_broken_exchange(true);
            return {-18, true};
        }
        const int token = lookup_response_token(line);
        if (token == kTokenOk) return {1, false};
        if (token != kTokenResend) {
            end_broken_exchange(true);
            return {-18, true};
        }
        if (++*resends >= kResendLimit) {
            // The bootloader still waits for the block's lines: the abort
            // byte brings it back to its prompt for the next command. With
            // link recovery the block runs again after the settle window
            // rather than the fixed pause.
            if (link_recovery_on()) {
                end_broken_exchange(true);
                return {-18, true};
            }
            send_abort();
            plat::sleep_ms(kResendGiveUpPauseMs);
            flush_receive();
            return {-18, true};
        }
    }
}

enum class FlashHolds { image, blank, other, unreadable };

std::uint32_t copy_window_ms(std::uint32_t count);

// What the flash holds at address after a copy whose answer was lost. The
// answer may only be late, the target still busy with the copy and its
// answers behind it: the first answer of the read-back is waited for as
// long as the copy's own answer. Once it came the target is at its prompt, and the
// rest is waited for as any transfer's lines (a line lost there costs a
// loss window and a settle window learnt from the link, not a read
// time-out and four times the slowest answer, an erase's).
FlashHolds flash_after_copy(std::uint32_t address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    std::unique_ptr<std::uint8_t[]> read(new (std::nothrow) std::uint8_t[count]);
    if (!read || ReadSession(address, address + count - 1, read.get(), false, copy_window_ms(count)).run() != 1) {
        return FlashHolds::unreadable;
    }
    bool image = true;
    bool blank = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t expected = i < given ? data[i] : 0;
        if (read[i] != expected) image = false;
        if (read[i] != 0xFF) blank = false;
    }
    return image ? FlashHolds::image : blank ? FlashHolds::blank : FlashHolds::other;
}

// After a copy answered "0", with link recovery: the flash compared with the
// staged bytes by the bootloader ("M"), since that "0" may be a late copy of
// the prepare's with the "C" itself lost. 1 the same, 0 different (or the
// answer broke), -1 when the bootloader will not compare (code read
// protection), so that the copy's own answer is all there is.
int copy_compares(std::uint32_t address, std::uint32_t count) {
    const QuickAnswers quick;
    const Exchange m = command_exchange(-2, -18, "M %lu %lu %lu", static_cast<unsigned long>(address),
                                        static_cast<unsigned long>(kRamWorkArea), static_cast<unsigned long>(count));
    if (m.status != 1 || m.broken) return 0;
    if (m.token == kTokenSuccess) return 1;
    if (m.token == kTokenReadProtected) return -1;
    // "10" and its offset line, or any other refusal: flushed, not the same.
    end_broken_exchange(false);
    return 0;
}

// A part programs 256 bytes in about a millisecond.
constexpr std::uint32_t kCopyMsPer256 = 1;

// The copy's exchange. With link recovery a missing answer is taken for lost
// after a window learnt from the link rather than after the read time-out:
// eight times the longest silence seen before a transfer's line (at least
// 100 ms) for the way there and back, plus four times the longest a copy's
// answer has taken, or the part's programming time for the count when that
// is longer. It is never longer than the read time-out. A copy whose answer
// is taken for lost is read back before anything is copied again, so a
// window too short costs time, never a page programmed twice.
std::uint32_t copy_window_ms(std::uint32_t count) {
    const ChannelState& c = state().channel;
    const std::uint64_t work = std::max<std::uint64_t>(c.copy_ms, (count + 255) / 256 * kCopyMsPer256);
    const std::uint64_t window = loss_window_ms() + 4 * work;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(window, c.short_timeout_ms));
}

Exchange timed_copy(const char* what, std::uint32_t count) {
    ChannelState& c = state().channel;
    if (!link_recovery_on()) return command_exchange(-2, -18, "%s", what);
    c.answer_window_ms = copy_window_ms(count);
    const std::uint64_t sent = plat::now_ms();
    const Exchange e = command_exchange(-2, -18, "%s", what);
    c.answer_window_ms = 0;
    if (e.status == 1 && !e.broken) {
        const std::uint64_t took = plat::now_ms() - sent;
        c.copy_ms = recent_high(c.copy_ms, std::min<std::uint64_t>(took, c.short_timeout_ms), 8);
    }
    return e;
}

int write_confirmed(std::uint32_t ram_address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count);

// A copy whose answer was lost, decided by what the flash holds (not blank):
// the image is done; anything else fails with a detail naming the block.
int copy_decided(std::uint32_t address, FlashHolds check) {
    if (check == FlashHolds::image) return 1;
    std::snprintf(g_write_detail, sizeof g_write_detail,
                  "(programming - the block at 0x%08lX %s after a lost answer; erase its sector and program again)",
                  static_cast<unsigned long>(address),
                  check == FlashHolds::other ? "differs from the image" : "could not be read back");
    return -18;
}

// The copy of the staged bytes into flash. A flash page is programmed once
// between erases, so a copy whose answer was lost is never sent again
// blindly: the block is read back, and only a blank block is copied again.
int copy_to_flash(std::uint32_t address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    char what[64];
    std::snprintf(what, sizeof what, "C %lu %lu %lu", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(kRamWorkArea), static_cast<unsigned long>(count));
    int retries = 0;
    int resumes = 0;
    // A target that restarted (a prepare or copy refused as locked) has
    // lost what RAM held: after the handshake and the unlock the block is
    // staged again, and prepared and copied from there.
    auto resumed = [&] {
        if (last_answer_token() != kTokenLocked || !resume_after_restart(&resumes)) return false;
        return write_confirmed(kRamWorkArea, data, given, count) == 1;
    };
    for (;;) {
        if (prepare_all_sectors() != 1) {
            if (resumed()) continue;
            end_broken_exchange(true);
            return -2;
        }
        const Exchange c = timed_copy(what, count);
        if (c.status == 1 && !c.broken && c.token == kTokenLocked && resumed()) continue;
        bool broken = c.broken;
        // With link recovery, "9" right after this copy's own prepare
        // answered "0" is no answer a sound exchange gives: that "0" was
        // another's (the "P" lost), or a command that reached the target
        // late used the preparation up. The copy did nothing; it is handled
        // as a copy whose answer was lost: read back, and a blank block is
        // prepared and copied again.
        if (!broken && c.status == 1 && c.token == kTokenNotPrepared && link_recovery_on()) {
            log_line("Copy not confirmed: refused as not prepared right after its prepare");
            broken = true;
        }
        if (!broken) {
            const int status = c.status != 1 ? c.status : c.token == kTokenSuccess ? 1 : -18;
            if (status == 1 && link_recovery_on() && copy_compares(address, count) == 0) {
                log_line("Copy not confirmed: the flash differs from the staged bytes");
                broken = true;
            } else {
                if (status == 1) note_recovered(what, retries);
                return status;
            }
        }
        ++g_copies_in_doubt;
        if (!recover_link(what, &retries)) return c.status != 1 ? c.status : -18;
        const FlashHolds check = flash_after_copy(address, data, given, count);
        if (check == FlashHolds::blank) continue;  // prepare and copy again
        if (check == FlashHolds::image) note_recovered(what, retries);
        return copy_decided(address, check);
    }
}

}  // namespace

const char* write_failure_detail() { return g_write_detail; }

std::uint32_t copies_in_doubt() { return g_copies_in_doubt; }

namespace {

// The given bytes, raised with zeros to count (whole words), into RAM at
// ram_address block by block. With link recovery a block that broke is
// written again in a smaller part, which passes a lossy link more often;
// each part that succeeds lets the next be twice as large, up to a whole
// block.
constexpr std::uint32_t kLeastWriteCredit = 8;
constexpr std::uint32_t kMostWriteCredit = 1024;

// A part of size that broke: the ceiling is the smallest size that broke
// since it was last lifted; the ceiling broken again gives a longer credit.
void note_write_broke(std::uint32_t size) {
    ChannelState& c = state().channel;
    // The automatic pace finds the spacing that prevents an overflow.
    if (size <= kSmallestPart || settings().send_delay_auto) return;
    if (c.write_backoff == 0) c.write_backoff = kLeastWriteCredit;
    if (c.write_ceiling != 0 && size >= c.write_ceiling) {
        // The ceiling, tried again, broke again: a longer stay below it.
        c.write_backoff = std::min(c.write_backoff * 2, kMostWriteCredit);
    }
    c.write_ceiling = c.write_ceiling != 0 && c.write_ceiling < size ? c.write_ceiling : size;
    c.write_credit = c.write_backoff;
}

// The largest part after a part of size went through: twice that, up to a
// whole block, but below the ceiling while its credit lasts. A part of the
// ceiling's size that goes through lifts it.
std::uint32_t next_write_size(std::uint32_t size) {
    ChannelState& c = state().channel;
    if (c.write_ceiling != 0 && size >= c.write_ceiling) {
        c.write_ceiling = 0;
        c.write_backoff = std::max(c.write_backoff / 2, kLeastWriteCredit);
    }
    const std::uint32_t next = size * 2 < kWriteBlock ? size * 2 : kWriteBlock;
    if (c.write_ceiling == 0 || next < c.write_ceiling) return next;
    if (c.write_credit == 0) return next;
    --c.write_credit;
    return size;
}

int write_blocks(std::uint32_t ram_address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count,
                 std::uint32_t most = kWriteBlock) {
    const QuickAnswers quick;
    std::uint32_t offset = 0;
    int resends = 0;
    std::uint8_t block[kWriteBlock];
    const ChannelState& c = state().channel;
    std::uint32_t largest = c.write_ceiling == 0 ? kWriteBlock
                            : c.write_credit > 0 ? smaller_part(c.write_ceiling)
                                                 : c.write_ceiling;
    if (largest > most) largest = most;
    while (offset < count) {
        std::uint32_t block_size = count - offset < largest ? count - offset : largest;
        std::memset(block, 0, sizeof block);
        if (offset < given) std::memcpy(block, data + offset, given - offset < block_size ? given - offset : block_size);
        int retries = 0;
        char what[48];
        for (;;) {
            std::snprintf(what, sizeof what, "W %lu %lu", static_cast<unsigned long>(ram_address),
                          static_cast<unsigned long>(block_size));
            const Attempt a = write_block(ram_address, block, block_size, &resends);
            if (!a.broken) {
                if (a.status != 1) return a.status;
                note_recovered(what, retries);
                break;
            }
            if (!recover_link(what, &retries)) return a.status;
            // A block written again after a recovery has its own three "RESEND"s.
            resends = 0;
            note_write_broke(block_size);
            block_size = smaller_part(block_size);
            largest = block_size;
        }
        ram_address += block_size;
        offset += block_size;
        largest = std::min(next_write_size(block_size), most);
    }
    return 1;
}


// Whether RAM from ram_address holds the given bytes raised with zeros to
// count: read back once and compared. 1 yes, 0 no, else the read's failure.
//
// The lines read back start one word later than the lines written: two
// lines that reached the target swapped, read back swapped again on their
// way, would otherwise look as written. The first word is read on its own.
int staged_as_given(std::uint32_t ram_address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    std::unique_ptr<std::uint8_t[]> read(new (std::nothrow) std::uint8_t[count]);
    if (!read) return -19;
    const std::uint32_t lead = count > 4 ? 4 : count;
    int status = ReadSession(ram_address, ram_address + lead - 1, read.get(), true).run();
    if (status == 1 && count > lead) {
        status = ReadSession(ram_address + lead, ram_address + count - 1, read.get() + lead, true).run();
    }
    if (status != 1) return status;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (read[i] != (i < given ? data[i] : 0)) return 0;
    }
    return 1;
}

// With link recovery the checksum's "OK" is not the last word on a block: a
// plain sum keeps its value when two of the block's lines reach the target
// swapped, and an "OK" may be a late copy of another's. So the bytes written
// are read back and compared (one reading: nothing stale can fake what is
// expected) and written again while they differ, up to the retry setting.
// The bootloader's own RAM reads as zeros and is not read back; a target
// whose code read protection refuses reads is taken at its "OK".
int write_confirmed(std::uint32_t ram_address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    // Bytes that keep differing when read back (two lines swapped on the
    // way keep a block's plain sum) are written again in smaller parts, down
    // to a line's worth, in which no two lines can swap; the next write is
    // whole again.
    std::uint32_t most = kWriteBlock;
    for (int again = 0;; ++again, most = smaller_part(most)) {
        const int written = write_blocks(ram_address, data, given, count, most);
        if (written != 1 || !link_recovery_on() || ram_address < kBootloaderRamEnd) return written;
        const int staged = staged_as_given(ram_address, data, given, count);
        // Code read protection refuses the read: the "OK" is all there is.
        if (staged == 1 || staged == -21) return 1;
        if (staged != 0) return staged == -19 ? -18 : staged;
        if (again == settings().link_retries) {
            std::snprintf(g_write_detail, sizeof g_write_detail,
                          "(programming - the bytes written to RAM at 0x%08lX differ from the image when read back)",
                          static_cast<unsigned long>(ram_address));
            return -18;
        }
        char line[96];
        std::snprintf(line, sizeof line, "Write not confirmed: RAM at 0x%08lX differs when read back; written again",
                      static_cast<unsigned long>(ram_address));
        log_line(line);
    }
}

}  // namespace

int write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count, int copy) {
    g_write_detail[0] = '\0';
    if (selected_device().sector_count == 0) copy = 0;
    const bool copying = copy == 1;
    const std::uint32_t given = count;
    count = raise_to_word(count);
    const int written = write_confirmed(copying ? kRamWorkArea : address, data, given, count);
    if (written != 1 || !copying) return written;
    return copy_to_flash(address, data, given, count);
}

int read_memory(std::uint32_t start, std::uint32_t end, std::uint8_t* destination) {
    return ReadSession(start, end, destination).run();
}

int read_memory_compared(std::uint32_t start, std::uint32_t end, std::uint8_t* destination) {
    return ReadSession(start, end, destination, true).run();
}

}  // namespace kv
