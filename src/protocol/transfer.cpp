#include "protocol/transfer.h"

#include <algorithm>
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

namespace kv {
namespace {

constexpr std::uint32_t kWriteBlock = 512;
constexpr std::uint32_t kReadChunk = 900;
constexpr int kLineBytes = 45;
constexpr int kResendLimit = 3;
constexpr std::uint32_t kResendGiveUpPauseMs = 1000;
constexpr std::uint32_t kBootloaderRamEnd = kRamBase + 0x1000;  // the bootloader's own 4 KB
// Sizes of the requests of a read with link recovery: a chunk of at least
// kShapedFloor bytes is asked for 0, 4, ... 28 bytes shorter in turn.
constexpr std::uint32_t kShapes = 8;
constexpr std::uint32_t kShapedFloor = 4 * kShapes + 4;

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
    // chunk is enough. patient_start: the answer to the first "R" is waited
    // for the whole read time-out, even with link recovery on (the target
    // may still be busy with a copy whose answer was lost); once the target
    // has answered, it is at its prompt, and the rest is waited for as any
    // transfer's lines.
    ReadSession(std::uint32_t start, std::uint32_t end, std::uint8_t* destination, bool compared = false,
                bool patient_start = false)
        : start_(start),
          count_(end - start + 1),
          destination_(destination),
          compared_(compared),
          patient_start_(patient_start) {}

    int run();

private:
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

