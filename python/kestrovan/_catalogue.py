# Written by kv_python_catalogue from the driver's device catalogue; do not edit.
# `cmake --build BUILD --target kv_python_catalogue_update` writes it again, and
# the test catalogue.python_module fails while it differs.
"""The driver's device catalogue as data (read through kestrovan.devices)."""

RAM_BASE = 0x40000000
FLASH_BLOCK = 1024
RAM_BLOCK = 64
BLANK = 0xFF
PROTECTED_FIRST = 0x0
PROTECTED_LAST = 0x1FFF
PROTECTED_SECTORS = (0, 1)

# (first, last) address of each sector of the map every device uses, both included.
SECTOR_MAP = (
    (0x00000, 0x00FFF),
    (0x01000, 0x01FFF),
    (0x02000, 0x02FFF),
    (0x03000, 0x03FFF),
    (0x04000, 0x04FFF),
    (0x05000, 0x05FFF),
    (0x06000, 0x06FFF),
    (0x07000, 0x07FFF),
    (0x08000, 0x0FFFF),
    (0x10000, 0x17FFF),
    (0x18000, 0x1FFFF),
    (0x20000, 0x27FFF),
    (0x28000, 0x2FFFF),
    (0x30000, 0x37FFF),
    (0x38000, 0x3FFFF),
    (0x40000, 0x47FFF),
    (0x48000, 0x4FFFF),
    (0x50000, 0x57FFF),
    (0x58000, 0x5FFFF),
    (0x60000, 0x67FFF),
    (0x68000, 0x6FFFF),
    (0x70000, 0x77FFF),
    (0x78000, 0x78FFF),
    (0x79000, 0x79FFF),
    (0x7A000, 0x7AFFF),
    (0x7B000, 0x7BFFF),
    (0x7C000, 0x7CFFF),
    (0x7D000, 0x7DFFF),
)

# name, id, sector count, flash size, RAM size, in the table's order.
DEVICES = (
    ("LPC2361", 7012, 9, 0x10000, 0x2000),
    ("LPC2362", 7013, 11, 0x20000, 0x2000),
    ("LPC2364", 7000, 11, 0x20000, 0x2000),
    ("LPC2366", 7001, 15, 0x40000, 0x8000),
    ("LPC2368", 7002, 28, 0x7E000, 0x8000),
    ("LPC2378", 7003, 28, 0x7E000, 0x8000),
    ("LPC2365", 7005, 15, 0x40000, 0x8000),
    ("LPC2367", 7006, 28, 0x7E000, 0x8000),
    ("LPC2377", 7007, 28, 0x7E000, 0x8000),
    ("LPC2387", 7008, 28, 0x7E000, 0x10000),
    ("LPC2388", 7009, 28, 0x7E000, 0x10000),
    ("LPC2468", 7004, 28, 0x7E000, 0xE800),
    ("LPC2458", 7010, 28, 0x7E000, 0xE800),
    ("LPC2478", 7011, 28, 0x7E000, 0xE800),
)

# part id that the bootloader answers, device id, where it is published; each
# device's current value first.
PART_IDS = (
    (0x1600F701, 7012, "the current edition of UM10211"),
    (0x1600FF22, 7013, "the current edition of UM10211"),
    (0x1600F902, 7000, "the current edition of UM10211"),
    (0x0603FB02, 7000, "the early editions of UM10211"),
    (0x1600E823, 7005, "the current edition of UM10211"),
    (0x1600F923, 7001, "the current edition of UM10211"),
    (0x0603FB23, 7001, "the early editions of UM10211"),
    (0x1600E825, 7006, "the current edition of UM10211"),
    (0x1600F925, 7002, "the current edition of UM10211"),
    (0x0603FB25, 7002, "the early editions of UM10211"),
    (0x1700E825, 7007, "the current edition of UM10211"),
    (0x1700FD25, 7003, "the current edition of UM10211"),
    (0x0703FF25, 7003, "the early editions of UM10211"),
    (0x1600FD25, 7003, "the early editions of UM10211"),
    (0x1700FF35, 7008, "the current edition of UM10211"),
    (0x1800F935, 7008, "the early editions of UM10211"),
    (0x1800FF35, 7009, "the current edition of UM10211"),
    (0x1500FF35, 7010, "the current edition of UM10237"),
    (0x1600FF35, 7004, "the current edition of UM10237"),
    (0x1701FF35, 7011, "the current edition of UM10237"),
)
