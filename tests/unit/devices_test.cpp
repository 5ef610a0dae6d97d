#include <gtest/gtest.h>

#include "devices/devices.h"

namespace {

struct Expected {
    std::uint32_t id;
    const char* name;
    std::uint32_t sectors, flash, ram;
};

constexpr Expected kExpected[] = {
    {7012, "LPC2361", 9, 0x10000, 0x2000},  {7013, "LPC2362", 11, 0x20000, 0x2000},
    {7000, "LPC2364", 11, 0x20000, 0x2000}, {7001, "LPC2366", 15, 0x40000, 0x8000},
    {7002, "LPC2368", 28, 0x7E000, 0x8000}, {7003, "LPC2378", 28, 0x7E000, 0x8000},
    {7005, "LPC2365", 15, 0x40000, 0x8000}, {7006, "LPC2367", 28, 0x7E000, 0x8000},
    {7007, "LPC2377", 28, 0x7E000, 0x8000}, {7008, "LPC2387", 28, 0x7E000, 0x10000},
    {7009, "LPC2388", 28, 0x7E000, 0x10000}, {7004, "LPC2468", 28, 0x7E000, 0xE800},
    {7010, "LPC2458", 28, 0x7E000, 0xE800}, {7011, "LPC2478", 28, 0x7E000, 0xE800},
};

TEST(DeviceTable, MatchesTheCatalogue) {
    ASSERT_EQ(kv::device_table_size(), 14);
    const kv::DeviceRecord* t = kv::device_table();
    for (int i = 0; i < 14; ++i) {
        const auto& d = t[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.id, kExpected[i].id);
        EXPECT_STREQ(d.name, kExpected[i].name);
        EXPECT_EQ(d.sector_count, kExpected[i].sectors);
        EXPECT_EQ(d.flash_size, kExpected[i].flash);
        EXPECT_EQ(d.ram_size, kExpected[i].ram);
        EXPECT_EQ(d.flash_block_size, 1024u);
        EXPECT_EQ(d.ram_block_size, 64u);
        EXPECT_EQ(d.blank_value, 0xFF);
        EXPECT_EQ(d.sector_map, 2);
        EXPECT_TRUE(d.can_go && d.can_read && d.can_protect);
        EXPECT_EQ(d.protected_first, 0u);
        EXPECT_EQ(d.protected_last, 0x1FFFu);
        EXPECT_EQ(d.protected_sector_first, 0u);
        EXPECT_EQ(d.protected_sector_last, 1u);
        EXPECT_EQ(d.can_update_bootloader, 0);
        // The device's last sector ends exactly at its flash size.
        const kv::SectorEntry* map = kv::sector_map_of(d);
        EXPECT_EQ(map[d.sector_count - 1].last, d.flash_size - 1);
    }
    EXPECT_EQ(t[14].id, 0u);
}

TEST(DeviceTable, FindDevice) {
    EXPECT_EQ(kv::find_device(7000), 2);
    EXPECT_EQ(kv::find_device(7012), 0);
    EXPECT_EQ(kv::find_device(7011), 13);
    EXPECT_EQ(kv::find_device(0), -1);
    EXPECT_EQ(kv::find_device(1234), -1);
}

TEST(PartIds, NameTheDeviceTheyBelongTo) {
    struct Case {
        std::uint32_t part_id;
        const char* device;  // null: no part answers it
        const char* source;
    };
    for (const Case& c : {Case{0x1700FD25u, "LPC2378", "the current edition of UM10211"},
                          Case{0x1600FD25u, "LPC2378", "the early editions of UM10211"},
                          Case{0x0603FB02u, "LPC2364", "the early editions of UM10211"},
                          Case{0x1701FF35u, "LPC2478", "the current edition of UM10237"},
                          Case{0x1600FF34u, nullptr, nullptr}, Case{0, nullptr, nullptr}}) {
        SCOPED_TRACE(c.part_id);
        const kv::DeviceRecord* d = kv::device_of_part_id(c.part_id);
        const kv::PartId* entry = kv::part_id_entry(c.part_id);
        if (c.device == nullptr) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(d->name, c.device);
        EXPECT_STREQ(entry->source, c.source);
    }
    // A device's current value is the one listed first, not an early one.
    EXPECT_EQ(kv::part_id_of(kv::device_table()[kv::find_device(7003)]), 0x1700FD25u);
    EXPECT_EQ(kv::part_id_of(kv::device_table()[kv::find_device(7000)]), 0x1600F902u);
    EXPECT_EQ(kv::part_id_of(kv::DeviceRecord{}), 0u);
}

TEST(SectorMaps, AreContiguousWithAdjusterAtTheLastAddress) {
    struct MapCase {
        std::uint8_t selector;
        int entries;
        std::uint32_t end;
    };
    for (const MapCase mc : {MapCase{0, 18, 0x40000}, MapCase{1, 16, 0x20000}, MapCase{2, 28, 0x7E000}}) {
        kv::DeviceRecord d{};
        d.sector_map = mc.selector;
        const kv::SectorEntry* map = kv::sector_map_of(d);
        std::uint32_t next = 0;
        for (int i = 0; i < mc.entries; ++i) {
            EXPECT_EQ(map[i].first, next);
            EXPECT_GT(map[i].last, map[i].first);
            EXPECT_EQ(map[i].adjuster, map[i].last);
            EXPECT_EQ(map[i].number, static_cast<std::uint32_t>(i));
            next = map[i].last + 1;
        }
        EXPECT_EQ(next, mc.end);
    }
}

TEST(SectorMaps, Map2Layout) {
    kv::DeviceRecord d{};
    d.sector_map = 2;
    const kv::SectorEntry* m = kv::sector_map_of(d);
    EXPECT_EQ(m[7].last, 0x7FFFu);
    EXPECT_EQ(m[8].first, 0x8000u);
    EXPECT_EQ(m[8].last, 0xFFFFu);
    EXPECT_EQ(m[14].first, 0x38000u);
    EXPECT_EQ(m[21].last, 0x77FFFu);
    EXPECT_EQ(m[22].first, 0x78000u);
    EXPECT_EQ(m[22].last, 0x78FFFu);
    EXPECT_EQ(m[27].first, 0x7D000u);
    // The protected range is exactly sectors 0 and 1.
    EXPECT_EQ(m[0].first, 0u);
    EXPECT_EQ(m[1].last, 0x1FFFu);
}

TEST(SectorMaps, Map0Layout) {
    kv::DeviceRecord d{};
    d.sector_map = 0;
    const kv::SectorEntry* m = kv::sector_map_of(d);
    EXPECT_EQ(m[7].last, 0xFFFFu);
    EXPECT_EQ(m[8].first, 0x10000u);
    EXPECT_EQ(m[9].last, 0x2FFFFu);
    EXPECT_EQ(m[10].first, 0x30000u);
}

}  // namespace
