// Programming: the images of a run, their adjustment, and the block writes
// into the target's flash and RAM.
#include "operations/program.h"

#include <cstring>
#include <memory>
#include <new>

#include "devices/devices.h"
#include "hexfile/hex_reader.h"
#include "interface/connect.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/state.h"
#include "operations/production.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/command.h"
#include "protocol/transfer.h"

namespace kv {
namespace {

constexpr int kUnlockAttempts = 6;
constexpr std::int32_t kReasonBlockWritten = 3;
// Blocks that start below this address are never written: the first 8 KB of
// flash hold the device's protected range.
constexpr std::uint32_t kLowestWrittenBlock = 0x1FFF;
// The RAM image stops this far below the top of the device's RAM.
constexpr std::uint32_t kRamImageReserve = 256;

bool all_equal(const std::uint8_t* bytes, std::uint32_t count, std::uint8_t value) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// Gives every sector that holds data the byte at its adjuster address that
// makes the sector's 8-bit sum 0xAB.
void add_checksum_adjusters(const DeviceRecord& device, const ProgramImages& images) {
    const SectorEntry* map = sector_map_of(device);
    for (std::uint32_t i = 0; i < device.sector_count; ++i) {
        const SectorEntry& sector = map[i];
        if (sector.adjuster >= images.flash_size || sector.first > sector.last) continue;
        const std::uint32_t last = sector.last < images.flash_size ? sector.last : images.flash_size - 1;
        bool blank = true;
        std::uint8_t sum = 0;
        for (std::uint32_t a = sector.first; a <= last; ++a) {
            if (a == sector.adjuster) continue;
            if (images.flash[a] != device.blank_value) blank = false;
            sum = static_cast<std::uint8_t>(sum + images.flash[a]);
        }
        if (!blank) images.flash[sector.adjuster] = static_cast<std::uint8_t>(0xABu - sum);
    }
}

kv_result* block_write_failure(int status) {
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    // Link recovery found a block programmed otherwise than the image.
    if (const char* detail = write_failure_detail(); detail[0] != '\0') return set_result(kErrOperation, detail);
    return set_result(kErrOperation, "(programming - failed to send data to the device)");
}

// nullptr: go on; otherwise the cancel.
kv_result* report_block(const ProgramOptions& options, std::uint32_t address) {
    if (options.progress == nullptr) return nullptr;
    if (call_progress(options.progress, kReasonBlockWritten, static_cast<std::intptr_t>(address), 0, options.user_data) == 0) {
        return set_result(kErrCancelled);
    }
    return nullptr;
}

// Flash from the top down, one copy per block, blank blocks and the first
// 8 KB left out.
kv_result* flash_phase(const DeviceRecord& device, const ProgramImages& images, const ProgramOptions& options) {
    if (all_equal(images.flash, images.flash_size, device.blank_value)) return nullptr;

    int last_status = 0;
    for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
        last_status = unlock_bootloader();
        if (last_status == 1) break;
    }
    if (last_status == -18) return set_result(kErrOperation, "(hex file prologue)");

