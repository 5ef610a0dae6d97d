"""The package against lpcsim server processes on loopback.

    KESTROVAN_LIBRARY=... KV_LPCSIM=... python3 -m pytest python/tests

Without the variables the build tree's library and lpcsim are used.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KV_BUILD", os.path.join(ROOT, "build"))
os.environ.setdefault("KESTROVAN_LIBRARY", os.path.join(BUILD, "src", "libKestrovanARMEthernet.so.2"))
LPCSIM = os.environ.get("KV_LPCSIM", os.path.join(BUILD, "tools", "lpcsim", "lpcsim"))
BLINKY = os.path.join(ROOT, "examples", "blinky.hex")
# The package under test, not an installed one.
sys.path.insert(0, os.path.dirname(HERE))
# lpcsim as a process, shared with kvflash's tests.
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from lpcsim_process import LpcsimProcess, listening_on  # noqa: E402

FLASH_SIZE = 0x7E000


def own_ip(last):
    """A loopback address of this run's own, so that a target left running
    elsewhere (the demo's 127.0.0.2, another run's) never answers."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (10 + pid % 200, pid // 200 % 250, last)


class Sim(LpcsimProcess):
    """An lpcsim process on ip with its flash in a file and its trace on."""

    def __init__(self, folder, ip, *args):
        self.ip = ip
        flash = os.path.join(folder, "flash-%s.bin" % ip)
        super().__init__(LPCSIM, listening_on(ip, "--flash", flash, "--trace", *args),
                         os.path.join(folder, "lpcsim-%s.out" % ip))


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(last_octet, *lpcsim_args) -> Sim, stopped after the test."""
    sims = []

    def start(last=2, *args):
        sim = Sim(str(tmp_path), own_ip(last), *args).start()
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
