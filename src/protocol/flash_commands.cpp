#include "protocol/flash_commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "devices/devices.h"
#include "link/channel.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"
#include "protocol/pacing.h"
#include "protocol/transfer.h"

namespace kv {
namespace {

constexpr std::uint32_t kGoSettleMs = 100;
constexpr std::uint32_t kProtectionWord = 0x1FC;

int sector_count() { return static_cast<int>(selected_device().sector_count); }

// The single-line exchange whose answer must be return code 0, run once.
Attempt expect_success_once(int send_failure, int read_failure, const char* command) {
    const Exchange e = command_exchange(send_failure, read_failure, "%s", command);
    if (e.status != 1) return {e.status, e.broken};
    return {e.token == kTokenSuccess ? 1 : -18, e.broken};
}

// The same, run again after a broken answer when link recovery is on.
int expect_success(int send_failure, int read_failure, const char* command) {
    return with_recovery(command, [&] { return expect_success_once(send_failure, read_failure, command); });
}


// The offset line of a not-blank answer: leading blanks, then decimal digits
// up to the first other character, as a 32-bit number; no digits give 0.
std::uint32_t parse_offset(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    std::uint32_t value = 0;
    for (; *line >= '0' && *line <= '9'; ++line) value = value * 10u + static_cast<std::uint32_t>(*line - '0');
    return value;
}

// The lines of an answer leave the target back to back, and a duplicated
// datagram arrives right behind its original. A value line that reads as
// the line before it may be that line's copy rather than the value: such an
// answer is taken only when nothing follows it within this window. A line
// more means one of them was a copy and the exchange is broken; otherwise
// the value is what the target meant.
constexpr std::uint32_t kCopyWindowMs = 50;

// A blank check's "0" and a version answer of "0" or two equal numbers are
// taken only when no line lands behind them (below). How long to look is
// learnt from the link rather than fixed: such a line leaves the target
// right behind the answer and lands after it by no more than the link's
// own delay, which the round trips of these exchanges show. The window is
// twice the slowest of the last kKeptTrips of them (this one included),
// within the last kKeptForMs, or, before there is any, of the recent
// high estimate of a first answer on the connection; at least line_behind_window_ms() (2 ms
// without link recovery: a simulated target is a process that may be
// preempted between two sends), at most kCopyWindowMs. A clean link then
// pays a few milliseconds per check, a slow or jittery one up to 50 ms.
constexpr int kKeptTrips = 8;
constexpr std::uint64_t kKeptForMs = 10000;

struct RoundTrips {
    std::uint64_t us[kKeptTrips] = {};
    std::uint64_t at_ms[kKeptTrips] = {};
    int next = 0;
};

RoundTrips& round_trips() {
    static RoundTrips t;
    return t;
}

// The microseconds an exchange begun at asked_us took to its first answer,
// without the pause after the command.
std::uint64_t round_trip_us(std::uint64_t asked_us) {
    const std::uint64_t took = plat::now_us() - asked_us;
    const std::uint64_t pause = std::uint64_t{datagram_pause_ms()} * 1000u;
    return took > pause ? took - pause : 0;
}

std::uint32_t behind_window_ms(std::uint64_t trip_us) {
    RoundTrips& t = round_trips();
    const std::uint64_t now = plat::now_ms();
    std::uint64_t slowest = trip_us;
    bool earlier = false;
    for (int i = 0; i < kKeptTrips; ++i) {
        if (t.at_ms[i] == 0 || now - t.at_ms[i] > kKeptForMs) continue;
        earlier = true;
        if (t.us[i] > slowest) slowest = t.us[i];
    }
    if (!earlier) {
        const std::uint64_t first_answers = std::uint64_t{state().channel.answer_ms} * 1000u;
        if (first_answers > slowest) slowest = first_answers;
    }
    t.us[t.next] = trip_us;
    t.at_ms[t.next] = now == 0 ? 1 : now;
    t.next = (t.next + 1) % kKeptTrips;
    const std::uint64_t window = (2 * slowest + 999) / 1000;
    const std::uint64_t least = line_behind_window_ms();
    return static_cast<std::uint32_t>(window < least ? least : window > kCopyWindowMs ? kCopyWindowMs : window);
}

bool copy_behind(const char* value, const char* before) {
    return std::strcmp(value, before) == 0 && datagram_arrives_within(kCopyWindowMs);
}

bool all_digits(const char* line) {
    if (*line == '\0') return false;
    for (; *line != '\0'; ++line) {
        if (*line < '0' || *line > '9') return false;
    }
    return true;
}

// "J" and "K" have no failure of their own on a target at its prompt: a
// return code other than "0" to them is a line of another answer, perhaps
// the first line of theirs lost and a value line taken for its place. The
// rest of the answer is flushed, and with link recovery the query runs again.
Attempt impossible_answer(int status, const Exchange& e) {
    if (!e.broken) end_broken_exchange(false);
    return {status, true};
}

// The bytes that sectors first..last cover.
std::uint32_t run_bytes(int first, int last) {
    const SectorEntry* map = sector_map_of(selected_device());
    return map[last].last - map[first].first + 1;
}

// One "I first last" and its answer lines: 2 blank, 3 not blank (the offset
// in out), -2, -18.
Attempt blank_check_once(int first, int last, std::uint8_t out[4]) {
    std::memset(out, 0, 4);
    const std::uint64_t asked_us = plat::now_us();
    const Exchange e = command_exchange(-2, -2, "I %d %d", first, last);
    if (e.status != 1) return {e.status, e.broken};
    if (e.token == kTokenSuccess) {
        // "0" is the whole answer for a blank sector. A line behind it
        // means this "0" was the offset of a not-blank answer whose "8" was
        // lost: the sector is not blank. That line leaves the target right
        // behind the "0" but may land a moment after it. With link recovery
        // a blank answer is read twice instead (confirmed_blank_check), and
        // such a line is found by the drain before the second reading.
        if (!link_recovery_on() && datagram_arrives_within(behind_window_ms(round_trip_us(asked_us)))) {
            end_broken_exchange(false);
            return {-2, true};
        }
        return {2, false};
    }
    if (e.token != kTokenNotBlank) return {-18, e.broken};
    char line[kLineCapacity];
    if (!read_response_line(line, kLineCapacity)) {
        end_broken_exchange(true);
        return {-2, true};
    }
    const bool offset_as_code = std::strcmp(line, "8") == 0;
    const std::uint32_t offset = parse_offset(line);
    out[0] = static_cast<std::uint8_t>(offset >> 16);
    out[1] = static_cast<std::uint8_t>(offset >> 8);
    out[2] = static_cast<std::uint8_t>(offset);
    if (!read_response_line(line, kLineCapacity)) {
        end_broken_exchange(true);
        return {-2, true};
    }
    // The contents line closes the answer: one more behind it means the
    // "offset" was the return code's copy.
    if (offset_as_code && datagram_arrives_within(kCopyWindowMs)) {
        end_broken_exchange(false);
        return {-2, true};
    }
    // The offset of a word inside the sectors checked: anything else is a
    // line of another answer.
    if (link_recovery_on() && (offset % 4 != 0 || offset >= run_bytes(first, last))) {
        end_broken_exchange(false);
        return {-2, true};
    }
    return {3, false};
}

// With link recovery a blank check's outcome rests on two readings that
// agree, with no datagram too many before, between or right after them: a
// lost "I" answered by a late copy of an earlier "0" is then no longer
// taken for "blank". Readings that disagree, or a datagram too many, start
// the confirmation again, up to the retry setting more readings.
Attempt confirmed_blank_check(int first, int last, std::uint8_t out[4]) {
    if (!link_recovery_on()) return blank_check_once(first, last, out);
    char what[32];
    std::snprintf(what, sizeof what, "I %d %d", first, last);
    std::uint8_t earlier[4] = {};
    int earlier_status = 0;  // 0: no reading to compare with
    int readings_again = 0;
    for (;;) {
        const int status = with_recovery(what, [&] { return blank_check_once(first, last, out); });
        if (status != 2 && status != 3) return {status, false};
        // A datagram dropped before this reading's "I" came after the one
        // before: that reading is in doubt; one queued now, this one. A
        // "blank" is the "0" alone, and a "not blank" whose "8" was lost
        // reads the same when the data starts at the sector's first word,
        // but for its contents line right behind: a blank reading waits
        // for that line as long as it may take to land, since the drain
        // before another reading cannot catch it behind the last one.
        const bool doubt = take_doubt() || datagram_arrives_within(status == 2 ? line_behind_window_ms() : 0);
        if (!doubt && earlier_status == status && std::memcmp(earlier, out, 4) == 0) return {status, false};
        if (earlier_status != 0 || doubt) {
            if (readings_again == settings().link_retries) {
                log_line("Blank check not confirmed: its readings disagree");
                end_broken_exchange(false);
                return {-18, false};
            }
            ++readings_again;
        }
        std::memcpy(earlier, out, 4);
        earlier_status = doubt ? 0 : status;
        char note[64];
        std::snprintf(note, sizeof note, "Confirming: %s read again", what);
        log_line(note);
    }
}

// A part erases a sector in about 100 ms.
constexpr std::uint32_t kEraseMs = 100;

// The erase's exchange. With link recovery a missing answer is taken for
// lost after the loss window plus four times what an erase's answer has
// taken lately, or the part's erase time before one has answered (at most
// the read time-out; longer at each window that ran out): the erase is
// confirmed by a blank check, so a window too short costs time, never an
// outcome.
Attempt timed_erase(const char* erase) {
    ChannelState& c = state().channel;
    if (!link_recovery_on()) return expect_success_once(-2, -18, erase);
    const std::uint64_t window = loss_window_ms() + 4ull * (c.erase_seen ? c.erase_ms : kEraseMs);
    c.answer_window_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, c.short_timeout_ms));
    const std::uint64_t sent = plat::now_ms();
    const Attempt e = expect_success_once(-2, -18, erase);
    c.answer_window_ms = 0;
    if (e.status == 1 && !e.broken) {
        c.erase_ms = recent_high(c.erase_ms, plat::now_ms() - sent, 8);
        c.erase_seen = true;
    }
    return e;
}

