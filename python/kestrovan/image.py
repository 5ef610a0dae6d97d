"""The flash and RAM image a program call stores, worked out on the host
before anything is sent: which sectors it writes (so they are erased first),
how many bytes go to the board (for progress), and what the board must hold
afterwards (for the verify).

Intel HEX is read here exactly as the driver reads it: leniently. Text that
does not form a valid record is skipped, record checksums are not tested,
data outside both images is dropped, and extended linear address 0x8000 loads
at 0. The one failure is data in the RAM the bootloader uses.
"""

from __future__ import annotations

import os
from typing import Iterator, List, Optional, Tuple, Union

from .devices import FLASH_BLOCK, PROTECTED_LAST, RAM_BASE, RAM_BLOCK, Device
from .errors import BadInput

BOOTLOADER_RAM = (0x40000120, 0x400001FF)
RAM_WINDOW_TEXT = (
    "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
    "Please ensure your RAM based firmware does not use these locations."
)

_HEX = frozenset(b"0123456789abcdefABCDEF")


def _digit(c: int) -> int:
    v = (c - 0x30) & 0xFF
    if ((v - 10) & 0xFF) <= 12:
        v = (v - 7) & 0xFF
    if v > 22:
        v = (v - 39) & 0xFF
    return v


def _pair(line: bytes, at: int) -> int:
    return (_digit(line[at]) * 16 + _digit(line[at + 1])) & 0xFF


def _quad(line: bytes, at: int) -> int:
    return (_pair(line, at) << 8) | _pair(line, at + 2)


def _valid(line: bytearray) -> bool:
    while len(line) > 1 and (line[-1] < 0x20 or line[-1] == 0x7F):
        del line[-1]
    return len(line) >= 11 and len(line) % 2 == 1 and line[0] == 0x3A and all(c in _HEX for c in line[1:])


def hex_records(text: bytes) -> Iterator[Tuple[int, bytes]]:
    """(address, data) of every data record of Intel HEX text, in order, with
    the driver's gathering of record lines and its address base."""
    buffer = bytearray()
    expected = 11
    base = 0
    for c in text:
        if c == 0x3A:
            buffer = bytearray()
            expected = 11
        buffer.append(c)
        if len(buffer) == 3:
            expected = 2 * _pair(buffer, 1) + 11
        if len(buffer) == expected:
            line, buffer = buffer, bytearray()
            if not _valid(line):
                continue
            kind = _pair(line, 7)
            if kind == 0x02:
                base = _quad(line, 9) * 16
            elif kind == 0x04:
                base = _quad(line, 9) * 65536
                if base == 0x80000000:
                    base = 0
            elif kind == 0x00:
                count = _pair(line, 1)
                if count:
                    first = (_quad(line, 3) + base) & 0xFFFFFFFF
                    yield first, bytes(_pair(line, 9 + 2 * i) for i in range(count))
        elif len(buffer) >= 200:
            buffer = bytearray()


def write_hex(path: str, pieces: List[Tuple[int, bytes]]) -> None:
    """Writes (address, data) pieces as Intel HEX: data records of up to 32
    bytes that stay inside one 64 KB region, each region announced by an
    extended linear address record."""
    lines = []
    upper = -1
    for address, data in pieces:
        i = 0
        while i < len(data):
            a = address + i
            n = min(32, len(data) - i, 0x10000 - (a & 0xFFFF))
            if a >> 16 != upper:
                upper = a >> 16
                rec = bytes([2, 0, 0, 4, upper >> 8, upper & 0xFF])
                lines.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
            rec = bytes([n, (a >> 8) & 0xFF, a & 0xFF, 0]) + data[i : i + n]
            lines.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
            i += n
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


OUTSIDE = "outside the device's flash and RAM; the driver drops it"
PAST_FLASH = "a record that runs past the end of flash; the driver drops it whole"
PAST_RAM = "a record that runs past the end of RAM; the driver drops it whole"


