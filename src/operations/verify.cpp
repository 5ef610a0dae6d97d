// Verify: the target's flash and RAM compared with an Intel HEX file, byte by
// byte where the file gives a value, stopping at the first difference.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "devices/devices.h"
#include "hexfile/hex_reader.h"
#include "interface/connect.h"
#include "core/progress.h"
#include "core/result.h"
#include "kestrovan/kv_driver.h"
#include "operations/production.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"
#include "protocol/transfer.h"

namespace kv {
namespace {

constexpr int kReadAttempts = 6;
constexpr std::int32_t kReasonCompareBlock = 6;
constexpr std::uint32_t kCompareBlock = 512;
// The RAM compared stops this far below the top of the device's RAM.
constexpr std::uint32_t kRamReserve = 256;
// The bootloader's own RAM, from the bottom of RAM: "R" shows it as zeros
// whatever it holds, so data that a program wrote there cannot be compared.
constexpr std::uint32_t kBootloaderRam = 0x1000;
// The interrupt vector checksum word, which the boot process checks and a
// toolchain rarely fills in: never compared.
constexpr std::uint32_t kVectorChecksumFirst = 0x14;
constexpr std::uint32_t kVectorChecksumLast = 0x17;
// The code read protection word: a difference there is never reported.
constexpr std::uint32_t kProtectionWordFirst = 0x1FC;
constexpr std::uint32_t kProtectionWordLast = 0x1FF;

using Buffer = std::unique_ptr<std::uint8_t[]>;

// One side of the comparison: what the file gave, which bytes to compare,
// and where the target holds them.
struct Region {
    const std::uint8_t* image;
    const std::uint8_t* mask;
    std::uint32_t size;          // compare blocks start below this offset
    std::uint32_t extent;        // bytes of image and mask; a block is read whole up to here
    std::uint32_t base;          // target address of offset 0
    bool protection_word_exempt;
};

kv_result* read_failure(int status) {
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status == kErrReadProtected) return set_result(kErrOperation, "(reading device - security violation in device)");
    return set_result(status);
}

bool any_set(const std::uint8_t* bytes, std::uint32_t count) {
    return std::memchr(bytes, 1, count) != nullptr;
}

// The offset in the block at region offset o of the first compared byte that
// differs from the image in read (and in second, when given), or count.
std::uint32_t first_difference(const Region& region, std::uint32_t o, std::uint32_t count, const std::uint8_t* read,
                               const std::uint8_t* second) {
    for (std::uint32_t k = 0; k < count; ++k) {
        if (region.mask[o + k] == 0 || region.image[o + k] == read[k]) continue;
        if (second != nullptr && region.image[o + k] == second[k]) continue;
        const std::uint32_t at = region.base + o + k;
        if (region.protection_word_exempt && at >= kProtectionWordFirst && at <= kProtectionWordLast) continue;
        return k;
    }
    return count;
}

// The bytes of the compare block at region offset o.
std::uint32_t block_count(const Region& region, std::uint32_t o) {
    return region.extent - o < kCompareBlock ? region.extent - o : kCompareBlock;
}

// With link recovery a reading's own datagrams (its "R", "0", checksum and
// "OK") and its wait for the answer weigh most on small reads: up to
// kSpanBlocks neighbouring blocks that are compared (3584 bytes, four
// chunks) are read in one call and compared block by block as before, with
// the callback after each.
// Without link recovery each block is one read, as documented.
constexpr std::uint32_t kSpanBlocks = 7;

// The region offset where the read that starts with the block at o ends.
std::uint32_t span_end(const Region& region, std::uint32_t o) {
    std::uint32_t end = o + block_count(region, o);
    if (!link_recovery_on()) return end;
    for (std::uint32_t n = 1; n < kSpanBlocks; ++n) {
        const std::uint32_t next = o + n * kCompareBlock;
        if (next >= region.size || !any_set(region.mask + next, block_count(region, next))) break;
        end = next + block_count(region, next);
    }
    return end;
}

// nullptr when every compared byte matches and the callback did not cancel;
// otherwise the result record that ends the verify.
kv_result* compare_region(const Region& region, kv_progress_fn progress, std::intptr_t user_data) {
    std::uint8_t span[kSpanBlocks * kCompareBlock];
    std::uint32_t span_first = 0;  // region offsets of what span holds
    std::uint32_t span_last = 0;
    for (std::uint32_t o = 0; o < region.size; o += kCompareBlock) {
        const std::uint32_t count = block_count(region, o);
        const std::uint32_t address = region.base + o;
        if (any_set(region.mask + o, count)) {
            if (o < span_first || o + count > span_last) {
                const std::uint32_t end = span_end(region, o);
                int status = 0;
                for (int attempt = 0; attempt < kReadAttempts && status != 1; ++attempt) {
                    status = read_memory_compared(address, region.base + end - 1, span);
                }
                if (status != 1) return read_failure(status);
                span_first = o;
                span_last = end;
            }
            const std::uint8_t* read = span + (o - span_first);
            std::uint32_t k = first_difference(region, o, count, read, nullptr);
            if (k < count && link_recovery_on()) {
                // With link recovery on, a span is read once, since only the
                // flash can hold what the image expects; a block that
                // differs is read once more, confirmed, and only a
                // difference that both reads show counts.
                std::uint8_t again[kCompareBlock];
                const int status = read_memory(address, address + count - 1, again);
                if (status != 1) return read_failure(status);
                k = first_difference(region, o, count, read, again);
            }
            if (k < count) {
                return set_result_format(kErrVerify, "(address 0x%8.8lX)", static_cast<unsigned long>(address + k));
            }
        }
        if (progress != nullptr && call_progress(progress, kReasonCompareBlock, static_cast<std::intptr_t>(address), 0, user_data) == 0) {
            return set_result(kErrCancelled);
        }
    }
    return nullptr;
}

Buffer allocate(std::uint32_t size) {
    // At least one byte, so that a device without RAM still gets a buffer.
    return Buffer(new (std::nothrow) std::uint8_t[size != 0 ? size : 1]);
}

kv_result* verify(const char* hex_file, std::uint32_t sector_checksums, kv_progress_fn progress,
                  std::intptr_t user_data) {
    if (kv_result* refused = guard_sequence()) return refused;
    const DeviceRecord& device = selected_device();
    // A device counts as having flash by its sectors, as for the other
    // operations of this group.
    if (device.sector_count == 0) return set_result(kErrUnsupported, "(no flash memory)");

    const std::uint32_t sizes[4] = {device.flash_size, device.flash_size, device.ram_size, device.ram_size};
    Buffer buffers[4];
    for (int i = 0; i < 4; ++i) {
        buffers[i] = allocate(sizes[i]);
        if (!buffers[i]) return set_result_format(kErrMemory, "size : %lu bytes", static_cast<unsigned long>(sizes[i]));
    }
    std::uint8_t* flash = buffers[0].get();
    std::uint8_t* flash_mask = buffers[1].get();
    std::uint8_t* ram = buffers[2].get();
    std::uint8_t* ram_mask = buffers[3].get();
    std::memset(flash_mask, 0, device.flash_size);
    std::memset(ram_mask, 0, device.ram_size);
    std::memset(flash, device.blank_value, device.flash_size);
    std::memset(ram, device.blank_value, device.ram_size);
    const std::uint32_t ram_limit = device.ram_size > kRamReserve ? device.ram_size - kRamReserve : 0;

    {
        UniqueFile file = hex_file != nullptr ? open_with_attempts(hex_file, "r") : UniqueFile();
        if (!file) return set_result(kErrHexOpen, "Reselect the Hex file.");
        HexImages images{flash, device.flash_size, ram, ram_limit};
        images.flash_mask = flash_mask;
        images.ram_mask = ram_mask;
        images.end_of_file_is_data = true;
        if (kv_result* failure = hex_load_file(file.get(), images)) return failure;
    }

    if (sector_checksums != 0) {
        const SectorEntry* map = sector_map_of(device);
        for (std::uint32_t i = 0; i < device.sector_count; ++i) {
            if (map[i].adjuster < device.flash_size) flash_mask[map[i].adjuster] = 0;
        }
    }
    for (std::uint32_t a = kVectorChecksumFirst; a <= kVectorChecksumLast && a < device.flash_size; ++a) flash_mask[a] = 0;
    if (device.protected_first <= device.protected_last && device.protected_first < device.flash_size) {
        const std::uint32_t last = device.protected_last < device.flash_size ? device.protected_last : device.flash_size - 1;
        std::memset(flash_mask + device.protected_first, 0, last - device.protected_first + 1);
    }

    std::memset(ram_mask, 0, device.ram_size < kBootloaderRam ? device.ram_size : kBootloaderRam);

    if (kv_result* end = compare_region({flash, flash_mask, device.flash_size, device.flash_size, 0, true}, progress,
                                        user_data)) {
        return end;
    }
    if (kv_result* end = compare_region({ram, ram_mask, ram_limit, device.ram_size, kRamBase, false}, progress,
                                        user_data)) {
        return end;
    }
    return set_success();
}

}  // namespace
}  // namespace kv

extern "C" {

KV_API kv_result* KV_CALL _kv_verify(const char* hex_file, uint32_t sector_checksums, kv_progress_fn progress,
                                     intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    return kv::verify(hex_file, sector_checksums, progress, user_data);
}

}  // extern "C"
