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

}  // namespace kv
