#include "protocol/flash_commands.h"

#include <cstdio>
#include <cstring>

#include "devices/devices.h"
#include "link/channel.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"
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

// A prepare and the erase it allows, run again together: an erase whose
// answer was lost may have used the preparation up.
int prepare_and_erase(const char* prepare, int prepare_read_failure, const char* erase) {
    return with_recovery(erase, [&] {
        const Attempt p = expect_success_once(-2, prepare_read_failure, prepare);
        if (p.status != 1) return p;
        return expect_success_once(-2, -18, erase);
    });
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

bool copy_behind(const char* value, const char* before) {
    return std::strcmp(value, before) == 0 && datagram_arrives_within(kCopyWindowMs);
}

}  // namespace

int read_part_id(char* out) {
    return with_recovery("J", [&]() -> Attempt {
        const Exchange e = command_exchange(-2, -18, "J");
        if (e.status != 1) return {e.status, e.broken};
        if (e.token != kTokenSuccess) return {-18, e.broken};
        char line[kLineCapacity];
        if (!read_response_line(line, kLineCapacity)) {
            end_broken_exchange(true);
            return {-18, true};
        }
        if (copy_behind(line, "0")) {
            end_broken_exchange(false);
            return {-18, true};
        }
        std::snprintf(out, kPartIdBytes, "%s", line);
        return {1, false};
    });
}

int read_boot_code_version(char* out) {
    return with_recovery("K", [&]() -> Attempt {
        const Exchange e = command_exchange(-2, -2, "K");
        if (e.status != 1) return {e.status, e.broken};
        if (e.token != kTokenSuccess) return {-18, e.broken};
        char first[kVersionCapacity];
        char second[kVersionCapacity];
        if (!read_response_line(first, kVersionCapacity) || !read_response_line(second, kVersionCapacity)) {
            end_broken_exchange(true);
            return {-2, true};
        }
        if ((std::strcmp(first, "0") == 0 || std::strcmp(second, first) == 0) &&
            datagram_arrives_within(kCopyWindowMs)) {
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
    char prepare[32];
    char erase[32];
    std::snprintf(prepare, sizeof prepare, "P %d %d", first, last);
    std::snprintf(erase, sizeof erase, "E %d %d", first, last);
    return prepare_and_erase(prepare, -18, erase);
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
    char prepare[32];
    char erase[32];
    std::snprintf(prepare, sizeof prepare, "P 0 %d", sector_count() - 1);
    std::snprintf(erase, sizeof erase, "E 0 %d", sector_count() - 1);
    return prepare_and_erase(prepare, -2, erase);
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
    char command[32];
    std::snprintf(command, sizeof command, "I %d %d", sector, sector);
    // The check and its answer lines; map_back after it, on every path.
    const int status = with_recovery(command, [&]() -> Attempt {
        std::memset(out, 0, 4);
        const Exchange e = command_exchange(-2, -2, "%s", command);
        if (e.status != 1) return {e.status, e.broken};
        if (e.token == kTokenSuccess) {
            // "0" is the whole answer for a blank sector. A line behind it
            // means this "0" was the offset of a not-blank answer whose "8"
            // was lost: the sector is not blank. That line leaves the target
            // right behind the "0" but may land a moment after it.
            if (datagram_arrives_within(kCopyWindowMs)) {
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
        return {3, false};
    });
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