    const std::uint32_t block = device.flash_block_size;
    if (block != 0 && block <= images.flash_size) {
        for (std::int64_t a = images.flash_size - block; a >= 0; a -= block) {
            const auto address = static_cast<std::uint32_t>(a);
            if (address < kLowestWrittenBlock) continue;
            if (all_equal(images.flash + address, block, device.blank_value)) continue;
            last_status = write_memory(address, images.flash + address, block, 1);
            if (last_status != 1) return block_write_failure(last_status);
            if (kv_result* cancelled = report_block(options, address)) return cancelled;
        }
    }
    if (last_status == -2) return set_result(kErrComm, "(transmit/receive)");
    return nullptr;
}

// Signs, with link recovery, that a late copy of a copy command may have
// been handled: copies not decided by their own answer, and datagrams from
// the target that no exchange asked for. Both only grow.
struct CopyDoubts {
    std::uint32_t copies = copies_in_doubt();
    std::uint32_t stale = state().channel.stale_dropped;
    bool since(const CopyDoubts& before) const { return copies != before.copies || stale != before.stale; }
};

// A late copy of an earlier block's copy command, handled after a later
// block's prepare, programs the RAM work area's bytes of the moment over
// the earlier block, and no answer of the later block shows which block it
// hit. So once a copy was in doubt, every block copied in this call is
// read back and compared with the image before the call succeeds (the
// whole image once, bounded, and only after such a sign). A programmed page
// cannot be copied over again without an erase: a block that differs fails
// the call and is named.
kv_result* check_copied_blocks(const DeviceRecord& device, const ProgramImages& images) {
    const std::uint32_t block = device.flash_block_size;
    if (block == 0 || block > images.flash_size) return nullptr;
    log_line("Copies in doubt: the blocks copied are read back");
    std::unique_ptr<std::uint8_t[]> read(new (std::nothrow) std::uint8_t[block]);
    if (!read) return set_result_format(kErrMemory, "size : %lu bytes", static_cast<unsigned long>(block));
    for (std::int64_t a = images.flash_size - block; a >= 0; a -= block) {
        const auto address = static_cast<std::uint32_t>(a);
        if (address < kLowestWrittenBlock) continue;
        const std::uint8_t* image = images.flash + address;
        if (all_equal(image, block, device.blank_value)) continue;
        const std::uint32_t last = address + block - 1;
        int status = read_memory_compared(address, last, read.get());
        // A difference is counted only from a reading that may take nothing stale.
        if (status == 1 && std::memcmp(read.get(), image, block) != 0) status = read_memory(address, last, read.get());
        if (status == -2) return set_result(kErrComm, "(transmit/receive)");
        const bool unreadable = status != 1;
        if (unreadable || std::memcmp(read.get(), image, block) != 0) {
            return set_result_format(kErrOperation,
                                     "(programming - the block at 0x%08lX %s after a copy in doubt; erase its sector "
                                     "and program again)",
                                     static_cast<unsigned long>(address),
                                     unreadable ? "could not be read back" : "differs from the image");
        }
    }
    return nullptr;
}

// RAM from 0x40000000 upward, in RAM blocks. A block that overlaps the
// bootloader's window (0x40000120 to 0x400001FF) is trimmed to the parts
// outside it: a whole block would carry blank filler into the window and
// overwrite the running bootloader's variables.
kv_result* ram_phase(const DeviceRecord& device, const ProgramImages& images, const ProgramOptions& options) {
    if (all_equal(images.ram, images.ram_size, device.blank_value)) return nullptr;
    const std::uint32_t block = device.ram_block_size;
    if (block == 0) return nullptr;
    constexpr std::uint32_t window_first = kHexBootloaderRamFirst - kHexRamBase;
    constexpr std::uint32_t window_end = kHexBootloaderRamLast - kHexRamBase + 1;

    for (std::uint32_t o = 0; o < images.ram_size; o += block) {
        const std::uint32_t end = images.ram_size - o < block ? images.ram_size : o + block;
        struct Piece {
            std::uint32_t from, to;
        } pieces[2] = {{o, end}, {end, end}};
        if (o < window_end && end > window_first) {
            pieces[0] = {o, end < window_first ? end : window_first};
            pieces[1] = {o > window_end ? o : window_end, end};
        }
        bool written = false;
        std::uint32_t first_written = o;
        for (const Piece& piece : pieces) {
            if (piece.from >= piece.to || all_equal(images.ram + piece.from, piece.to - piece.from, device.blank_value)) {
                continue;
            }
            const int status = write_memory(kHexRamBase + piece.from, images.ram + piece.from, piece.to - piece.from, 0);
            if (status != 1) return block_write_failure(status);
            if (!written) first_written = piece.from;
            written = true;
        }
        if (!written) continue;
        if (kv_result* cancelled = report_block(options, kHexRamBase + first_written)) return cancelled;
    }
    return nullptr;
}

// Steps 3 onward of the engine, after the guard: images and their sources.
kv_result* build_and_write(const DeviceRecord& device, const ProgramOptions& options) {
    ProgramImages images;
    images.flash_size = device.flash_size;
    images.ram_size = device.ram_size > kRamImageReserve ? device.ram_size - kRamImageReserve : 0;

    std::unique_ptr<std::uint8_t[]> flash(new (std::nothrow) std::uint8_t[images.flash_size]);
    if (!flash) return set_result_format(kErrMemory, "size : %lu bytes", static_cast<unsigned long>(images.flash_size));
    std::unique_ptr<std::uint8_t[]> ram(new (std::nothrow) std::uint8_t[images.ram_size]);
    if (!ram) return set_result_format(kErrMemory, "size : %lu bytes", static_cast<unsigned long>(images.ram_size));
    images.flash = flash.get();
    images.ram = ram.get();

    const auto flash_fill = options.fill_gaps != 0 ? static_cast<std::uint8_t>(options.fill_value) : device.blank_value;
    std::memset(images.flash, flash_fill, images.flash_size);
    std::memset(images.ram, device.blank_value, images.ram_size);

    if (options.hex_file != nullptr && options.hex_file[0] != '\0') {
        UniqueFile file = open_with_attempts(options.hex_file, "r");
        if (!file) return set_result(kErrHexOpen, "Reselect the Hex file.");
        if (kv_result* failure = hex_load_file(file.get(), images.flash, images.flash_size, images.ram, images.ram_size)) {
            return failure;
        }
    }
    if (options.jit_module != nullptr) {
        if (kv_result* failure = jit_step(options.jit_module, options.jit_parameters, options.jit_timeout_seconds,
                                          options.progress, options.user_data, images)) {
            return failure;
        }
    }
    const GeneratorWait generator_wait{generator_bound_ms(options.jit_timeout_seconds), options.progress,
                                       options.user_data};
    if (kv_result* failure = run_production_tasks(options.task_count, options.tasks, images, generator_wait)) {
        return failure;
    }

    if (options.sector_checksums != 0) add_checksum_adjusters(device, images);
    if (options.blank_protected_range != 0 && device.can_protect != 0 && images.flash_size != 0) {
        const std::uint32_t last =
            device.protected_last < images.flash_size ? device.protected_last : images.flash_size - 1;
        for (std::uint32_t a = device.protected_first; a <= last; ++a) images.flash[a] = device.blank_value;
    }

    const CopyDoubts before;
    if (kv_result* failure = flash_phase(device, images, options)) return failure;
    if (kv_result* failure = ram_phase(device, images, options)) return failure;
    if (link_recovery_on() && CopyDoubts().since(before)) {
        if (kv_result* failure = check_copied_blocks(device, images)) return failure;
    }
    return set_success();
}

}  // namespace

