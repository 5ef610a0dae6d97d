"""The device catalogue of the driver: names, ids, sizes, sector maps and the
part ids the bootloaders answer, from the driver's own table (the build writes
it into _catalogue).

The driver selects a device by its catalogue id (7003 for the LPC2378); a
station names it. Every device shares one sector map (eight 4 KB sectors, then
32 KB sectors, then 4 KB sectors again), cut to the device's sector count. The
first 8 KB of flash (sectors 0 and 1) are the protected range: the driver never
programs them, verify does not compare them and blank check reports them as
not blank.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional, Tuple, Union

from . import _catalogue

RAM_BASE = _catalogue.RAM_BASE
PROTECTED_LAST = _catalogue.PROTECTED_LAST
PROTECTED_SECTORS = _catalogue.PROTECTED_SECTORS
FLASH_BLOCK = _catalogue.FLASH_BLOCK
RAM_BLOCK = _catalogue.RAM_BLOCK

_MAP = _catalogue.SECTOR_MAP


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


# The published part ids (the LPC23xx/LPC24xx part identification numbers
# that the bootloader answers): part id -> (device id, where it is published).
# A device's current value comes first.
_PART_IDS: Dict[int, Tuple[int, str]] = {part: (ident, source) for part, ident, source in _catalogue.PART_IDS}


def _current_part_id(ident: int) -> int:
    return next(part for part, (device, _) in _PART_IDS.items() if device == ident)


# In the driver's table order; part_id is the device's current published value.
DEVICES: Tuple[Device, ...] = tuple(
    Device(name, ident, sectors, flash, ram, _current_part_id(ident))
    for name, ident, sectors, flash, ram in _catalogue.DEVICES
)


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
    """The catalogue device whose bootloader answers this part id (its current
    value or that of an earlier die revision), or None."""
    entry = _PART_IDS.get(part_id)
    return None if entry is None else next(d for d in DEVICES if d.id == entry[0])
