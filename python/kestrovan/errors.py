"""The exceptions a failed operation raises.

Every failure is a :class:`KestrovanError` (the status of the driver's result
record, its text, and, when the bootloader refused a command, its ISP return
code and that code's name). A station handles the kinds differently, so each
has a class of its own:

- :class:`NoAnswer`: the board did not answer (cabling, address, power), at
  the handshake (status -2) or in the middle of a command (status -18, the
  driver's log showing the read that timed out); try the board again or
  look at the fixture.
- :class:`Refused`: the bootloader answered and refused (status -18: code
  read protection, a sector not blank, a locked command); the board needs
  another step, not another try.
- :class:`VerifyDifference`: the board holds other data than the image; its
  :attr:`~VerifyDifference.address` names the first differing byte.
- :class:`BadInput`: the station's own input is wrong (a file that cannot be
  opened, a sector that does not exist, data where the bootloader lives);
  nothing on the board has been changed by the failing call.
- :class:`Cancelled`: the progress callback asked to stop.

Every one names the board (:attr:`~KestrovanError.ip`,
:attr:`~KestrovanError.interface`, and at the start of its text) and
survives pickle.
"""

from __future__ import annotations

import re
from typing import Any, Optional, Tuple, Union

# The published LPC23xx/LPC24xx ISP return codes.
ISP_RETURN_CODES = (
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
)


def return_code_name(code: Optional[int]) -> Optional[str]:
    """The name of an ISP return code (9 -> "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION")."""
    if code is None or not 0 <= code < len(ISP_RETURN_CODES):
        return None
    return ISP_RETURN_CODES[code]


class KestrovanError(Exception):
    """A failed operation.

    Attributes:
        operation: what was asked ("connect", "program", ...).
        status: the driver's status (negative), or None when the package
            refused the input before calling the driver.
        text: the driver's message with its detail, or the package's own.
        command: the bootloader command that was refused or went unanswered,
            when the driver's log tells it.
        return_code: the bootloader's ISP return code of a refusal, else None.
        return_code_name: that code's name ("CMD_LOCKED"), else None.
        ip: the board's IPv4 address, when a board raised it.
        interface: the host interface the board is on (its name when the
            board was given one, else its index), when a board raised it.

    Every exception of the package survives pickle, so that a process per
    board can hand its failure back to the station.
    """

    def __init__(
        self,
        operation: str,
        status: Optional[int],
        text: str,
        command: Optional[str] = None,
        return_code: Optional[int] = None,
        *,
        ip: Optional[str] = None,
        interface: Union[str, int, None] = None,
    ) -> None:
        self.operation = operation
        self.status = status
        self.text = text
        self.command = command
        self.return_code = return_code
        self.return_code_name = return_code_name(return_code)
        self.ip = ip
        self.interface = interface
        super().__init__(operation, status, text, command, return_code)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.operation, self.status, self.text, self.command, self.return_code), self.__dict__)

    def identify(self, ip: str, interface: Union[str, int]) -> None:
        """Names the board that raised it, unless it names one already."""
        if self.ip is None:
            self.ip, self.interface = ip, interface

    def __str__(self) -> str:
        board = f"{self.ip} on {self.interface}: " if self.ip is not None else ""
        where = f"{self.operation}: " if self.operation else ""
        status = f" (status {self.status})" if self.status is not None else ""
        cause = ""
        if self.return_code_name is not None:
            cause = f"; the bootloader answered {self.command!r} with {self.return_code} {self.return_code_name}"
        elif self.command is not None and isinstance(self, NoAnswer):
            cause = f"; no answer to {self.command!r}"
        return f"{board}{where}{self.text}{status}{cause}{self._more()}"

    def _more(self) -> str:
        return ""


class NoAnswer(KestrovanError):
    """The board did not answer, or the link to it failed: status -2, or
    -18 when the bootloader stopped answering in the middle of a command
    (the driver's log shows the read that timed out; :attr:`command` names
    the command that went unanswered)."""


# Commands whose first argument is an address: "W 1073745920 512",
# "R 8192 16", "C 8192 1073745920 1024", "M 8192 1073745920 1024", "G 8192 A".
_ADDRESS_COMMANDS = frozenset("WRCMG")


class Refused(KestrovanError):
    """The bootloader answered and refused a command, or broke it off
    (status -18); :attr:`command` and :attr:`return_code` say which and
    why, when the driver's log tells it.

    Attributes:
        address: the address the refused command named (its first
            argument, for "W", "R", "C", "M" and "G"), else None.
    """

    @property
    def address(self) -> Optional[int]:
        """The address the refused command named, else None."""
        if not self.command or self.command[0] not in _ADDRESS_COMMANDS:
            return None
        words = self.command.split()
        return int(words[1]) if len(words) > 1 and words[1].isdigit() else None

    def _more(self) -> str:
        return f" at address {self.address:#010x}" if self.address is not None else ""


class VerifyDifference(KestrovanError):
    """The board differs from the image (status -17).

    Attributes:
        address: the first address whose byte differs, or None if the text
            did not name one.
        expected: the byte the image holds there, when the package knows it.
        found: the byte the board holds there, when it could be read back.
    """

    expected: Optional[int] = None
    found: Optional[int] = None

    @property
    def address(self) -> Optional[int]:
        """The first differing address, or None."""
        m = re.search(r"\(address 0x([0-9A-Fa-f]+)\)", self.text)
        return int(m.group(1), 16) if m else None

    def _more(self) -> str:
        if self.expected is None:
            return ""
        found = "unknown" if self.found is None else f"{self.found:#04x}"
        return f"; expected {self.expected:#04x}, found {found}"


class BadInput(KestrovanError, ValueError):
    """The input is wrong: a value, a file, a sector, an address (statuses -5,
    -9, -10, -15, -16, or None when the package refused it itself)."""


class Cancelled(KestrovanError):
    """The progress callback returned False (status -20)."""


def error_class(status: Optional[int]) -> type:
    """The exception class for a driver status."""
    if status == -2:
        return NoAnswer
    if status == -18:
        return Refused
    if status == -17:
        return VerifyDifference
    if status == -20:
        return Cancelled
    if status in (-5, -9, -10, -15, -16) or status is None:
        return BadInput
    return KestrovanError