    std::uint32_t start_;
    std::uint32_t count_;
    std::uint8_t* destination_;
    bool unmapped_ = false;
    bool compared_;
    bool patient_start_;
    std::optional<QuickAnswers> quick_;  // over the chunks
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
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kReadChunk]);
    // A chunk's earlier reading, kept while it is read again (see below).
    std::unique_ptr<std::uint8_t[]> earlier(new (std::nothrow) std::uint8_t[kReadChunk]);
    if (!chunk || !earlier) return -19;
    bool confirming = false;
    int readings_again = 0;
    std::memset(destination_, 0, count_);
    std::memset(chunk.get(), 0, kReadChunk);

    const std::uint32_t aligned_start = start_ & ~3u;
    std::uint32_t request = aligned_start;
    const std::uint32_t total = raise_to_word(count_ + (start_ & 3u));
    std::uint32_t chunk_size = chunk_at(request, total);
    std::uint32_t done = 0;
    std::uint32_t written = 0;
    int resends = 0;

    if (start_ < 64) {
        const int mapped = set_vector_mapping(1);
        if (mapped != 1) {
            log_line("Failed to map bootrom vectors");
            flush_receive();  // as after any failed read (fail_mapped)
            return mapped;
        }
        unmapped_ = true;
    }

    bool resending = false;
    if (!patient_start_) quick_.emplace();
    // Link recovery: a chunk whose exchange broke is asked for again ("R" for
    // that chunk), with three "RESEND"s of its own.
    int chunk_retries = 0;
    char what[48] = "";
    // With link recovery a chunk that broke is asked for again in a smaller
    // part, as a block written (see write_memory).
    std::uint32_t largest = kReadChunk;
    auto read_in_smaller_part = [&] {
        resending = false;
        confirming = false;  // a reading of another size compares with nothing
        chunk_size = smaller_part(chunk_size);
        largest = chunk_size;
    };
    auto retry_chunk = [&] {
        if (!recover_link(what, &chunk_retries)) return false;
        resends = 0;
        read_in_smaller_part();
        return true;
    };
    // With link recovery each request of the session asks for a size that
    // differs from the seven before it (a chunk's readings then compare the
    // bytes both carry): an answer to an earlier request, still on its way
    // when the next was sent and taken for that one's, then shows by its
    // lines, since the number of lines and the length of the last follow
    // from the size asked. Chunks below kShapedFloor bytes keep their size.
    // A confirming reading starts one word earlier than the reading it is
    // compared with, where that word can be read: two lines swapped on
    // their way in one reading and the same two in the other would
    // otherwise agree. The lead word is not compared nor kept.
    //
    // Where the lead word and the whole earlier reading fit one request, the
    // confirming reading asks for exactly the bytes of the earlier one, one
    // word earlier: its size is then four bytes more than the earlier
    // reading's (its last line four bytes longer, or a line more), so that
    // the earlier answer, or a copy of it, cannot pass for it by its lines,
    // and its lines carry other bytes than the earlier reading's lines, so
    // that lines swapped alike in both do not agree; it confirms every byte
    // of the earlier reading, where a shaped one would leave its last words
    // to a pair of readings of their own. Shapes go on counting over it, so
    // that the first readings of the chunks after keep their sizes. The
    // last chunk of a session is not shaped below its size when that would
    // leave a rest below kShapedFloor and its size differs from every
    // request's since the session began: it already shows by its lines.
    std::uint32_t asked = chunk_size;
    std::uint32_t lead = 0;
    std::uint32_t earlier_size = 0;
    std::uint32_t earlier_lead = 0;
    std::uint32_t shape = 0;
    std::uint32_t sizes_asked[kShapes] = {};  // the sizes of this session's last requests
    std::uint32_t requests = 0;
    auto asked_before = [&](std::uint32_t size) {
        for (std::uint32_t i = 0; i < std::min(requests, kShapes); ++i) {
            if (sizes_asked[i] == size) return true;
        }
        return false;
    };
    while (done < total) {
        if (!resending) {
            asked = chunk_size;
            lead = 0;
            const bool lead_possible = link_recovery_on() && !compared_ && confirming && earlier_lead == 0 &&
                                       request >= 4 && request != kRamBase && request != kBootloaderRamEnd;
            std::uint32_t shaped = chunk_size;
            if (link_recovery_on() && chunk_size >= kShapedFloor) shaped -= 4u * (shape++ % kShapes);
            const std::uint32_t rest = total - done - shaped;
            const bool whole_last = !confirming && shaped != chunk_size && chunk_size == total - done &&
                                    rest < kShapedFloor && requests < kShapes && !asked_before(chunk_size);
            if (lead_possible && earlier_size + 4 <= kReadChunk) {
                asked = earlier_size;
                lead = 4;
            } else {
                if (!whole_last) asked = shaped;
                if (lead_possible && asked + 4 <= kReadChunk) lead = 4;
                // A confirming reading without a lead never asks what the
                // reading it confirms asked: that one may have been whole
                // (above) where the shape now comes round to nothing.
                if (confirming && lead == 0 && asked == earlier_size && asked >= kShapedFloor) asked -= 4;
            }
            sizes_asked[requests++ % kShapes] = asked + lead;
            std::snprintf(what, sizeof what, "R %lu %lu", static_cast<unsigned long>(request - lead),
                          static_cast<unsigned long>(asked + lead));
            const Exchange r = command_exchange(-2, -18, "%s", what);
            if (r.broken && retry_chunk()) continue;
            if (r.status != 1) return refused(r.status);  // the exchange aborted and flushed
            if (r.token == kTokenReadProtected) return refused(-21);
            if (r.token != kTokenSuccess) return refused(-18);  // flushed by the exchange unless a return code
            if (!quick_) quick_.emplace();  // the target answered: at its prompt
        }
        std::uint32_t decoded = 0;
        bool misshapen = false;
        if (receive_chunk(asked + lead, chunk.get(), &decoded, &misshapen) < 0) {
            if (retry_chunk()) continue;
            return fail_mapped(-18, true);
        }

        std::uint32_t sum = 0;
        bool exempt = false;
        for (std::uint32_t i = 0; i < decoded; ++i) {
            sum += chunk[i];
            const std::uint32_t address = request - lead + i;
            if (address >= kRamBase && address < kBootloaderRamEnd) {
                chunk[i] = 0;
                exempt = true;
            }
        }
        char line[kLineCapacity];
        if (!read_response_line(line, kLineCapacity)) {
            if (retry_chunk()) continue;
            return fail_mapped(-18, true);
        }
        std::uint32_t announced = 0;
        const bool matches = parse_checksum(line, &announced) && announced == sum;
        // The bytes this reading settles: all it carries, or with link
        // recovery those it shares with the reading it agrees with.
        std::uint32_t common = asked;

        // A chunk whose lines carry other than the bytes asked for counts as
        // a mismatch: accepting it would report bytes never received.
        const std::uint8_t* got = chunk.get() + lead;  // the bytes from request on
        if ((matches || exempt) && decoded == asked + lead && !misshapen) {
            if (!send_command("OK")) return fail_mapped(-2, true);
            // With link recovery no chunk is taken on one reading: the
            // protocol numbers nothing, and a reading may be another's
            // answer (a late copy of a whole answer, an "R" that reached
            // the target twice) or carry two lines swapped (a plain sum
            // keeps its value). Each chunk is read again until two readings
            // in a row agree with no datagram too many before, between or
            // after them; up to the retry setting more readings, else the
            // read fails with -18. Without link recovery only a chunk with
            // two lines alike can tell it was disturbed, and is not
            // confirmed (see the header).
            if (link_recovery_on() && !compared_) {
                // A datagram dropped before this reading's "R" came after
                // the reading before; one dropped before its "OK", or
                // queued now, came within or after this one.
                const bool doubt = take_doubt() || datagram_arrives_within(0);
                common = earlier_size < asked ? earlier_size : asked;
                const bool agrees = !doubt && confirming && std::memcmp(earlier.get(), got, common) == 0;
                if (!agrees) {
                    if (confirming || doubt) {
                        // Readings that keep disagreeing are read in smaller
                        // parts, as a chunk that broke: on a link that spoils
                        // one datagram in so many, a smaller part has fewer
                        // to spoil. Each part has the readings of a chunk.
                        if (readings_again >= std::min(kDisagreementsBeforeSplit, settings().link_retries) &&
                            chunk_size > kSmallestPart) {
                            read_in_smaller_part();
                            readings_again = 0;
                            log_line("Confirming: the readings disagree; read again in smaller parts");
                            continue;
                        }
                        if (readings_again == settings().link_retries) {
                            log_line("Read not confirmed: the readings of a chunk disagree");
                            return fail_mapped(-18, false);
                        }
                        ++readings_again;
                    }
                    std::memcpy(earlier.get(), got, asked);
                    earlier_size = asked;
                    earlier_lead = lead;
                    confirming = !doubt;
                    resending = false;
                    continue;
                }
            }
            // Without link recovery a datagram too many around this reading
            // (dropped before its "OK", or queued now) is the one sign that it
            // may be another request's answer: the chunk is asked for again,
            // which costs nothing on a clean link, and after kResendLimit
            // such readings in a row the read fails.
            if (!link_recovery_on() && (take_doubt() || datagram_arrives_within(0))) {
                if (++readings_again == kResendLimit) {
                    log_line("Read not confirmed: a datagram too many around each reading");
                    return fail_mapped(-18, false);
                }
                log_line("Reading again: a datagram too many");
                resending = false;
                continue;
            }
            confirming = false;
            readings_again = 0;
            note_recovered(what, chunk_retries);
            chunk_retries = 0;
            const std::uint32_t skip = request == aligned_start ? (start_ & 3u) : 0u;
            std::uint32_t take = common - skip;
            if (take > count_ - written) take = count_ - written;
            std::memcpy(destination_ + written, got + skip, take);
            written += take;
            done += common;
            request += common;
            largest = largest * 2 < kReadChunk ? largest * 2 : kReadChunk;
            chunk_size = chunk_at(request, total - done, largest);
            resending = false;
            continue;
        }
        if (++resends == kResendLimit) {
            log_line("Giving up - had to request resend of chunk too many times...");
            if (!send_command("OK")) return fail_mapped(-2, true);
            if (retry_chunk()) continue;
            return fail_mapped(-18, false);
        }
        if (!send_command("RESEND")) return fail_mapped(-2, true);
        resending = true;
    }
    chunk.reset();
    quick_.reset();
    if (unmapped_) {
        const int mapped = set_vector_mapping(0);
        if (mapped != 1) return mapped;
    }
    return 1;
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
            // byte brings it back to its prompt for the next command.
            send_abort();
            plat::sleep_ms(kResendGiveUpPauseMs);
            flush_receive();
            return {-18, true};
        }
    }
}

