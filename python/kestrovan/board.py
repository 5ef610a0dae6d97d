"""One board, reached through its Ethernet bootloader."""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import functools
import ipaddress
import logging
import os
import signal
import socket
import struct
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union, cast

from . import _driver
from ._log import DriverLog
from .devices import DEVICES, FLASH_BLOCK, PROTECTED_SECTORS, RAM_BASE, RAM_BLOCK, Device, device_of_part_id, find_device
from .errors import BadInput, KestrovanError, NoAnswer, VerifyDifference, error_class
from .image import Image, hex_records, read_source, source_name, write_hex
from .tasks import BinaryFile, Bytes, HexFile, HexGenerator, PathLike, Task

KIND_DIRECT_ENTRY, KIND_HEX_FILE, KIND_BINARY_FILE, KIND_HEX_GENERATOR = 1, 2, 3, 4
ERASE_DEVICE, ERASE_HEX_FILE, ERASE_SECTOR_LIST = -3, -2, -1
MAX_DELAY_MS = 10000


logger = logging.getLogger("kestrovan")
"""The package's logger: each step of each board at INFO (connect, erase,
program, verify, read, and each failure), each call of the driver at DEBUG.
The driver's own debug log is a file of its own (Board(log=...),
decode_log)."""


@dataclass(frozen=True)
class Progress:
    """What a progress callback receives after each sector, block or chunk.

    One bar per operation: ``tqdm(total=p.total, unit=p.unit)`` and
    ``bar.update(p.step)``; a new operation starts at done == step.

    Attributes:
        operation: "erase", "program", "verify" or "read".
        done: units done so far in this operation.
        total: units the operation does (0 when it cannot be known): for
            "verify" the device's whole flash and RAM (the driver compares
            them all), for "erase" the sectors chosen.
        step: units done since the previous call.
        address: the sector number (erase) or the address the driver
            reported (program, verify, read).
        unit: "sectors" for an erase, else "bytes".
    """

    operation: str
    done: int
    total: int
    step: int = 0
    address: int = 0
    unit: str = "bytes"

    def __repr__(self) -> str:
        return f"Progress({self.operation!r}, {self.done}/{self.total} {self.unit}, address={self.address:#x})"


ProgressCallback = Callable[[Progress], Any]


@dataclass(frozen=True)
class BoardInfo:
    """What the board says of itself."""

    part_id: int
    device: Optional[str]
    """The catalogue device of that part id, or None for an unknown one."""
    bootloader_version: str
    crp_level: int
    """Code read protection: 0 off; 1 flash cannot be read; 2 level 2 or 3."""


@dataclass(frozen=True)
class BlankCheck:
    """The answer of a blank check; true when the sector is blank."""

    sector: int
    blank: bool
    offset: Optional[int]
    """Where the bootloader found data (offset it reported), when not blank."""
    protected: bool
    """True for the protected first 8 KB, which is reported as not blank
    without asking the board."""

    def __bool__(self) -> bool:
        return self.blank


@dataclass(frozen=True)
class ProgramSummary:
    """What a program call did."""

    erased: List[int] = field(default_factory=list)
    flash_bytes: int = 0
    ram_bytes: int = 0
    verified: bool = False


class _Feed:
    """The C progress callback of one call: turns the driver's reason and
    value into a Progress for the caller's callable, cancels when it returns
    False (or 0), and keeps an exception it raises for after the call, so
    that the driver ends the operation cleanly (a cancel) before it
    propagates."""

    def __init__(self, operation: str, total: int, callback: Optional[ProgressCallback], step: Callable[[int, int], int]):
        self.operation = operation
        self.unit = "sectors" if operation == "erase" else "bytes"
        self.total = total
        self.callback = callback
        self.step = step
        self.done = 0
        self.error: Optional[BaseException] = None
        # Installed also without a callable, so that Ctrl-C cancels between
        # two blocks (see interruptible).
        self.c = _driver.PROGRESS(self._called)
        self.interrupted = False

    def _called(self, reason: int, value: int, count: int, user_data: int) -> int:
        if self.interrupted:
            return 0
        try:
            n = self.step(reason, value)
            self.done += n
            if self.callback is None:
                return 1
            answer = self.callback(Progress(self.operation, self.done, self.total, n, value & 0xFFFFFFFF, self.unit))
        except BaseException as e:  # noqa: B036 -- KeyboardInterrupt too: the driver must stop cleanly first
            self.error = e
            return 0
        return 0 if answer is False or (type(answer) is int and answer == 0) else 1

    @contextlib.contextmanager
    def interruptible(self) -> Iterator[None]:
        """Ctrl-C during the driver's call: Python runs a signal handler only
        when Python code runs, here at the entry of the next callback, where
        a KeyboardInterrupt would escape the callback and be lost. So while
        the call runs, the default handler is replaced by one that notes the
        signal; the callback then cancels the operation, and the
        KeyboardInterrupt is raised once the driver has stopped."""
        main = threading.current_thread() is threading.main_thread()
        if not main or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            yield
            return

        def note(signum: int, frame: Any) -> None:
            self.interrupted = True

        signal.signal(signal.SIGINT, note)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        if self.interrupted and self.error is None:
            self.error = KeyboardInterrupt()

    def finish(self) -> None:
        """The last step to the total, once the driver has finished."""
        if self.callback is not None and self.total > self.done:
            n = self.total - self.done
            self.done = self.total
            self.callback(Progress(self.operation, self.done, self.total, n, 0, self.unit))


