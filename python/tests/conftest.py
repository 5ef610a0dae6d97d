"""The package against lpcsim server processes on loopback.

    KESTROVAN_LIBRARY=... KV_LPCSIM=... python3 -m pytest python/tests

Without the variables the build tree's library and lpcsim are used.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KV_BUILD", os.path.join(ROOT, "build"))
os.environ.setdefault("KESTROVAN_LIBRARY", os.path.join(BUILD, "src", "libKestrovanARMEthernet.so.2"))
LPCSIM = os.environ.get("KV_LPCSIM", os.path.join(BUILD, "tools", "lpcsim", "lpcsim"))
BLINKY = os.path.join(ROOT, "examples", "blinky.hex")
# The package under test, not an installed one.
sys.path.insert(0, os.path.dirname(HERE))

FLASH_SIZE = 0x7E000


def own_ip(last):
    """A loopback address of this run's own, so that a target left running
    elsewhere (the demo's 127.0.0.2, another run's) never answers."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (10 + pid % 200, pid // 200 % 250, last)


class Sim:
    """An lpcsim process with its flash in a file, stopped at the end."""

    def __init__(self, folder, ip, *args):
        self.ip = ip
        self.flash_path = os.path.join(folder, "flash-%s.bin" % ip)
        self.out_path = os.path.join(folder, "lpcsim-%s.out" % ip)
        self.out = open(self.out_path, "w+")
        self.proc = subprocess.Popen(
            [LPCSIM, "--listen", ip, "--flash", self.flash_path, "--trace", *args],
            stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while "listening" not in self.output():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("lpcsim did not start: " + self.output())
            time.sleep(0.01)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def received(self):
        """The command lines the target received, in order."""
        lines = []
        for line in self.output().splitlines():
            if line.startswith("rx "):
                text = line.split(" ", 2)[2]
                try:
                    text = json.loads(text)
                except ValueError:
                    pass
                lines.append(text.rstrip("\r\n"))
        return lines

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.out.close()


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(last_octet, *lpcsim_args) -> Sim, stopped after the test."""
    sims = []

    def start(last=2, *args):
        sim = Sim(str(tmp_path), own_ip(last), *args)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim(2)


def connect(sim, **kwargs):
    import kestrovan

    options = dict(ip=sim.ip, mac="00:00:00:00:00:00", interface="lo", device="LPC2378")
    options.update(kwargs)
    return kestrovan.Board(**options)


@pytest.fixture
def board(sim):
    with connect(sim) as b:
        yield b


def srec(*args):
    """srec_cat, the independent reader and writer of Intel HEX."""
    subprocess.run(["srec_cat", *args], check=True, capture_output=True)


def round_trip(value):
    """value through pickle: the same type, fields and text."""
    import pickle

    copy = pickle.loads(pickle.dumps(value))
    assert type(copy) is type(value)
    assert vars(copy) == vars(value)
    assert str(copy) == str(value)
    return copy
