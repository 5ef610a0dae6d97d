"""kestrovan: program NXP LPC23xx/LPC24xx boards through their Ethernet
bootloader from Python, over the KestrovanARMEthernet driver library.

    import kestrovan

    with kestrovan.Board(ip="192.168.1.50", mac="00:11:22:33:44:55",
                         interface="eth0", device="LPC2378") as board:
        print(board.info())
        board.program("fw.hex", tasks=[kestrovan.Bytes(0x7C000, serial)])
        assert board.read(0x7C000, len(serial)) == serial

The package loads the installed library (libKestrovanARMEthernet.so.2 on
Linux, KestrovanARMEthernet.dll for a 32-bit Python on Windows), or the one
that the environment variable KESTROVAN_LIBRARY names, when a board
connects, and unloads it when the board is closed. Before loading it sets the driver's settings KV_LINK_RETRIES=10,
KV_SEND_DELAY=auto and KV_ERASE_RUNS=1 (as kvflash does), except those the
caller has set in the environment.
"""

from .board import BlankCheck, Board, BoardInfo, Progress, ProgramSummary
from .devices import DEVICES, Device, find_device
from .errors import BadInput, Cancelled, KestrovanError, NoAnswer, Refused, VerifyDifference
from .tasks import BinaryFile, Bytes, HexFile, HexGenerator, Task

__version__ = "2.25.5754"

__all__ = [
    "BadInput",
    "BinaryFile",
    "BlankCheck",
    "Board",
    "BoardInfo",
    "Bytes",
    "Cancelled",
    "DEVICES",
    "Device",
    "HexFile",
    "HexGenerator",
    "KestrovanError",
    "NoAnswer",
    "Progress",
    "ProgramSummary",
    "Refused",
    "Task",
    "VerifyDifference",
    "find_device",
]