class Image:
    """The device's flash and RAM as a program call fills them."""

    def __init__(self, device: Device, fill: Optional[int] = None, operation: str = "program") -> None:
        self.device = device
        self.fill = fill
        self.operation = operation
        self.flash = bytearray([0xFF if fill is None else fill]) * device.flash_size
        self.ram = bytearray(b"\xff") * (device.ram_size - 256)
        # 1 where a source gave the byte a value.
        self.flash_given = bytearray(device.flash_size)
        self.ram_given = bytearray(len(self.ram))
        # A source whose data the host cannot know (a hex generator).
        self.unknown = False
        # (first, last, why, source) of the data the driver will not store.
        self.dropped: List[Tuple[int, int, str, str]] = []

    def _ram_window(self, first: int, last: int) -> bool:
        return BOOTLOADER_RAM[0] <= first <= BOOTLOADER_RAM[1] or BOOTLOADER_RAM[0] <= last <= BOOTLOADER_RAM[1]

    def _drop(self, first: int, last: int, why: str, source: str) -> None:
        if self.dropped:
            f, l, w, s = self.dropped[-1]
            if w == why and s == source and l + 1 == first:
                self.dropped[-1] = (f, last, w, s)
                return
        self.dropped.append((first, last, why, source))

    def add_hex(self, text: bytes, source: str) -> None:
        """The data records of Intel HEX text, as the driver stores them: a
        record is kept whole or dropped whole."""
        ram_end = RAM_BASE + len(self.ram)
        for first, data in hex_records(text):
            last = first + len(data) - 1
            if first < len(self.flash):
                if last < len(self.flash):
                    self.flash[first : last + 1] = data
                    self.flash_given[first : last + 1] = b"\1" * len(data)
                else:
                    self._drop(first, last, PAST_FLASH, source)
            elif RAM_BASE <= first and last < ram_end:
                if self._ram_window(first, last):
                    raise BadInput(self.operation, None, f"{source}: {RAM_WINDOW_TEXT}")
                o = first - RAM_BASE
                self.ram[o : o + len(data)] = data
                self.ram_given[o : o + len(data)] = b"\1" * len(data)
            elif RAM_BASE <= first < ram_end:
                self._drop(first, last, PAST_RAM, source)
            else:
                self._drop(first, last, OUTSIDE, source)

    def add_bytes(self, address: int, data: bytes, source: str) -> None:
        """Bytes at an address, each by itself, as a direct-entry or binary
        task stores them: flash, RAM, or dropped."""
        for i, b in enumerate(data):
            a = address + i
            if a < len(self.flash):
                self.flash[a] = b
                self.flash_given[a] = 1
            elif RAM_BASE <= a < RAM_BASE + len(self.ram):
                if BOOTLOADER_RAM[0] <= a <= BOOTLOADER_RAM[1]:
                    raise BadInput(self.operation, None, f"{source}: {RAM_WINDOW_TEXT}")
                self.ram[a - RAM_BASE] = b
                self.ram_given[a - RAM_BASE] = 1
            else:
                self._drop(a, a, OUTSIDE, source)

    def refuse_dropped(self) -> None:
        """BadInput naming the ranges that would not reach the board, when
        there are any."""
        if not self.dropped:
            return
        lines = []
        for first, last, why, source in self.dropped[:8]:
            count = last - first + 1
            lines.append(f"  {first:#010x}-{last:#010x} ({count} byte{'' if count == 1 else 's'}, {source}): {why}")
        if len(self.dropped) > 8:
            lines.append(f"  ... and {len(self.dropped) - 8} more ranges")
        raise BadInput(
            self.operation,
            None,
            f"bytes that would not end on the {self.device.name} as written:\n"
            + "\n".join(lines)
            + "\n(nothing was sent; allow_dropped=True goes on without them)",
        )

    def byte_at(self, address: int) -> Optional[int]:
        """The byte a source gave address, or None."""
        if address < len(self.flash):
            return self.flash[address] if self.flash_given[address] else None
        o = address - RAM_BASE
        if 0 <= o < len(self.ram) and self.ram_given[o]:
            return self.ram[o]
        return None

    def add_checksums(self) -> None:
        """A byte at each sector's end that makes the sector's 8-bit sum 0xAB,
        for every sector that holds data."""
        for first, last in self.device.sectors:
            body = self.flash[first:last]
            if body.count(0xFF) == len(body):
                continue
            self.flash[last] = (0xAB - sum(body)) & 0xFF

    def blank_protected(self) -> None:
        self.flash[: PROTECTED_LAST + 1] = b"\xff" * (PROTECTED_LAST + 1)

    def _blank(self, data: Union[bytes, bytearray]) -> bool:
        return data.count(0xFF) == len(data)

    def flash_blocks(self) -> List[int]:
        """Start addresses of the flash blocks the driver writes."""
        return [
            a
            for a in range(PROTECTED_LAST + 1, len(self.flash), FLASH_BLOCK)
            if not self._blank(self.flash[a : a + FLASH_BLOCK])
        ]

    def ram_bytes(self) -> int:
        """The RAM bytes the driver writes (its non-blank 64-byte blocks)."""
        total = 0
        for o in range(0, len(self.ram), RAM_BLOCK):
            block = self.ram[o : o + RAM_BLOCK]
            if not self._blank(block):
                total += len(block)
        return total

    def sectors_written(self) -> List[int]:
        """The sectors that hold a flash block the driver writes."""
        written = set()
        for a in self.flash_blocks():
            number = self.device.sector_of(a)
            if number is not None:
                written.add(number)
        return sorted(written)

    def expected(self) -> List[Tuple[int, bytes]]:
        """(address, data) runs that the board must hold after programming:
        the bytes the sources gave, the fill of every written flash block."""
        flash_known = bytearray(self.flash_given)
        if self.fill is not None and self.fill != 0xFF:
            for a in self.flash_blocks():
                flash_known[a : a + FLASH_BLOCK] = b"\1" * FLASH_BLOCK
        flash_known[: PROTECTED_LAST + 1] = bytes(PROTECTED_LAST + 1)
        return list(_runs(self.flash, flash_known, 0)) + list(_runs(self.ram, self.ram_given, RAM_BASE))


def _runs(data: bytearray, known: bytearray, base: int) -> Iterator[Tuple[int, bytes]]:
    i, n = 0, len(known)
    while i < n:
        start = known.find(1, i)
        if start < 0:
            return
        end = known.find(0, start)
        if end < 0:
            end = n
        yield base + start, bytes(data[start:end])
        i = end


def source_name(path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes") -> str:
    """A path as a message shows it."""
    name = os.fspath(path)
    return os.fsdecode(name) if isinstance(name, bytes) else name


def read_source(path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes", operation: str = "program") -> bytes:
    """The bytes of a file a source names; BadInput naming it when it cannot
    be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise BadInput(operation, None, f"cannot read {source_name(path)!r}: {e.strerror}") from None
