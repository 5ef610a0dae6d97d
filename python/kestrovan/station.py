"""Many boards at once: a process per board, as the driver requires.

    def flash(board, serial, *, progress):
        board.program("fw.hex", tasks=[kestrovan.Bytes(0x7C000, serial)], progress=progress)
        return board.read(0x7C000, len(serial))

    boards = [(kestrovan.Board(ip=ip, mac=mac, interface="eth0", device="LPC2378"), serial)
              for ip, mac, serial in line]
    for result in kestrovan.run_boards(flash, boards, at_once=4):
        print(result.ip, "ok" if result.ok else result.error)
"""

from __future__ import annotations

import multiprocessing
import pickle
import queue as queues
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import board as _board
from .board import Board, Progress
from .errors import BadInput, KestrovanError


@dataclass(frozen=True)
class BoardResult:
    """The outcome of one board of a run_boards call."""

    index: int
    """The board's place in the list given."""
    ip: str
    interface: Union[str, int]
    value: Any = None
    """What the work function returned, when it returned."""
    error: Optional[BaseException] = None
    """What it raised (a KestrovanError, or any other exception), or a
    KestrovanError when its process ended without a result."""

    @property
    def ok(self) -> bool:
        """True when work returned."""
        return self.error is None


def _send(channel: Any, message: Tuple[Any, ...]) -> None:
    try:
        data = pickle.dumps(message)
    except Exception as e:  # an object of the caller's that does not pickle
        kind, index = message[0], message[1]
        if kind != "done":
            return
        data = pickle.dumps(
            ("done", index, None, KestrovanError("station", None, f"the board's result cannot be handed back: {e!r} ({message[3]!r})"))
        )
    channel.put(data)


def _run_one(channel: Any, index: int, work: Callable[..., Any], board: Board, args: Tuple[Any, ...], forward: bool) -> None:
    """A board's process: connect, run the work, hand back the result."""

    def progress(p: Progress) -> None:
        if forward:
            _send(channel, ("progress", index, p))

    try:
        with board:
            value = work(board, *args, progress=progress)
        message: Tuple[Any, ...] = ("done", index, value, None)
    except BaseException as e:  # noqa: B036 -- Ctrl-C too: it is this board's outcome
        message = ("done", index, None, e)
    _send(channel, message)
    channel.close()
    channel.join_thread()


def run_boards(
    work: Callable[..., Any],
    boards: Sequence[Union[Board, Tuple[Any, ...]]],
    *,
    at_once: int = 4,
    progress: Optional[Callable[[int, Progress], Any]] = None,
    context: Optional[str] = None,
) -> List[BoardResult]:
    """Runs work on every board, each in a process of its own, at most
    at_once of them at the same time, and returns one BoardResult per board
    in the order given, whatever happened to the others.

    Args:
        work: called in the board's process as
            ``work(board, *args, progress=callback)`` with the board
            connected (and closed afterwards); what it returns is the
            result's value, what it raises the result's error. Hand the
            callback to the board's calls to have their progress reported.
            With the "spawn" start method (Windows) work must be a function
            of a module, not a lambda.
        boards: Boards that are not connected, each alone or as a tuple
            (board, *args) with the arguments for work.
        at_once: the most processes at a time.
        progress: called in this process as ``progress(index, p)`` for
            each Progress of the board at that index.
        context: the multiprocessing start method ("fork", "spawn", ...),
            or None for the platform's default.

    The values, the arguments and the boards go between processes by
    pickle; every exception and record of the package does.
    """
    jobs: List[Tuple[Board, Tuple[Any, ...]]] = []
    for item in boards:
        if isinstance(item, Board):
            jobs.append((item, ()))
        elif isinstance(item, tuple) and item and isinstance(item[0], Board):
            jobs.append((item[0], tuple(item[1:])))
        else:
            raise BadInput("station", None, f"{item!r}: give a Board, or a tuple (Board, arguments...)")
    if not isinstance(at_once, int) or at_once < 1:
        raise BadInput("station", None, f"at_once {at_once!r}: give at least 1")
    if _board._connected is not None:
        raise BadInput(
            "station", None, f"{_board._connected!r} is connected in this process: close it before run_boards"
        )
    ctx: Any = multiprocessing.get_context(context)
    channel: Any = ctx.Queue()
    results: Dict[int, BoardResult] = {}
    running: Dict[int, Any] = {}
    waiting = list(range(len(jobs)))

    def finish(index: int, value: Any, error: Optional[BaseException]) -> None:
        b = jobs[index][0]
        if isinstance(error, KestrovanError):
            error.identify(b.ip, b.interface)
        results[index] = BoardResult(index, b.ip, b.interface, value, error)
        process = running.pop(index, None)
        if process is not None:
            process.join()

    def take(timeout: Optional[float]) -> bool:
        try:
            data = channel.get(timeout=timeout) if timeout else channel.get_nowait()
        except queues.Empty:
            return False
        message = pickle.loads(data)
        if message[0] == "progress":
            if progress is not None:
                progress(message[1], message[2])
        elif message[1] not in results:
            finish(message[1], message[2], message[3])
        return True

    try:
        while waiting or running:
            while waiting and len(running) < at_once:
                index = waiting.pop(0)
                b, args = jobs[index]
                process = ctx.Process(
                    target=_run_one,
                    args=(channel, index, work, b, args, progress is not None),
                    name=f"kestrovan-{b.ip}",
                    daemon=True,
                )
                process.start()
                running[index] = process
            if take(0.2):
                continue
            for index, process in list(running.items()):
                if process.is_alive():
                    continue
                # Its result, if it sent one, is in the queue by now.
                while index not in results and take(0):
                    pass
                if index not in results:
                    finish(index, None, KestrovanError("station", None, f"the board's process ended without a result (exit code {process.exitcode})"))
    finally:
        for process in running.values():
            process.join(timeout=5)
            if process.is_alive():
                process.terminate()
                process.join()
    return [results[i] for i in range(len(jobs))]
