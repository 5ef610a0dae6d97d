"""Production tasks: data a program call adds over its hex file, in order,
each over what came before (a serial number, a calibration table, a MAC
address). They are the driver's production task records."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
"""A path: str, bytes (the file system's own bytes) or pathlib.Path."""


@dataclass(frozen=True)
class Bytes:
    """Bytes given directly, stored from address on (flash or RAM)."""

    address: int
    data: bytes


@dataclass(frozen=True)
class HexFile:
    """An Intel HEX file."""

    path: PathLike


@dataclass(frozen=True)
class BinaryFile:
    """A file's raw bytes, stored from address on."""

    path: PathLike
    address: int


@dataclass(frozen=True)
class HexGenerator:
    """A command line whose output (standard output and standard error) is
    Intel HEX text, run by the driver through the system's shell. The package
    cannot know what it writes, so a program call with one erases nothing
    and verifies nothing of its own accord: give erase=False and
    verify=False, and erase beforehand."""

    command: str


Task = Union[Bytes, HexFile, BinaryFile, HexGenerator]