// A prepare and the erase it allows, run again together: an erase whose
// answer was lost may have used the preparation up. With link recovery the
// erase's "0" is not taken alone, since a late copy of the prepare's "0"
// reads the same when the "E" itself was lost: the sectors are blank-checked,
// one "I" for the run, and a run that is not blank is erased again; without
// a retry left the erase fails as refused.
int prepare_and_erase(int first, int last, int prepare_read_failure) {
    char prepare[32];
    char erase[32];
    std::snprintf(prepare, sizeof prepare, "P %d %d", first, last);
    std::snprintf(erase, sizeof erase, "E %d %d", first, last);
    int resumes = 0;
    // A prepare or erase refused as locked: the target restarted; after the
    // handshake and the unlock the two run again.
    auto restarted = [&](const Attempt& a) {
        return a.status == -18 && !a.broken && last_answer_token() == kTokenLocked && resume_after_restart(&resumes);
    };
    return with_recovery(erase, [&] {
        const Attempt p = expect_success_once(-2, prepare_read_failure, prepare);
        if (restarted(p)) return Attempt{-18, true};
        if (p.status != 1) return p;
        const Attempt e = timed_erase(erase);
        if (restarted(e)) return Attempt{-18, true};
        if (e.status != 1 || !link_recovery_on()) return e;
        const int checked = blank_check_run(first, last);
        if (checked == 2) return Attempt{1, false};
        if (checked == 3) {
            char line[64];
            std::snprintf(line, sizeof line, "Erase not confirmed: sectors %d to %d are not blank", first, last);
            log_line(line);
            return Attempt{-18, true};
        }
        return Attempt{checked == -2 ? -2 : -18, false};
    });
}

}  // namespace

