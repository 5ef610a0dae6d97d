"""Progress, cancel by returning False and by raising, and boards programmed
from two processes at once."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kestrovan
from conftest import BLINKY, HERE, connect, round_trip


class Counter:
    """What tqdm offers a callback: update(n), answering None."""

    def __init__(self):
        self.n = 0

    def update(self, n):
        self.n += n


def test_progress_of_each_phase(board, tmp_path):
    seen = []
    board.program(BLINKY, tasks=[kestrovan.Bytes(0x40001000, bytes(range(100)))], progress=seen.append)
    phases = [p.operation for p in seen]
    assert phases == sorted(phases, key=["erase", "program", "verify"].index)
    for operation in ("erase", "program", "verify"):
        steps = [p for p in seen if p.operation == operation]
        assert sum(p.step for p in steps) == steps[-1].done == steps[-1].total > 0
        assert {p.unit for p in steps} == {"sectors" if operation == "erase" else "bytes"}
    written = [p.address for p in seen if p.operation == "program"]
    # The flash block, then the two RAM blocks (64 + 36 bytes) in ascending order.
    assert written[:3] == [0x2000, 0x40001000, 0x40001040]
    round_trip(seen[0])
    bar = Counter()
    assert board.read(0x2000, 1500, progress=lambda p: bar.update(p.step)) == board.read(0x2000, 1500)
    assert bar.n == 1500


@pytest.mark.parametrize("answer", [False, 0])
def test_cancel_by_returning_false_leaves_the_driver_clean(board, sim, tmp_path, answer):
    fw = tmp_path / "fw.bin"
    fw.write_bytes(bytes(range(256)) * 12)
    calls = []

    def stop(p):
        calls.append(p)
        return answer if p.operation == "program" else None

    with pytest.raises(kestrovan.Cancelled) as e:
        board.program(tasks=[kestrovan.BinaryFile(fw, 0x2000)], progress=stop)
    assert e.value.status == -20
    # Highest block first: one block written, then the cancel.
    assert [p.address for p in calls if p.operation == "program"] == [0x2800]
    flash = sim.flash()
    assert flash[0x2800:0x2C00] == (bytes(range(256)) * 12)[0x800:0xC00]
    assert flash[0x2000:0x2800] == b"\xff" * 0x800
    board.program(tasks=[kestrovan.BinaryFile(fw, 0x2000)])
    assert sim.flash()[0x2000:0x2C00] == bytes(range(256)) * 12


def test_an_exception_in_the_callback_cancels_then_propagates(board, sim):
    board.program(BLINKY)
    failure = KeyError("operator stopped")
    chunks = []

    def boom(p):
        chunks.append(p.address)
        raise failure

    with pytest.raises(KeyError) as e:
        board.read(0x2000, 4096, progress=boom)
    assert e.value is failure
    assert chunks == [0x2000]
    # The driver stopped after the first transfer (no request reaches the end
    # of the 4096 bytes) and answers at once.
    # (The program's read-backs of the RAM it wrote are not counted.)
    requests = [tuple(int(v) for v in line.split()[1:]) for line in sim.received() if line.startswith("R ")]
    ends = [a + n for a, n in requests if a < 0x40000000]
    assert ends and max(ends) < 0x2000 + 4096
    assert board.read(0x2000, 0x68) == open_image()


def test_a_callback_that_calls_the_board_is_refused_and_cancels(board, sim):
    # The driver is in the middle of the read: a second call into it from
    # its own callback is refused, which cancels the read cleanly.
    with pytest.raises(kestrovan.KestrovanError, match="in the middle of another call") as e:
        board.read(0x2000, 4096, progress=lambda p: board.read(0x2000, 4))
    assert e.value.ip == sim.ip
    assert board.read(0x2000, 4) == b"\xff" * 4


def open_image():
    data = bytearray()
    for line in open(BLINKY):
        raw = bytes.fromhex(line.strip()[1:])
        if raw[3] == 0:
            data += raw[4:4 + raw[0]]
    return bytes(data)


def test_two_boards_from_two_processes(start_sim):
    sims = [start_sim(2), start_sim(3)]
    # A board this process has closed is free for another process.
    with connect(sims[0]) as board:
        board.info()
    worker = textwrap.dedent("""
        import sys, kestrovan
        serial = sys.argv[2].encode()
        with kestrovan.Board(ip=sys.argv[1], mac="00:00:00:00:00:00", interface="lo", device="LPC2378") as board:
            board.program(sys.argv[3], tasks=[kestrovan.Bytes(0x7C000, serial)])
            assert board.read(0x7C000, len(serial)) == serial
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    procs = [subprocess.Popen([sys.executable, "-c", worker, s.ip, "SN-%d" % i, BLINKY], env=env,
                              stderr=subprocess.PIPE, text=True) for i, s in enumerate(sims)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    for i, s in enumerate(sims):
        flash = s.flash()
        assert flash[0x7C000:0x7C004] == b"SN-%d" % i
        assert flash[0x2000:0x2068] == open_image()
        # Each target heard only its own process.
        assert sum(1 for line in s.received() if line.startswith("C ")) == 2


def test_ctrl_c_cancels_cleanly_without_a_callback(start_sim):
    # Every reply 20 ms late: reading the whole flash above 8 KB takes 20 s
    # and more, and the signal is sent once the target has heard the read's
    # first request, however slowly this machine runs.
    sim = start_sim(2, "--delay", "20")
    worker = textwrap.dedent("""
        import sys, kestrovan
        with kestrovan.Board(ip=sys.argv[1], mac="00:00:00:00:00:00", interface="lo", device="LPC2378") as board:
            try:
                board.read(0x2000, 0x7C000)
                print("not interrupted")
            except KeyboardInterrupt:
                print("interrupted")
            print(board.read(0x2000, 4).hex())
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    p = subprocess.Popen([sys.executable, "-c", worker, sim.ip], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not any(line.startswith("R ") for line in sim.received()):
        assert p.poll() is None and time.monotonic() < deadline, "the read never started"
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert out.splitlines() == ["interrupted", "ffffffff"]
    # Stopped before the end, and the last request is the small read after
    # it (which may start a word earlier when the driver confirms what it
    # reads).
    reads = [tuple(int(v) for v in line.split()[1:]) for line in sim.received() if line.startswith("R ")]
    address, count = reads[-1]
    assert address <= 0x2000 and address + count >= 0x2004 and count <= 8
    assert max(a + n for a, n in reads) < 0x7E000


@pytest.mark.parametrize("how", ["ctrl-c", "give_up"])
def test_ctrl_c_or_give_up_ends_a_connect_at_once(start_sim, how):
    # A target that hears the handshake and never answers: the driver gives
    # up after about 8 s, and Ctrl-C or give_up=0.2 ends the call long
    # before that; the attempt keeps the driver until it ends, and the
    # process then exits cleanly.
    sim = start_sim(2, "--silent-after", "0")
    worker = textwrap.dedent("""
        import sys, kestrovan
        def board(ip, **options):
            return kestrovan.Board(ip=ip, mac="00:00:00:00:00:00", interface="lo", device="LPC2378", retries=1, **options)
        try:
            board(sys.argv[1], **({"give_up": 0.2} if sys.argv[2] == "give_up" else {})).connect()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        except kestrovan.NoAnswer as e:
            print(e.status, e.text, flush=True)
        try:
            board(sys.argv[1]).connect()
        except kestrovan.BadInput as e:
            print(e.text, flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    p = subprocess.Popen([sys.executable, "-c", worker, sim.ip, how], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if how == "ctrl-c":
        deadline = time.monotonic() + 60
        while "?" not in sim.received():
            assert p.poll() is None and time.monotonic() < deadline, "the handshake never started"
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == {"ctrl-c": "interrupted", "give_up": "None no answer within give_up=0.2 s"}[how]
    assert "its interrupted connect is still giving up" in lines[1], out
