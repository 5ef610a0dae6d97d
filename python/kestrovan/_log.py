"""The driver's debug log, read while the driver writes it, for what lies
behind a failure: which command the bootloader refused with which return
code, or which one went unanswered.

The driver writes every character through a byte substitution and ends each
entry with the byte 0xEB, which no substituted character of an entry is.
"""

from __future__ import annotations

import os
import tempfile
from typing import List, Optional

_INVERSE = bytearray(256)
for _c in range(256):
    _INVERSE[(_c * 0x35 + 0x6B) & 0xFF] = _c
_TERMINATOR = 0xEB


def _is_command(text: str) -> bool:
    # A command line: a capital letter alone or before a blank ("J",
    # "W 1073745920 512"), or the handshake. UU data lines hold no blank.
    if text in ("?", "Synchronized"):
        return True
    return bool(text) and "A" <= text[0] <= "Z" and (len(text) == 1 or text[1] == " ")


def decode_log(path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes") -> str:
    """The text of a driver's debug log (the file given as Board(log=...)),
    one entry per line, as the kvlog tool prints it."""
    with open(path, "rb") as f:
        raw = f.read()
    return bytes(10 if b == _TERMINATOR else _INVERSE[b] for b in raw).decode("latin-1")


class DriverLog:
    """A log file of the caller's, or a temporary one removed by close()."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.temporary = path is None
        if path is None:
            fd, path = tempfile.mkstemp(prefix="kestrovan-", suffix=".log")
            os.close(fd)
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self._partial = bytearray()
        self._command = ""
        self._awaiting = False
        self._flushing = False
        self._recoveries: List[str] = []
        self.begin()

    def close(self) -> None:
        if self.temporary:
            try:
                os.remove(self.path)
            except OSError:
                pass

    def begin(self) -> None:
        """Starts an operation: its failure is judged by what follows."""
        self.read()
        self.last: Optional[str] = None  # "refusal", "no_answer" or None
        self.command: Optional[str] = None
        self.code: Optional[int] = None

    def take_recoveries(self) -> List[str]:
        """The driver's "Link recovery: ..." lines since the last call."""
        lines, self._recoveries = self._recoveries, []
        return lines

    def read(self) -> None:
        """Takes what the driver appended since the last look."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        self.offset += len(data)
        for b in data:
            if b == _TERMINATOR:
                self._take(self._partial.decode("latin-1"))
                self._partial.clear()
            elif len(self._partial) < 4096:
                self._partial.append(_INVERSE[b])

    def _take(self, line: str) -> None:
        def strip(t: str) -> str:
            end = t.find("\\d\\a")
            return t if end < 0 else t[:end]

        if line.startswith("tx> "):
            text = strip(line[4:])
            if _is_command(text):
                self._command = text
                self._awaiting = True
        elif line.startswith("rx> "):
            if not self._awaiting or self._flushing:
                return
            self._awaiting = False
            text = strip(line[4:])
            if text.isdigit() and 0 < int(text) < 20:
                self.last, self.command, self.code = "refusal", self._command, int(text)
            else:
                self.last = None
        elif line.startswith("debug> "):
            text = line[7:]
            if text.startswith("Link recovery: "):
                self._recoveries.append(text)
            if text == "Starting receive flush...":
                self._flushing = True
            elif text == "End of receive flush":
                self._flushing = False
            elif text == "Read - timeout, read 0 bytes" and not self._flushing:
                self.last, self.command, self.code = "no_answer", self._command, None
                self._awaiting = False