# The board that owns the process's driver (connected, or connecting), set
# and tested under _claim alone, so that a second board is refused at once
# whatever the first is doing.
_claim = threading.Lock()
_connected: Optional["Board"] = None
# A connect that Ctrl-C interrupted goes on in its thread until the driver
# gives up; that thread then closes the board.
_pending: Optional[threading.Thread] = None

F = TypeVar("F", bound=Callable[..., Any])


@atexit.register
def _wait_for_pending() -> None:
    # The library must not be torn down under a connect still inside it.
    pending = _pending
    if pending is not None:
        pending.join()


def _names_board(method: F) -> F:
    """A KestrovanError from the method names the board."""

    @functools.wraps(method)
    def named(self: "Board", *args: Any, **kwargs: Any) -> Any:
        try:
            return method(self, *args, **kwargs)
        except KestrovanError as e:
            e.identify(self.ip, self.interface)
            logger.info("%s", e)
            raise

    return cast(F, named)


def _operation(method: F) -> F:
    """An operation of a connected board: it names the board in its
    failures, and runs whole (every phase of a program) before a call of
    another thread starts."""

    @functools.wraps(method)
    def whole(self: "Board", *args: Any, **kwargs: Any) -> Any:
        with _driver.LOCK:
            return method(self, *args, **kwargs)

    return _names_board(cast(F, whole))


def _parse_ip(ip: str) -> int:
    try:
        a = ipaddress.IPv4Address(ip)
    except ValueError:
        raise BadInput("connect", None, f"ip {ip!r} is not an IPv4 address") from None
    if a.is_multicast or a.is_unspecified or int(a) == 0xFFFFFFFF:
        raise BadInput("connect", None, f"ip {ip} cannot be a target's address")
    return int(a)


def _parse_mac(mac: str) -> bytes:
    parts = mac.replace("-", ":").split(":")
    try:
        raw = bytes(int(p, 16) for p in parts if len(p) == 2)
    except ValueError:
        raw = b""
    if len(parts) != 6 or len(raw) != 6:
        raise BadInput("connect", None, f"mac {mac!r} is not a MAC address such as 00:1A:F1:01:02:03")
    if raw[0] & 1:
        raise BadInput("connect", None, f"mac {mac} is a group (multicast or broadcast) address")
    return raw


def _parse_interface(interface: Union[str, int]) -> int:
    """The index of a host interface given by name or index: the index the
    operating system gives it (if_nametoindex), which the driver needs also
    for the loopback interface."""
    if isinstance(interface, str) and interface.isdigit():
        interface = int(interface)
    if isinstance(interface, int):
        try:
            socket.if_indextoname(interface)
        except (OSError, OverflowError):
            raise BadInput("connect", None, f"interface {interface}: there is no interface with this index") from None
        return interface
    try:
        return socket.if_nametoindex(interface)
    except OSError:
        names = ", ".join(f"{name} ({index})" for index, name in socket.if_nameindex())
        raise BadInput("connect", None, f"interface {interface!r}: there is no interface of this name; give one of {names}") from None


def _address(value: int, what: str, operation: str) -> int:
    if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise BadInput(operation, None, f"{what} {value!r} is not a 32-bit address")
    return value


