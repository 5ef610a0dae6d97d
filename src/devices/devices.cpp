#include "devices/devices.h"

#include <array>

namespace kv {
namespace {

struct MapBuilder {
    std::array<SectorEntry, 28> entries{};
    int count = 0;
    std::uint32_t next = 0;
    constexpr void add(int sectors, std::uint32_t size) {
        for (int i = 0; i < sectors; ++i) {
            const std::uint32_t last = next + size - 1;
            entries[count] = {next, last, last, static_cast<std::uint32_t>(count)};
            ++count;
            next = last + 1;
        }
    }
};

constexpr MapBuilder make_map(int selector) {
    MapBuilder m;
    if (selector == 0) {
        m.add(8, 0x2000);
        m.add(2, 0x10000);
        m.add(8, 0x2000);
    } else if (selector == 1) {
        m.add(16, 0x2000);
    } else {
        m.add(8, 0x1000);
        m.add(14, 0x8000);
        m.add(6, 0x1000);
    }
    return m;
}

constexpr MapBuilder kMap0 = make_map(0);
constexpr MapBuilder kMap1 = make_map(1);
constexpr MapBuilder kMap2 = make_map(2);
static_assert(kMap0.count == 18 && kMap0.next == 0x40000);
static_assert(kMap1.count == 16 && kMap1.next == 0x20000);
static_assert(kMap2.count == 28 && kMap2.next == 0x7E000);

constexpr DeviceRecord device(std::uint32_t id, const char* name, std::uint32_t sectors,
                              std::uint32_t flash, std::uint32_t ram) {
    return DeviceRecord{id,   name, sectors, 1024, 64, 0xFF, flash, ram, 2, 1, 1, 1,
                        0,    0x1FFF, 0,     1,    0};
}

constexpr DeviceRecord kTable[] = {
    device(7012, "LPC2361", 9, 0x10000, 0x2000),
    device(7013, "LPC2362", 11, 0x20000, 0x2000),
    device(7000, "LPC2364", 11, 0x20000, 0x2000),
    device(7001, "LPC2366", 15, 0x40000, 0x8000),
    device(7002, "LPC2368", 28, 0x7E000, 0x8000),
    device(7003, "LPC2378", 28, 0x7E000, 0x8000),
    device(7005, "LPC2365", 15, 0x40000, 0x8000),
    device(7006, "LPC2367", 28, 0x7E000, 0x8000),
    device(7007, "LPC2377", 28, 0x7E000, 0x8000),
    device(7008, "LPC2387", 28, 0x7E000, 0x10000),
    device(7009, "LPC2388", 28, 0x7E000, 0x10000),
    device(7004, "LPC2468", 28, 0x7E000, 0xE800),
    device(7010, "LPC2458", 28, 0x7E000, 0xE800),
    device(7011, "LPC2478", 28, 0x7E000, 0xE800),
    DeviceRecord{0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Where each value is published. The current editions' tables are "LPC23xx
// part identification numbers" (UM10211) and "LPC24xx part identification
// numbers" (UM10237); the early editions of UM10211 give the values of the
// first die revisions for some LPC23xx parts.
constexpr const char* kUm10211 = "the current edition of UM10211";
constexpr const char* kUm10211Early = "the early editions of UM10211";
constexpr const char* kUm10237 = "the current edition of UM10237";

constexpr PartId kPartIds[] = {
    {0x1600F701u, 7012, kUm10211},       // LPC2361
    {0x1600FF22u, 7013, kUm10211},       // LPC2362
    {0x1600F902u, 7000, kUm10211},       // LPC2364
    {0x0603FB02u, 7000, kUm10211Early},
    {0x1600E823u, 7005, kUm10211},       // LPC2365
    {0x1600F923u, 7001, kUm10211},       // LPC2366
    {0x0603FB23u, 7001, kUm10211Early},
    {0x1600E825u, 7006, kUm10211},       // LPC2367
    {0x1600F925u, 7002, kUm10211},       // LPC2368
    {0x0603FB25u, 7002, kUm10211Early},
    {0x1700E825u, 7007, kUm10211},       // LPC2377
    {0x1700FD25u, 7003, kUm10211},       // LPC2378
    {0x0703FF25u, 7003, kUm10211Early},
    {0x1600FD25u, 7003, kUm10211Early},
    {0x1700FF35u, 7008, kUm10211},       // LPC2387
    {0x1800F935u, 7008, kUm10211Early},
    {0x1800FF35u, 7009, kUm10211},       // LPC2388
    {0x1500FF35u, 7010, kUm10237},       // LPC2458
    {0x1600FF35u, 7004, kUm10237},       // LPC2468
    {0x1701FF35u, 7011, kUm10237},       // LPC2478
    {0, 0, ""},
};

constexpr bool part_ids_sound() {
    // Every part id names a record of the table and no value is given twice;
    // every record has an id.
    for (int i = 0; kPartIds[i].id != 0; ++i) {
        bool known = false;
        for (int d = 0; kTable[d].id != 0; ++d) known = known || kTable[d].id == kPartIds[i].device_id;
        if (!known) return false;
        for (int j = i + 1; kPartIds[j].id != 0; ++j) {
            if (kPartIds[j].id == kPartIds[i].id) return false;
        }
    }
    for (int d = 0; kTable[d].id != 0; ++d) {
        bool has_id = false;
        for (int i = 0; kPartIds[i].id != 0; ++i) has_id = has_id || kPartIds[i].device_id == kTable[d].id;
        if (!has_id) return false;
    }
    return true;
}
static_assert(part_ids_sound());

int g_selected = 0;
const DeviceRecord* g_override = nullptr;

}  // namespace

const DeviceRecord* device_table() { return kTable; }
int device_table_size() { return static_cast<int>(sizeof kTable / sizeof kTable[0]) - 1; }

int find_device(std::uint32_t id) {
    int found = -1;
    for (int i = 0; kTable[i].id != 0; ++i) {
        if (kTable[i].id == id) found = i;
    }
    return found;
}

const DeviceRecord& selected_device() { return g_override ? *g_override : kTable[g_selected]; }
int selected_position() { return g_selected; }
void select_position(int position) { g_selected = position; }
void override_selected_device(const DeviceRecord* record) { g_override = record; }

const SectorEntry* sector_map_of(const DeviceRecord& device) {
    switch (device.sector_map) {
        case 0: return kMap0.entries.data();
        case 1: return kMap1.entries.data();
        default: return kMap2.entries.data();
    }
}

const PartId* part_id_table() { return kPartIds; }
int part_id_table_size() { return static_cast<int>(sizeof kPartIds / sizeof kPartIds[0]) - 1; }

const PartId* part_id_entry(std::uint32_t id) {
    for (int i = 0; id != 0 && kPartIds[i].id != 0; ++i) {
        if (kPartIds[i].id == id) return &kPartIds[i];
    }
    return nullptr;
}

const DeviceRecord* device_of_part_id(std::uint32_t id) {
    const PartId* entry = part_id_entry(id);
    const int position = entry != nullptr ? find_device(entry->device_id) : -1;
    return position >= 0 ? &kTable[position] : nullptr;
}

std::uint32_t part_id_of(const DeviceRecord& device) {
    for (int i = 0; device.id != 0 && kPartIds[i].id != 0; ++i) {
        if (kPartIds[i].device_id == device.id) return kPartIds[i].id;
    }
    return 0;
}

}  // namespace kv