enum class FlashHolds { image, blank, other, unreadable };

// What the flash holds at address after a copy whose answer was lost. The
// answer may only be late, the target still busy with the copy and its
// answers behind it: the first answer of the read-back is waited for the
// whole read time-out. Once it came the target is at its prompt, and the
// rest is waited for as any transfer's lines (a line lost there costs a
// loss window and a settle window learnt from the link, not a read
// time-out and four times the slowest answer, an erase's).
FlashHolds flash_after_copy(std::uint32_t address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    std::unique_ptr<std::uint8_t[]> read(new (std::nothrow) std::uint8_t[count]);
    if (!read || ReadSession(address, address + count - 1, read.get(), false, true).run() != 1) {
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
Exchange timed_copy(const char* what, std::uint32_t count) {
    ChannelState& c = state().channel;
    if (!link_recovery_on()) return command_exchange(-2, -18, "%s", what);
    const std::uint64_t link = loss_window_ms();
    const std::uint64_t work = std::max<std::uint64_t>(c.slowest_copy_ms, (count + 255) / 256 * kCopyMsPer256);
    const std::uint64_t window = link + 4 * work;
    c.answer_window_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, c.short_timeout_ms));
    const std::uint64_t sent = plat::now_ms();
    const Exchange e = command_exchange(-2, -18, "%s", what);
    c.answer_window_ms = 0;
    if (e.status == 1 && !e.broken) {
        const std::uint64_t took = plat::now_ms() - sent;
        if (took > c.slowest_copy_ms) c.slowest_copy_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(took, c.short_timeout_ms));
    }
    return e;
}

