"""kestrovan: program NXP LPC23xx/LPC24xx boards through their Ethernet
bootloader from Python, over the KestrovanARMEthernet driver library.

One board::

    import kestrovan

    with kestrovan.Board(ip="192.168.1.50", mac="00:11:22:33:44:55",
                         interface="eth0", device="LPC2378") as board:
        print(board.info())
        board.program("fw.hex", tasks=[kestrovan.Bytes(0x7C000, serial)])
        assert board.read(0x7C000, len(serial)) == serial

Many boards, a process per board (the driver talks to one board per
process): run_boards(work, boards, at_once=4) gives one BoardResult per
board, its value or its exception.

What there is:

- Board: connect (a with block), info, erase, blank_check, program,
  verify, read, read_into, go. Every long call takes progress=, a callable
  that gets a Progress (operation, done, total, step, address, unit).
- Production tasks for program: Bytes, HexFile, BinaryFile, HexGenerator.
- Records: BoardInfo, BlankCheck, ProgramSummary, Progress, BoardResult,
  Device (DEVICES, find_device: the catalogue).
- Failures: KestrovanError and its kinds; help(kestrovan.errors) says what
  a station does with each:

  NoAnswer          the board did not answer: look at the fixture, try again
  Refused           the bootloader refused: fail the board
  VerifyDifference  the board differs from the image: fail the board
  BadInput          the station's input is wrong (nothing was sent)
  Cancelled         the progress callback stopped the call

  Each names the board (ip, interface), and every exception and record
  survives pickle.
- decode_log(path): the text of the driver's debug log (Board(log=...)).
- Logging: the logger "kestrovan" says each step at INFO, each driver call
  at DEBUG (logging.basicConfig(level=logging.INFO) shows them).

The library: the package loads the one that the environment variable
KESTROVAN_LIBRARY names, else the installed one (libKestrovanARMEthernet.so.2
on Linux, KestrovanARMEthernet.dll on PATH for a 32-bit Python on Windows),
else the one its wheel carries beside the package, when a board connects,
and unloads it when the board is closed. Before loading it sets the
driver's settings KV_LINK_RETRIES=10 (or Board(retries=...)),
KV_SEND_DELAY=auto and KV_ERASE_RUNS=1, as kvflash does, except those the
caller has set in the environment. The package is safe from any thread: a
second board of the process is refused (BadInput), calls on one board run
one at a time.
"""

from .board import BlankCheck, Board, BoardInfo, Progress, ProgressCallback, ProgramSummary, logger
from ._log import decode_log
from .devices import DEVICES, Device, find_device
from .errors import BadInput, Cancelled, KestrovanError, NoAnswer, Refused, VerifyDifference
from .station import BoardResult, run_boards
from .tasks import BinaryFile, Bytes, HexFile, HexGenerator, Task

__version__ = "2.25.5754"

__all__ = [
    "BadInput",
    "BinaryFile",
    "BlankCheck",
    "Board",
    "BoardInfo",
    "BoardResult",
    "Bytes",
    "Cancelled",
    "DEVICES",
    "Device",
    "HexFile",
    "HexGenerator",
    "KestrovanError",
    "NoAnswer",
    "Progress",
    "ProgressCallback",
    "ProgramSummary",
    "Refused",
    "Task",
    "VerifyDifference",
    "decode_log",
    "find_device",
    "logger",
    "run_boards",
]