class Board:
    """A board reached through its Ethernet bootloader.

    Example::

        with kestrovan.Board(ip="192.168.1.50", mac="00:11:22:33:44:55",
                             interface="eth0", device="LPC2378") as board:
            board.program("fw.hex")

    Args:
        ip: the board's IPv4 address.
        mac: its MAC address; on the loopback interface (a simulated
            target) any unicast address does.
        interface: the host interface the board is on, by name ("eth0",
            "lo"; socket.if_nametoindex finds the index) or index. On
            Windows give the index (netsh interface ipv4 show interfaces).
        device: the catalogue name ("LPC2378") or id (7003), or "auto" for
            the device whose part id the board reports.
        delay: milliseconds to wait after every datagram, or "auto" for the
            driver's own pace (at most 50 ms). The pace is a setting the
            driver reads when it is loaded (at connect): KV_SEND_DELAY=auto
            for "auto", none for a number. When the caller has set
            KV_SEND_DELAY=auto itself, a number is the pace's ceiling.
        timeouts: (short, long) read time-outs in seconds (at least 4 and
            15), or None for the driver's 4 s and 60 s.
        retries: how often link recovery runs a failed exchange again
            (KV_LINK_RETRIES, which this argument overrides for the board;
            default 10, as kvflash); 0 turns link recovery off, so that a
            board that is not there is given up after one read time-out.
        give_up: seconds after which connect() stops waiting for a board
            that does not answer and raises NoAnswer (status None), or None
            to wait as long as the driver tries (about 25 s with the
            default retries). The driver's own attempt then ends in the
            background, as after Ctrl-C.
        log: a file for the driver's debug log (appended to), or None for a
            temporary one that goes when the board is closed.

    The driver talks to one board per process: to program many boards at
    once, run one process per board (kestrovan.run_boards does). Connecting
    a second Board while one is open or connecting raises BadInput at once,
    from any thread. A connected board may be used from several threads:
    their calls run one at a time. The library is loaded
    when a board connects and unloaded when it is closed, which closes the
    socket, deletes the neighbour entry and frees the board for another
    program.
    """

    def __init__(
        self,
        *,
        ip: str,
        mac: str,
        interface: Union[str, int],
        device: Union[str, int],
        delay: Union[int, str] = "auto",
        timeouts: Optional[Tuple[int, int]] = None,
        retries: Optional[int] = None,
        give_up: Optional[float] = None,
        log: Optional[PathLike] = None,
    ) -> None:
        self.ip = ip
        self.interface = interface
        try:
            self._ip = _parse_ip(ip)
            self._mac = _parse_mac(mac)
            self.interface_index = _parse_interface(interface)
            self._auto_device = isinstance(device, str) and device.strip().lower() == "auto"
            try:
                self.device: Device = DEVICES[0] if self._auto_device else find_device(device)
            except ValueError as e:
                raise BadInput("connect", None, str(e)) from None
            if delay == "auto":
                self._delay_ms = 50
            elif isinstance(delay, int) and not isinstance(delay, bool) and 0 <= delay <= MAX_DELAY_MS:
                self._delay_ms = delay
            else:
                raise BadInput("connect", None, f"delay {delay!r} is neither 'auto' nor milliseconds 0 to {MAX_DELAY_MS}")
            if retries is not None and not (isinstance(retries, int) and not isinstance(retries, bool) and 0 <= retries <= 1000):
                raise BadInput("connect", None, f"retries {retries!r} is not a number of retries 0 to 1000")
            if give_up is not None and not (isinstance(give_up, (int, float)) and not isinstance(give_up, bool) and give_up > 0):
                raise BadInput("connect", None, f"give_up {give_up!r} is not a number of seconds above 0")
            if timeouts is not None and (len(timeouts) != 2 or timeouts[0] < 4 or timeouts[1] < 15):
                raise BadInput("connect", None, f"timeouts {timeouts!r}: give (short, long) seconds, at least (4, 15)")
        except KestrovanError as e:
            e.identify(str(ip), interface)
            raise
        self._delay_auto = delay == "auto"
        self._retries = retries
        self._give_up = None if give_up is None else float(give_up)
        self._timeouts = timeouts
        self._log_path = None if log is None else os.fsdecode(os.fspath(log))
        self._log: Optional[DriverLog] = None
        self._lib: Optional[_driver.Driver] = None
        # True while an export of this board runs (a progress callback that
        # calls the board again is refused rather than re-entering the driver).
        self._busy = False

    def __repr__(self) -> str:
        device = "auto" if self._auto_device and self._lib is None else self.device.name
        state = "connected" if self._lib is not None else "not connected"
        return f"<kestrovan.Board ip={self.ip!r} interface={self.interface!r} device={device!r} {state}>"

    def __getstate__(self) -> Dict[str, Any]:
        """A board that is not connected pickles (the station helper hands
        boards to processes of their own); a connected one does not."""
        if self._lib is not None:
            raise TypeError(f"{self!r}: a connected Board cannot be pickled; close it first")
        state = dict(self.__dict__)
        state.update(_lib=None, _log=None, _busy=False)
        return state

    # -- connection ----------------------------------------------------------

    def __enter__(self) -> "Board":
        self.connect()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """True from a successful connect() to close()."""
        return self._lib is not None

    @_names_board
    def connect(self) -> None:
        """Enters the board in the neighbour table, opens the link,
        synchronises with the bootloader and checks the part it reports.

        Ctrl-C interrupts it within a second (KeyboardInterrupt); the
        driver's own attempt then goes on in the background until it gives
        up (within its bound, about 25 s), and until then no board of this
        process can connect.
        """
        global _connected
        with _claim:
            owner = _connected
            if owner is self and self._lib is not None:
                return
            if owner is not None:
                raise BadInput(
                    "connect",
                    None,
                    (f"a Board of this process is connected to {owner.ip}" if owner is not self
                     else "this board is being connected already")
                    + (" (its interrupted connect is still giving up)" if _pending is not None else "")
                    + ": the driver talks to one board per process; close it first, or program each board from a "
                    "process of its own (kestrovan.run_boards)",
                )
            _connected = self
        logger.info("%s on %s: connecting (%s)", self.ip, self.interface, "auto" if self._auto_device else self.device.name)
        try:
            with _driver.LOCK:
                self._open()
        except BaseException:
            if _pending is None:
                self._release()
            raise
        logger.info("%s on %s: connected to an %s", self.ip, self.interface, self.device.name)

    def _open(self) -> None:
        lib = _driver.driver(send_delay_auto=self._delay_auto, retries=self._retries)
        try:
            if self._delay_auto and not lib.auto_pace:
                raise BadInput(
                    "connect",
                    None,
                    "delay='auto' needs the driver's own pace, but the driver was loaded with "
                    f"KV_SEND_DELAY={lib.settings.get('KV_SEND_DELAY')!r}: give a delay in milliseconds",
                )
            log = DriverLog(self._log_path)
            self._log = log
            path = _driver.encode(log.path, "log")
            if len(path) > _driver.LOG_PATH_MAX:
                raise BadInput("connect", None, f"log {log.path!r}: the driver keeps a path of at most 259 characters")
            lib.call("_kv_select_debug_mode", 1, path)
            if self._timeouts is not None:
                lib.lib._kv_set_timeouts(self._timeouts[0], self._timeouts[1])
            options = struct.pack(
                "<III6s4sI", self.interface_index, self.device.id, self._ip, self._mac, bytes(4), self._delay_ms
            )
            buffer = ctypes.create_string_buffer(options, len(options))
            outcome = self._interruptible_connect(lib, buffer, len(options))
            self._lib = lib
            self._check(outcome, "connect")
            self._identify()
        except BaseException:
            if _pending is None:
                self._shut()
            raise

    def _interruptible_connect(self, lib: _driver.Driver, buffer: Any, size: int) -> _driver.Outcome:
        """_kv_connect, in a thread of its own when Ctrl-C can reach this
        one, so that a KeyboardInterrupt ends the wait within a second."""
        global _pending
        main = threading.current_thread() is threading.main_thread()
        catch = main and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        if not catch and self._give_up is None:
            return lib.call("_kv_connect", buffer, size)
        result: List[Any] = []
        done = threading.Event()

        def run() -> None:
            try:
                result.append(lib.call("_kv_connect", buffer, size))
            except BaseException as e:  # noqa: B036 -- handed to the waiting thread
                result.append(e)
            done.set()
            with _driver.LOCK:
                if _pending is threading.current_thread():
                    self._shut()
                    self._release()

        # Ctrl-C is noted, not raised where it lands, and answered here at
        # once: the thread is then still in the driver or not.
        noted: List[int] = []
        deadline = None if self._give_up is None else time.monotonic() + self._give_up
        if catch:
            signal.signal(signal.SIGINT, lambda signum, frame: noted.append(signum))
        try:
            thread = threading.Thread(target=run, name="kestrovan-connect", daemon=True)
            thread.start()
            while not done.wait(0.1) and not noted:
                if deadline is not None and time.monotonic() >= deadline:
                    break
        finally:
            if catch:
                signal.signal(signal.SIGINT, signal.default_int_handler)
        if not done.is_set():
            # This thread holds LOCK: the connect's thread closes the board
            # only once this one has let go.
            _pending = thread
            logger.info("%s on %s: connect %s; the driver gives up in the background", self.ip, self.interface,
                        "interrupted" if noted else f"given up after {self._give_up:g} s")
            if not noted:
                raise NoAnswer("connect", None, f"no answer within give_up={self._give_up:g} s", "?")
        if noted:
            raise KeyboardInterrupt
        if isinstance(result[0], BaseException):
            raise result[0]
        return cast(_driver.Outcome, result[0])

    @_names_board
    def close(self) -> None:
        """Ends the board's use by this process: the library is unloaded, so
        the driver closes its socket, deletes the board's neighbour entry
        and leaves the board free for another program."""
        with _driver.LOCK:
            if _pending is not None and _connected is self:
                # The interrupted connect closes the board when it ends.
                return
            was = self._lib is not None
            self._shut()
        self._release()
        if was:
            logger.info("%s on %s: closed", self.ip, self.interface)

    def _shut(self) -> None:
        """Unloads the library (hold LOCK) and drops the log."""
        global _pending
        if _connected is self:
            self._lib = None
            _driver.unload()
            _pending = None
        if self._log is not None:
            self._log.close()
        self._log = None

    def _release(self) -> None:
        global _connected
        with _claim:
            if _connected is self:
                _connected = None

    def _identify(self) -> None:
        part = self._part_id()
        reported = device_of_part_id(part)
        if self._auto_device:
            if reported is None:
                raise BadInput("connect", None, f"the board reports the part id {part:#010x}, which is not in the catalogue")
            self.device = reported
            self._check(self._loaded().call("_kv_select_device", reported.id, 0), "connect")
        elif reported is not None and reported.id != self.device.id:
            raise BadInput(
                "connect", None, f"the board reports an {reported.name} ({part:#010x}), device= says {self.device.name}"
            )

    def _loaded(self) -> _driver.Driver:
        if self._lib is None:
            raise KestrovanError("", None, "the board is not connected: use it in a with block, or call connect()")
        return self._lib

    def _check(self, outcome: _driver.Outcome, operation: str) -> _driver.Outcome:
        if outcome.ok:
            return outcome
        log = self._log
        command = code = None
        cls = error_class(outcome.status)
        if log is not None:
            log.read()
            if log.last == "refusal":
                command, code = log.command, log.code
            elif log.last == "no_answer":
                command = log.command
                if outcome.status == -18:
                    # The bootloader went quiet in the middle of a command.
                    cls = NoAnswer
        raise cls(operation, outcome.status, outcome.text, command, code)

    def _call(self, operation: str, export: str, *args: Any, feed: Optional[_Feed] = None) -> _driver.Outcome:
        # Calls from other threads wait here for the one that runs.
        with _driver.LOCK:
            lib = self._loaded()
            if self._busy:
                raise KestrovanError(
                    operation, None, "the board is in the middle of another call (a progress callback cannot call it)"
                )
            assert self._log is not None
            self._busy = True
            try:
                self._log.begin()
                if feed is None:
                    outcome = lib.call(export, *args)
                else:
                    with feed.interruptible():
                        outcome = lib.call(export, *args)
            finally:
                self._busy = False
            self._log.read()
            for line in self._log.take_recoveries():
                logger.info("%s on %s: %s: %s", self.ip, self.interface, operation, line)
            logger.debug("%s on %s: %s -> %d %s", self.ip, self.interface, export, outcome.status, outcome.text if outcome.status < 1 else "")
            if feed is not None and feed.error is not None:
                raise feed.error
            return self._check(outcome, operation)

    # -- queries and control -------------------------------------------------

    def _part_id(self) -> int:
        text = self._call("read part id", "_kv_read_signature").text.strip()
        try:
            return int(text)
        except ValueError:
            return 0

    @_operation
    def info(self) -> BoardInfo:
        """The part id, the bootloader version and the code read protection level."""
        part = self._part_id()
        version = self._call("bootloader version", "_kv_bootloader_version").text
        crp = self._call("code read protection", "_kv_read_security_bits").values[0]
        reported = device_of_part_id(part)
        return BoardInfo(part, reported.name if reported else None, version, crp)

    @_operation
    def go(self, address: int, *, thumb: bool = False, wait_ms: int = 0) -> None:
        """Starts code at address (ARM mode, or Thumb), then waits wait_ms for
        it to come up. The bootloader no longer answers afterwards."""
        _address(address, "address", "go")
        if address % (2 if thumb else 4):
            raise BadInput("go", None, f"address {address:#x} is not on a {2 if thumb else 4}-byte boundary")
        # The driver's own pause would select Thumb mode with it; the wait is ours.
        self._call("go", "_kv_reset2", 0, address, 1 if thumb else 0, 0)
        if wait_ms > 0:
            time.sleep(wait_ms / 1000.0)

    # -- erase and blank check -----------------------------------------------

    def _sector_numbers(self, sectors: Iterable[int]) -> List[int]:
        numbers = sorted(set(sectors))
        for s in numbers:
            if not isinstance(s, int) or not 0 <= s < self.device.sector_count:
                raise BadInput("erase", None, f"sector {s!r}: the {self.device.name} has sectors 0 to {self.device.sector_count - 1}")
        return numbers

    @_operation
    def erase(
        self,
        sectors: Union[Iterable[int], str, None] = None,
        *,
        hex_file: Optional[PathLike] = None,
        keep_protected: bool = True,
        progress: Optional[ProgressCallback] = None,
    ) -> List[int]:
        """Erases flash sectors: those listed, "all", or those that hex_file
        touches. The protected first 8 KB (sectors 0 and 1) are kept unless
        keep_protected is False; this driver never programs them again.

        Returns the numbers of the sectors erased. Progress counts sectors.
        """
        if (sectors is None) == (hex_file is None):
            raise BadInput("erase", None, "give either sectors (a list, or 'all') or hex_file")
        if hex_file is not None:
            touched = set()
            for first, data in hex_records(read_source(hex_file, "erase")):
                for a in (first, first + len(data) - 1):
                    s = self.device.sector_of(a)
                    if s is not None:
                        touched.add(s)
            chosen = sorted(touched)
        elif sectors == "all":
            chosen = list(range(self.device.sector_count))
        elif isinstance(sectors, str):
            raise BadInput("erase", None, f"sectors {sectors!r}: give a list of sector numbers, or 'all'")
        else:
            assert sectors is not None
            chosen = self._sector_numbers(sectors)
        wanted = [s for s in chosen if not (keep_protected and s in PROTECTED_SECTORS)]
        if not wanted:
            raise BadInput(
                "erase",
                None,
                "nothing to erase: "
                + ("the sectors chosen are the protected first 8 KB; keep_protected=False erases them" if chosen else "the file touches no flash sector"),
            )
        if sectors == "all" and not keep_protected:
            self._erase(ERASE_DEVICE, wanted, False, progress)
        else:
            self._erase(ERASE_SECTOR_LIST, wanted, keep_protected, progress)
        return wanted

    def _erase(self, scope: int, sectors: List[int], keep_protected: bool, progress: Optional[ProgressCallback]) -> None:
        listed = (ctypes.c_int32 * _driver.SECTOR_LIST_ENTRIES)()
        for s in sectors:
            listed[s] = 1

        def step(reason: int, value: int) -> int:
            if reason != 1:
                return 0
            return sum(1 for s in sectors if s < value) - feed.done

        feed = _Feed("erase", len(sectors), progress, step)
        self._call("erase", "_kv_erase", scope, listed, 1 if keep_protected else 0, feed.c, 0, None, feed=feed)
        feed.finish()

    @_operation
    def blank_check(self, sector: int) -> BlankCheck:
        """Whether a sector is blank; the result is true when it is."""
        (number,) = self._sector_numbers([sector])
        first, last = self.device.sectors[number]
        r = self._call("blank check", "_kv_blank_check", first, last)
        protected = number in PROTECTED_SECTORS
        if r.status == 2:
            return BlankCheck(number, True, None, protected)
        return BlankCheck(number, False, None if protected else int.from_bytes(r.values[:3], "big"), protected)

    # -- program, verify, read -----------------------------------------------

    @_operation
    def program(
        self,
        hex_file: Optional[PathLike] = None,
        *,
        tasks: Sequence[Task] = (),
        erase: bool = True,
        verify: bool = True,
        sector_checksums: bool = False,
        fill: Optional[int] = None,
        blank_protected_range: bool = False,
        allow_dropped: bool = False,
        progress: Optional[ProgressCallback] = None,
    ) -> ProgramSummary:
        """Programs an Intel HEX file and/or production tasks (applied in
        order, each over what came before).

        The driver's program erases nothing: with erase=True (the default)
        the sectors the image writes are erased first (all but the protected
        ones when fill is given). With verify=True (the default) the board is
        compared with the whole image afterwards. The first 8 KB are never
        programmed. sector_checksums gives every sector that holds data a
        last byte that makes its 8-bit sum 0xAB; fill (0 to 255) fills the
        gaps of flash; blank_protected_range has the driver reset the first
        8 KB of its image to blank (after the checksums).

        Raises BadInput before anything is sent when the image holds nothing
        that programming writes, and when some of its data would not reach
        the board (outside the device's flash and RAM, or a record that runs
        past the end of either, which the driver drops), naming the ranges;
        allow_dropped=True programs the rest.

        Progress counts bytes: those erased are not counted, so each phase
        reports with its own operation name and total.
        """
        if hex_file is None and not tasks:
            raise BadInput("program", None, "give a hex file, tasks, or both")
        if fill is not None and not (isinstance(fill, int) and 0 <= fill <= 255):
            raise BadInput("program", None, f"fill {fill!r} is not a byte value 0 to 255")
        image = Image(self.device, fill)
        if hex_file is not None:
            image.add_hex(read_source(hex_file), source_name(hex_file))
        records, keep = self._task_records(tasks, image)
        if not allow_dropped:
            image.refuse_dropped()
        if image.unknown and (erase or verify):
            raise BadInput(
                "program",
                None,
                "the data of a hex generator cannot be known beforehand, so it can be neither erased for nor "
                "verified: erase first and give erase=False, verify=False",
            )
        if sector_checksums:
            image.add_checksums()
        if blank_protected_range:
            image.blank_protected()
        blocks = image.flash_blocks()
        ram_bytes = image.ram_bytes()
        if not blocks and not ram_bytes and not image.unknown:
            raise BadInput(
                "program", None, "nothing to program: the data lies only where programming does not write (the first 8 KB, or outside flash and RAM)"
            )
        erased: List[int] = []
        if erase:
            if fill is not None and fill != 0xFF:
                erased = [s for s in range(self.device.sector_count) if s not in PROTECTED_SECTORS]
            else:
                erased = image.sectors_written()
            if erased:
                logger.info("%s on %s: erasing sectors %s", self.ip, self.interface, erased)
                self._erase(ERASE_SECTOR_LIST, erased, True, progress)
        logger.info("%s on %s: programming %d flash and %d RAM bytes", self.ip, self.interface, len(blocks) * FLASH_BLOCK, ram_bytes)

        def step(reason: int, value: int) -> int:
            if reason != 3:
                return 0
            return RAM_BLOCK if value >= RAM_BASE else FLASH_BLOCK

        feed = _Feed("program", len(blocks) * FLASH_BLOCK + ram_bytes, progress, step)
        hex_arg = None if hex_file is None else _driver.encode(hex_file, "hex_file")
        flags = (1 if sector_checksums else 0, 0 if fill is None else 1, 0xFF if fill is None else fill, 1 if blank_protected_range else 0)
        if records is None:
            self._call("program", "_kv_program", hex_arg, *flags, None, None, 0, 0, 0, feed.c, 0, feed=feed)
        else:
            self._call("program", "_kv_program2", hex_arg, *flags, len(records), records, 0, 0, feed.c, 0, feed=feed)
        del keep
        feed.finish()
        if verify:
            if not tasks and fill is None:
                assert hex_file is not None
                self.verify(hex_file, sector_checksums=sector_checksums, allow_dropped=True, progress=progress)
            else:
                with tempfile.TemporaryDirectory(prefix="kestrovan-") as folder:
                    expected = os.path.join(folder, "expected.hex")
                    write_hex(expected, image.expected())
                    self.verify(expected, sector_checksums=sector_checksums, progress=progress)
        return ProgramSummary(erased, len(blocks) * FLASH_BLOCK, ram_bytes, verify)

    def _task_records(self, tasks: Sequence[Task], image: Image) -> Tuple[Optional[Any], List[Any]]:
        """The tasks as the driver's records, applied to the image as the
        driver will apply them; and the buffers the records point into."""
        if not tasks:
            return None, []
        records = (_driver.TaskRecord * len(tasks))()
        keep: List[Any] = []
        for record, task in zip(records, tasks):
            if isinstance(task, Bytes):
                data = bytes(task.data)
                if not data:
                    raise BadInput("program", None, "a Bytes task needs data to program")
                _address(task.address, "Bytes address", "program")
                image.add_bytes(task.address, data, f"Bytes({task.address:#x}, {len(data)} bytes)")
                buffer = ctypes.create_string_buffer(data, len(data))
                keep.append(buffer)
                record.address, record.kind, record.length = task.address, KIND_DIRECT_ENTRY, len(data)
                record.data = ctypes.cast(buffer, ctypes.c_void_p)
                continue
            if isinstance(task, HexFile):
                name = _driver.encode(task.path, "HexFile path")
                image.add_hex(read_source(task.path), source_name(task.path))
                record.kind = KIND_HEX_FILE
            elif isinstance(task, BinaryFile):
                _address(task.address, "BinaryFile address", "program")
                name = _driver.encode(task.path, "BinaryFile path")
                image.add_bytes(task.address, read_source(task.path), source_name(task.path))
                record.address, record.kind = task.address, KIND_BINARY_FILE
            elif isinstance(task, HexGenerator):
                name = _driver.encode(task.command, "HexGenerator command")
                image.unknown = True
                record.kind = KIND_HEX_GENERATOR
            else:
                raise BadInput("program", None, f"{task!r} is not a production task (Bytes, HexFile, BinaryFile, HexGenerator)")
            if len(name) >= _driver.TASK_NAME_BYTES:
                raise BadInput("program", None, f"{name!r}: a task's path or command holds at most 1023 bytes")
            record.name = name
        return records, keep

    @_operation
    def verify(
        self,
        hex_file: PathLike,
        *,
        sector_checksums: bool = False,
        allow_dropped: bool = False,
        progress: Optional[ProgressCallback] = None,
    ) -> None:
        """Compares the board with an Intel HEX file; raises VerifyDifference
        naming the first differing address, the byte the file holds there
        and the byte the board holds. The first 8 KB, the vector checksum
        word and the code read protection word are not compared; with
        sector_checksums neither is each sector's last byte. A file with data
        the driver would not compare (outside the device's flash and RAM)
        is refused as program refuses it, unless allow_dropped is True.

        Progress counts bytes of the whole device (flash and RAM), which the
        driver compares whatever the file holds."""
        image = Image(self.device, None, "verify")
        image.add_hex(read_source(hex_file, "verify"), source_name(hex_file))
        if not allow_dropped:
            image.refuse_dropped()
        ram_limit = self.device.ram_size - 256
        total = self.device.flash_size + ram_limit

        def step(reason: int, value: int) -> int:
            if reason != 6:
                return 0
            end = self.device.flash_size if value < RAM_BASE else RAM_BASE + ram_limit
            return min(512, end - value)

        feed = _Feed("verify", total, progress, step)
        path = _driver.encode(hex_file, "hex_file")
        logger.info("%s on %s: verifying against %s", self.ip, self.interface, source_name(hex_file))
        try:
            self._call("verify", "_kv_verify", path, 1 if sector_checksums else 0, feed.c, 0, feed=feed)
        except VerifyDifference as e:
            if e.address is not None:
                e.expected = image.byte_at(e.address)
                try:
                    e.found = self._read(e.address, 1)[0]
                except KestrovanError:
                    pass
            raise
        feed.finish()

    @_operation
    def read(self, address: int, size: int, *, progress: Optional[ProgressCallback] = None) -> bytes:
        """Reads size bytes of the board's memory (flash or RAM) from address."""
        return self._read(address, size, progress)

    @_operation
    def read_into(self, address: int, buffer: Any, *, progress: Optional[ProgressCallback] = None) -> int:
        """Reads the board's memory from address into a writable buffer of
        the caller's (bytearray, memoryview, array, ...), as many bytes as it
        holds; returns that count."""
        try:
            view = memoryview(buffer).cast("B")
        except (TypeError, ValueError):
            raise BadInput("read", None, f"{type(buffer).__name__}: give a writable, contiguous buffer") from None
        if view.readonly:
            raise BadInput("read", None, f"{type(buffer).__name__}: the buffer is read-only")
        size = view.nbytes
        target = (ctypes.c_char * size).from_buffer(view) if size else None
        self._read(address, size, progress, target)
        return size

    def _read(self, address: int, size: int, progress: Optional[ProgressCallback] = None, target: Any = None) -> bytes:
        _address(address, "address", "read")
        if not isinstance(size, int) or size < 1 or address + size - 1 > 0xFFFFFFFF:
            raise BadInput("read", None, f"size {size!r}: give at least 1 byte, ending at or below 0xFFFFFFFF")
        end = address + size - 1
        buffer = ctypes.create_string_buffer(size) if target is None else target

        def step(reason: int, value: int) -> int:
            return min(512, end - value + 1) if reason == 7 else 0

        feed = _Feed("read", size, progress, step)
        self._call("read", "_kv_read_data_to_buffer", address, end, buffer, feed.c, 0, feed=feed)
        return b"" if target is not None else bytes(buffer.raw)
