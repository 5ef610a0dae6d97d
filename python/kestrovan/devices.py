"""The device catalogue of the driver: names, ids, sizes and sector maps.

The driver selects a device by its catalogue id (7003 for the LPC2378); a
station names it. Every device shares one sector map (eight 4 KB sectors, then
32 KB sectors, then 4 KB sectors again), cut to the device's sector count. The
first 8 KB of flash (sectors 0 and 1) are the protected range: the driver never
programs them, verify does not compare them and blank check reports them as
not blank.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple, Union

RAM_BASE = 0x40000000
PROTECTED_LAST = 0x1FFF
PROTECTED_SECTORS = (0, 1)
FLASH_BLOCK = 1024
RAM_BLOCK = 64


def _sector_map() -> Tuple[Tuple[int, int], ...]:
    sectors = []
    start = 0
    for count, size in ((8, 0x1000), (14, 0x8000), (6, 0x1000)):
        for _ in range(count):
            sectors.append((start, start + size - 1))
            start += size
    return tuple(sectors)


_MAP = _sector_map()


@dataclass(frozen=True)
class Device:
    """One device of the catalogue."""

    name: str
    id: int
    sector_count: int
    flash_size: int
    ram_size: int
    part_id: int

    @property
    def sectors(self) -> Tuple[Tuple[int, int], ...]:
        """(first, last) address of every sector, both included."""
        return _MAP[: self.sector_count]

    def sector_of(self, address: int) -> Optional[int]:
        """The number of the sector that holds address, or None."""
        for number, (first, last) in enumerate(self.sectors):
            if first <= address <= last:
                return number
        return None


# id, sector count, flash size, RAM size, and the part id its bootloader
# answers (the published LPC23xx/LPC24xx part identification numbers).
DEVICES: Tuple[Device, ...] = tuple(
    Device(name, ident, sectors, flash, ram, part)
    for name, ident, sectors, flash, ram, part in (
        ("LPC2361", 7012, 9, 0x10000, 0x2000, 0x1600F701),
        ("LPC2362", 7013, 11, 0x20000, 0x2000, 0x1600FF22),
        ("LPC2364", 7000, 11, 0x20000, 0x2000, 0x1600F902),
        ("LPC2366", 7001, 15, 0x40000, 0x8000, 0x1600F923),
        ("LPC2368", 7002, 28, 0x7E000, 0x8000, 0x1600F925),
        ("LPC2378", 7003, 28, 0x7E000, 0x8000, 0x1700FD25),
        ("LPC2365", 7005, 15, 0x40000, 0x8000, 0x1600E823),
        ("LPC2367", 7006, 28, 0x7E000, 0x8000, 0x1600E825),
        ("LPC2377", 7007, 28, 0x7E000, 0x8000, 0x1700E825),
        ("LPC2387", 7008, 28, 0x7E000, 0x10000, 0x1700FF35),
        ("LPC2388", 7009, 28, 0x7E000, 0x10000, 0x1800FF35),
        ("LPC2468", 7004, 28, 0x7E000, 0xE800, 0x1600FF35),
        ("LPC2458", 7010, 28, 0x7E000, 0xE800, 0x1500FF35),
        ("LPC2478", 7011, 28, 0x7E000, 0xE800, 0x1701FF35),
    )
)

# An early LPC2368 revision answers this part id.
_EXTRA_PART_IDS = {0x0603FB25: "LPC2368"}


def find_device(device: Union[str, int]) -> Device:
    """The catalogue device named ("LPC2378", case ignored) or numbered (7003).

    Raises ValueError for a device that is not in the catalogue.
    """
    for d in DEVICES:
        if isinstance(device, str) and d.name == device.strip().upper():
            return d
        if not isinstance(device, str) and d.id == device:
            return d
    names = ", ".join(d.name for d in DEVICES)
    raise ValueError(f"{device!r} is not a device of the catalogue: give one of {names}")


def device_of_part_id(part_id: int) -> Optional[Device]:
    """The catalogue device whose bootloader answers this part id, or None."""
    name = _EXTRA_PART_IDS.get(part_id)
    for d in DEVICES:
        if d.part_id == part_id or d.name == name:
            return d
    return None
