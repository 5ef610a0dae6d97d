// Read-back: a range of target memory, flash or RAM, into an Intel HEX file
// or into the host's buffer.
#include <cstdint>
#include <cstdio>

#include "devices/devices.h"
#include "hexfile/hex_writer.h"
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

constexpr std::int32_t kReasonChunkRead = 7;
// Reading to a file: one data record per read, and the callback after every
// tenth one, told the bytes those ten records cover in round figures.
constexpr std::uint32_t kRecordChunk = 64;
constexpr std::uint64_t kChunksPerReport = 10;
constexpr std::int32_t kFileReportCount = 1024;
// Reading to a buffer: one read and one callback per chunk.
constexpr std::uint32_t kBufferChunk = 512;
// With link recovery every chunk that read_memory asks for is read twice
// (no chunk is taken on one reading): the reads are then made of several of
// these chunks or records at a time, so that the bootloader's largest chunk
// of 900 bytes carries them, and the callbacks follow each such read for the
// chunks or records it covered.
constexpr std::uint32_t kConfirmedBufferChunks = 7;   // 3584 bytes: four chunks of at most 900
constexpr std::uint32_t kConfirmedRecordChunks = 14;  // 896 bytes: one chunk

constexpr const char* kSecurityDetail = "(reading data - security violation in device)";

kv_result* read_failure(int status) {
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    if (status == kErrReadProtected) return set_result(kErrOperation, kSecurityDetail);
    return set_result(status);
}

bool cancelled(kv_progress_fn progress, std::uint32_t address, std::int32_t count, std::intptr_t user_data) {
    return progress != nullptr && call_progress(progress, kReasonChunkRead, static_cast<std::intptr_t>(address), count, user_data) == 0;
}

// The steps both exports take first: nullptr means go on.
kv_result* common_checks(std::uint32_t start, std::uint32_t end) {
    const DeviceRecord& device = selected_device();
    if (device.sector_count == 0) return set_result(kErrUnsupported, "(no flash memory)");
    if (device.can_read == 0) return set_result(kErrUnsupported);
    if (kv_result* refused = guard_sequence()) return refused;
    if (start > end) return set_result(kErrInvalid, "The start address is greater than the end address");
    return nullptr;
}

kv_result* write_failure(const char* path) { return set_result(kErrCreateFile, path); }

kv_result* read_to_file(std::uint32_t start, std::uint32_t end, const char* output_file, kv_progress_fn progress,
                        std::intptr_t user_data) {
    if (kv_result* refused = common_checks(start, end)) return refused;

    const kv_result* protection = _kv_read_security_bits();
    if (protection->status != kSuccess) return result();
    if (protection->values[0] != 0) return set_result(kErrOperation, kSecurityDetail);

    if (output_file == nullptr) return set_result(kErrCreateFile);
    UniqueFile file = open_with_attempts(output_file, "w");
    if (!file) return write_failure(output_file);

    HexWriter out(file.get());
    if (!out.begin(start)) return write_failure(output_file);
    const std::uint64_t total = std::uint64_t{end} - start + 1;
    const std::uint64_t full_chunks = total / kRecordChunk;
    const auto remainder = static_cast<std::uint32_t>(total % kRecordChunk);
    const std::uint32_t per_read = link_recovery_on() ? kConfirmedRecordChunks : 1;
    std::uint8_t data[kRecordChunk * kConfirmedRecordChunks];
    std::uint32_t a = start;
    for (std::uint64_t chunk = 1; chunk <= full_chunks; a += kRecordChunk) {
        const auto records = static_cast<std::uint32_t>(full_chunks - chunk + 1 < per_read ? full_chunks - chunk + 1 : per_read);
        const int status = read_memory(a, a + records * kRecordChunk - 1, data);
        if (status < 0) return read_failure(status);
        for (std::uint32_t r = 0; r < records; ++r, ++chunk) {
            const std::uint32_t at = a + r * kRecordChunk;
            if (chunk % kChunksPerReport == 0 && cancelled(progress, at, kFileReportCount, user_data)) {
                return set_result(kErrCancelled);
            }
            if (!out.data(at, data + r * kRecordChunk, kRecordChunk)) return write_failure(output_file);
        }
        a += (records - 1) * kRecordChunk;
    }
    if (remainder != 0) {
        const int status = read_memory(a, a + remainder - 1, data);
        if (status < 0) return read_failure(status);
        if (!out.data(a, data, static_cast<int>(remainder))) return write_failure(output_file);
    }
    if (!out.end()) return write_failure(output_file);
    // Closing flushes what is still buffered; a failure there loses records.
    if (close_file(file.release()) != 0) return write_failure(output_file);
    return set_success();
}

kv_result* read_to_buffer(std::uint32_t start, std::uint32_t end, std::uint8_t* buffer, kv_progress_fn progress,
                          std::intptr_t user_data) {
    if (kv_result* refused = common_checks(start, end)) return refused;
    if (buffer == nullptr) return set_result(kErrInvalid);

    const std::uint64_t total = std::uint64_t{end} - start + 1;
    const std::uint64_t per_read = std::uint64_t{kBufferChunk} * (link_recovery_on() ? kConfirmedBufferChunks : 1);
    std::uint64_t offset = 0;
    while (offset < total) {
        const auto a = static_cast<std::uint32_t>(start + offset);
        const std::uint64_t span = total - offset < per_read ? total - offset : per_read;
        const int status = read_memory(a, static_cast<std::uint32_t>(a + span - 1), buffer + offset);
        if (status < 0) return read_failure(status);
        for (std::uint64_t at = 0; at < span; at += kBufferChunk) {
            if (cancelled(progress, static_cast<std::uint32_t>(a + at), static_cast<std::int32_t>(kBufferChunk), user_data)) {
                return set_result(kErrCancelled);
            }
        }
        offset += span;
    }
    return set_success();
}

}  // namespace
}  // namespace kv

extern "C" {

KV_API kv_result* KV_CALL _kv_read_data(uint32_t start, uint32_t end, const char* output_file, kv_progress_fn progress,
                                        intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    return kv::read_to_file(start, end, output_file, progress, user_data);
}

KV_API kv_result* KV_CALL _kv_read_data_to_buffer(uint32_t start, uint32_t end, uint8_t* buffer,
                                                  kv_progress_fn progress, intptr_t user_data) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    return kv::read_to_buffer(start, end, buffer, progress, user_data);
}

}  // extern "C"