kv_result* program_engine(const ProgramOptions& options) {
    if (kv_result* refused = guard_sequence()) return refused;
    return build_and_write(selected_device(), options);
}

}  // namespace kv

namespace {

// The options that all three exports take.
kv::ProgramOptions common_options(const char* hex_file, uint32_t sector_checksums, uint32_t fill_gaps,
                                  uint32_t fill_value, uint32_t blank_protected_range, kv_progress_fn progress,
                                  intptr_t user_data) {
    kv::ProgramOptions o;
    o.hex_file = hex_file;
    o.sector_checksums = sector_checksums;
    o.fill_gaps = fill_gaps;
    o.fill_value = fill_value;
    o.blank_protected_range = blank_protected_range;
    o.progress = progress;
    o.user_data = user_data;
    return o;
}

}  // namespace

extern "C" {

KV_API kv_result* KV_CALL _kv_program(const char* hex_file, uint32_t sector_checksums, uint32_t fill_gaps,
                                      uint32_t fill_value, uint32_t blank_protected_range, const char* jit_module,
                                      const char* jit_parameters, uint32_t jit_timeout_seconds, uint32_t /*unused9*/,
                                      uint32_t /*unused10*/, kv_progress_fn progress, intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    kv::ProgramOptions o = common_options(hex_file, sector_checksums, fill_gaps, fill_value, blank_protected_range,
                                          progress, user_data);
    o.jit_module = jit_module;
    o.jit_parameters = jit_parameters;
    o.jit_timeout_seconds = jit_timeout_seconds;
    return kv::program_engine(o);
}

KV_API kv_result* KV_CALL _kv_program2(const char* hex_file, uint32_t sector_checksums, uint32_t fill_gaps,
                                       uint32_t fill_value, uint32_t blank_protected_range, int32_t task_count,
                                       const kv_task* tasks, uint32_t /*unused8*/, uint32_t /*unused9*/,
                                       kv_progress_fn progress, intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    kv::ProgramOptions o = common_options(hex_file, sector_checksums, fill_gaps, fill_value, blank_protected_range,
                                          progress, user_data);
    o.task_count = task_count;
    o.tasks = tasks;
    return kv::program_engine(o);
}

KV_API kv_result* KV_CALL _kv_program3(const char* hex_file, uint32_t sector_checksums, uint32_t fill_gaps,
                                       uint32_t fill_value, uint32_t blank_protected_range, int32_t task_count,
                                       const kv_task* tasks, const char* jit_module, const char* jit_parameters,
                                       uint32_t jit_timeout_seconds, uint32_t /*unused11*/, uint32_t /*unused12*/,
                                       kv_progress_fn progress, intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    kv::ProgramOptions o = common_options(hex_file, sector_checksums, fill_gaps, fill_value, blank_protected_range,
                                          progress, user_data);
    o.task_count = task_count;
    o.tasks = tasks;
    o.jit_module = jit_module;
    o.jit_parameters = jit_parameters;
    o.jit_timeout_seconds = jit_timeout_seconds;
    return kv::program_engine(o);
}

}  // extern "C"