// The copy of the staged bytes into flash. A flash page is programmed once
// between erases, so a copy whose answer was lost is never sent again
// blindly: the block is read back, and only a blank block is copied again.
int copy_to_flash(std::uint32_t address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    char what[64];
    std::snprintf(what, sizeof what, "C %lu %lu %lu", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(kRamWorkArea), static_cast<unsigned long>(count));
    int retries = 0;
    for (;;) {
        if (prepare_all_sectors() != 1) {
            end_broken_exchange(true);
            return -2;
        }
        const Exchange c = timed_copy(what, count);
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
        if (!recover_link(what, &retries)) return c.status != 1 ? c.status : -18;
        const FlashHolds check = flash_after_copy(address, data, given, count);
        switch (check) {
            case FlashHolds::image:
                note_recovered(what, retries);
                return 1;
            case FlashHolds::blank:
                continue;  // prepare and copy again
            case FlashHolds::other:
            case FlashHolds::unreadable: {
                const bool other = check == FlashHolds::other;
                std::snprintf(g_write_detail, sizeof g_write_detail,
                              "(programming - the block at 0x%08lX %s after a lost answer; erase its sector and "
                              "program again)",
                              static_cast<unsigned long>(address),
                              other ? "differs from the image" : "could not be read back");
                return -18;
            }
        }
    }
}

}  // namespace

const char* write_failure_detail() { return g_write_detail; }

namespace {

// The given bytes, raised with zeros to count (whole words), into RAM at
// ram_address block by block. With link recovery a block that broke is
// written again in a smaller part, which passes a lossy link more often;
// each part that succeeds lets the next be twice as large, up to a whole
// block.
int write_blocks(std::uint32_t ram_address, const std::uint8_t* data, std::uint32_t given, std::uint32_t count) {
    const QuickAnswers quick;
    std::uint32_t offset = 0;
    int resends = 0;
    std::uint8_t block[kWriteBlock];
    std::uint32_t largest = kWriteBlock;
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
            block_size = smaller_part(block_size);
            largest = block_size;
        }
        ram_address += block_size;
        offset += block_size;
        largest = largest * 2 < kWriteBlock ? largest * 2 : kWriteBlock;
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
    for (int again = 0;; ++again) {
        const int written = write_blocks(ram_address, data, given, count);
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