void forget_round_trips() { round_trips() = RoundTrips{}; }

int blank_check_run(int first, int last) {
    const bool remap = first == 0;
    if (remap) {
        const int mapped = set_vector_mapping(1);
        if (mapped != 1) return mapped;
    }
    std::uint8_t out[4];
    // A blank check programs nothing: with link recovery its answer is
    // waited for as a transfer's.
    std::optional<QuickAnswers> quick;
    quick.emplace();
    const int status = confirmed_blank_check(first, last, out).status;
    quick.reset();
    if (remap) {
        const int mapped = set_vector_mapping(0);
        if (mapped != 1 && status == 3) return mapped;
    }
    return status;
}

int read_part_id(char* out) {
    return with_recovery("J", [&]() -> Attempt {
        const Exchange e = command_exchange(-2, -18, "J");
        if (e.status != 1) return {e.status, e.broken};
        if (e.token != kTokenSuccess) return impossible_answer(-18, e);
        char line[kLineCapacity];
        if (!read_response_line(line, kLineCapacity)) {
            end_broken_exchange(true);
            return {-18, true};
        }
        if (copy_behind(line, "0")) {
            end_broken_exchange(false);
            return {-18, true};
        }
        // The identification is a decimal number: anything else is a line of
        // another answer.
        if (!all_digits(line)) {
            end_broken_exchange(false);
            return {-18, true};
        }
        std::snprintf(out, kPartIdBytes, "%s", line);
        return {1, false};
    });
}

