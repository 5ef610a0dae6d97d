// Erase: the whole device, the sectors an Intel HEX file touches, or the
// sectors the host marks in its list; the protected sectors kept out on
// request.
#include <array>
#include <cstdint>
#include <cstdio>

#include "devices/devices.h"
#include "hexfile/hex_reader.h"
#include "interface/connect.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/settings.h"
#include "kestrovan/kv_driver.h"
#include "operations/production.h"
#include "log/debug_log.h"
#include "platform/platform.h"
#include "protocol/flash_commands.h"

namespace kv {
namespace {

constexpr int kEraseAttempts = 6;
constexpr std::int32_t kReasonSector = 1;
constexpr std::int32_t kReasonDevice = 2;
constexpr int kListEntries = KV_SECTOR_LIST_ENTRIES;

using SectorFlags = std::array<std::int32_t, kListEntries>;

// The first result 1 of up to kEraseAttempts calls, or the last failure.
template <class Erase>
int with_attempts(Erase erase) {
    int status = 0;
    for (int attempt = 0; attempt < kEraseAttempts && status != 1; ++attempt) status = erase();
    return status;
}

// nullptr: go on; otherwise the cancel.
kv_result* ask(kv_progress_fn progress, std::int32_t reason, int value, std::intptr_t user_data) {
    if (progress != nullptr && call_progress(progress, reason, value, 0, user_data) == 0) return set_result(kErrCancelled);
    return nullptr;
}

kv_result* erase_device(kv_progress_fn progress, std::intptr_t user_data) {
    if (kv_result* cancelled = ask(progress, kReasonDevice, 0, user_data)) return cancelled;
    const int status = with_attempts([] { return erase_all_sectors(); });
    if (status == 1) return set_success();
    if (status == -2) return set_result(kErrComm, "(transmit/receive)");
    return set_result(kErrOperation, "(erasing device)");
}

// Marks in `marks` every sector of the device that holds the first or the
// last address of a data record. Nothing in the file is refused: invalid
// lines, other record types and addresses outside the sectors mark nothing.
kv_result* mark_hex_file_sectors(const char* hex_file, const DeviceRecord& device, SectorFlags& marks) {
    UniqueFile file = hex_file != nullptr ? open_with_attempts(hex_file, "r") : UniqueFile();
    if (!file) return set_result(kErrHexOpen, "Reselect the Hex file.");

    const SectorEntry* map = sector_map_of(device);
    auto mark = [&](std::uint32_t address) {
        for (std::uint32_t i = 0; i < device.sector_count && i < kListEntries; ++i) {
            if (map[i].first <= address && address <= map[i].last) marks[i] = 1;
        }
    };
    const int scanned = hex_scan_file(file.get(), [&](const HexRecord& record) {
        if (record.type == kHexTypeData) {
            mark(record.first);
            mark(record.last);
        }
        return 0;
    });
    // A file that fails part way would leave sectors unmarked.
    if (scanned == kHexReadFailed) return set_result(kErrHexOpen, "Reselect the Hex file.");
    return nullptr;
}

// Erases the sectors on the list in ascending order, one run at a time: a
// run is a single sector, or with the erase-runs setting every neighbouring
// sector on the list, erased with one exchange. The callback hears of each
// sector of a run before the run is erased; attempts and failures count per
// run, named by its first sector.
kv_result* erase_sectors(const SectorFlags& erase_list, kv_progress_fn progress, std::intptr_t user_data) {
    const bool runs = settings().erase_runs;
    auto on_list = [&](int i) { return i < kListEntries && erase_list[static_cast<std::size_t>(i)] != 0; };
    for (int first = 0; first < kListEntries; ++first) {
        if (!on_list(first)) continue;
        int last = first;
        while (runs && on_list(last + 1)) ++last;
        for (int i = first; i <= last; ++i) {
            if (kv_result* cancelled = ask(progress, kReasonSector, i, user_data)) return cancelled;
        }
        const int status = with_attempts([first, last] { return erase_sector_range(first, last); });
        if (status == -2) return set_result(kErrComm, "(transmit/receive)");
        if (status != 1) return set_result_format(kErrOperation, "(Failed to erase block %d.)", first);
        first = last;
    }
    return set_success();
}

kv_result* erase(std::int32_t scope, std::int32_t* sectors, std::uint32_t keep_protected, kv_progress_fn progress,
                 std::intptr_t user_data, const char* hex_file) {
    const DeviceRecord& device = selected_device();
    if (device.sector_count == 0) return set_result(kErrUnsupported, "(no flash memory)");
    SectorFlags erase_list{};
    const bool keep = keep_protected != 0 && device.can_protect != 0;
    if (kv_result* refused = guard_sequence()) return refused;

    if (scope == KV_ERASE_DEVICE && !keep) return erase_device(progress, user_data);

    // The host's list, or an empty one of our own when it lent none; what the
    // scopes below choose is written back into the host's list.
    SectorFlags marks{};
    if (sectors != nullptr) {
        for (int i = 0; i < kListEntries; ++i) marks[static_cast<std::size_t>(i)] = sectors[i];
    }
    kv_result* failure = nullptr;
    if (scope == KV_ERASE_DEVICE) {
        for (std::uint32_t i = 0; i < kListEntries; ++i) marks[i] = i < device.sector_count ? 1 : 0;
    } else if (scope == KV_ERASE_HEX_FILE) {
        marks.fill(0);
        failure = mark_hex_file_sectors(hex_file, device, marks);
    }
    if ((scope == KV_ERASE_DEVICE || scope == KV_ERASE_HEX_FILE) && sectors != nullptr) {
        for (int i = 0; i < kListEntries; ++i) sectors[i] = marks[static_cast<std::size_t>(i)];
    }
    if (failure != nullptr) return failure;

    bool any = false;
    for (std::uint32_t i = 0; i < kListEntries; ++i) {
        const bool protected_sector = i >= device.protected_sector_first && i <= device.protected_sector_last;
        if (marks[i] != 0 && (!keep || !protected_sector)) {
            erase_list[i] = 1;
            any = true;
        }
    }
    if (!any) return set_result(kErrInvalid, "(nothing to erase)");
    for (std::uint32_t i = 0; i < kListEntries; ++i) {
        if (erase_list[i] != 0 && i >= device.sector_count) {
            return set_result_format(kErrUnsupported, "(erasing block %d)", static_cast<int>(i));
        }
    }
    return erase_sectors(erase_list, progress, user_data);
}

}  // namespace
}  // namespace kv

extern "C" {

KV_API kv_result* KV_CALL _kv_erase(int32_t scope, int32_t* sectors, uint32_t keep_protected, kv_progress_fn progress,
                                    intptr_t user_data, const char* hex_file) {
    const kv::plat::PrecisePauses precise_pauses;
    const kv::LogHold log_hold;
    return kv::erase(scope, sectors, keep_protected, progress, user_data, hex_file);
}

}  // extern "C"