int read_boot_code_version(char* out) {
    return with_recovery("K", [&]() -> Attempt {
        const std::uint64_t asked_us = plat::now_us();
        const Exchange e = command_exchange(-2, -2, "K");
        if (e.status != 1) return {e.status, e.broken};
        if (e.token != kTokenSuccess) return impossible_answer(-18, e);
        char first[kVersionCapacity];
        char second[kVersionCapacity];
        if (!read_response_line(first, kVersionCapacity) || !read_response_line(second, kVersionCapacity)) {
            end_broken_exchange(true);
            return {-2, true};
        }
        if (!all_digits(first) || !all_digits(second) ||
            ((std::strcmp(first, "0") == 0 || std::strcmp(second, first) == 0) &&
             datagram_arrives_within(behind_window_ms(round_trip_us(asked_us))))) {
            end_broken_exchange(false);
            return {-2, true};
        }
        // Each line holds at most 8 characters, so the text fits its 18 bytes.
        std::snprintf(out, 18, "%.8s.%.8s", second, first);
        return {1, false};
    });
}

int test_code_read_protection(std::uint8_t* level) {
    log_line("Testing for code read protection");
    std::uint8_t word[4];
    if (read_memory(kProtectionWord, kProtectionWord + 3, word) == 1) {
        log_line("Able to read from flash therefore CRP not enabled");
        log_line("CRP not set");
        *level = 0;
        return 1;
    }
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    if (write_memory(kRamWorkArea, zeros, 4, 0) == 1) {
        log_line("Able to write to ram therefore CRP level 1");
        log_line("CRP set to level 1");
        *level = 1;
        return 1;
    }
    log_line("Not able to write to ram therefore CRP level 2 or 3");
    log_line("CRP set to level 2 or 3");
    *level = 2;
    return 1;
}

int erase_sector_range(int first, int last) {
    const int unlocked = unlock_bootloader();
    if (unlocked != 1) return unlocked;
    return prepare_and_erase(first, last, -18);
}

int erase_sector(int sector) { return erase_sector_range(sector, sector); }

int prepare_all_sectors() {
    if (sector_count() == 0) return -5;
    char command[32];
    std::snprintf(command, sizeof command, "P 0 %d", sector_count() - 1);
    // A prepare does no flash work: its answer comes as a transfer's do.
    QuickAnswers quick;
    return expect_success(-2, -2, command);
}

int erase_all_sectors() {
    if (sector_count() == 0) return -5;
    const int unlocked = unlock_bootloader();
    if (unlocked != 1) return unlocked;
    return prepare_and_erase(0, sector_count() - 1, -2);
}

int blank_check_sector(int sector, std::uint8_t out[4]) {
    std::memset(out, 0, 4);
    const bool remap = sector == 0;
    if (remap) {
        const int mapped = set_vector_mapping(1);
        if (mapped != 1) return mapped;
    }
    auto map_back = [&] {
        if (remap) set_vector_mapping(0);
    };
    // The check and its answer lines; map_back after it, on every path.
    const int status = confirmed_blank_check(sector, sector, out).status;
    if (status != 3) {
        map_back();
        return status;
    }
    if (remap) {
        const int mapped = set_vector_mapping(0);
        if (mapped != 1) return mapped;
    }
    return 3;
}

int go_to_address(std::uint32_t address, bool thumb) {
    const int unlocked = unlock_bootloader();
    if (unlocked != 1) return unlocked;
    if (!send_command("G %lu %c", static_cast<unsigned long>(address), thumb ? 'T' : 'A')) {
        end_broken_exchange(true);
        return -2;
    }
    plat::sleep_ms(kGoSettleMs);
    flush_receive();
    return 1;
}

int run_ram_stub(std::uint32_t address) { return go_to_address(address, false); }

int set_vector_mapping(int mode) {
    const bool unmap = mode == 1;
    const std::uint32_t words[6] = {0xE59F000Cu, unmap ? 0xE3A01001u : 0xE3A01000u, 0xE5801000u,
                                    0xE181E00Eu, 0xE12FFF1Eu, 0xE01FC040u};
    std::uint8_t stub[24];
    for (int i = 0; i < 6; ++i) {
        for (int b = 0; b < 4; ++b) stub[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    log_line(unmap ? "Unmapping bootloader vectors" : "Mapping bootloader vectors back");
    const int written = write_memory(kRamWorkArea, stub, sizeof stub, 0);
    if (written != 1) return written;
    return run_ram_stub(kRamWorkArea);
}

}  // namespace kv
