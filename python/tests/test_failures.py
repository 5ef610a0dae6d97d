"""Each kind of failure as the exception class a station handles it by."""

import os
import subprocess
import sys
import textwrap

import pytest

import kestrovan
from conftest import BLINKY, HERE, connect, own_ip


@pytest.mark.parametrize("args, operation, status, code, command", [
    # A copy into flash refused: the bootloader's return code and its name.
    (["--refuse", "C=9"], lambda b: b.program(BLINKY), -18, 9, "C 8192 1073745920 1024"),
    # Code read protection: the flash cannot be read back.
    (["--crp", "2"], lambda b: b.read(0x2000, 16), -18, 19, "R 8192 16"),
])
def test_refused(start_sim, args, operation, status, code, command):
    sim = start_sim(2, *args)
    with connect(sim) as board:
        with pytest.raises(kestrovan.Refused) as e:
            operation(board)
    assert (e.value.status, e.value.return_code, e.value.command) == (status, code, command)
    assert e.value.return_code_name == kestrovan.errors.ISP_RETURN_CODES[code]
    assert e.value.text.startswith("Operation Failed. (")


def test_verify_difference(board, sim, tmp_path):
    board.program(BLINKY)
    changed = tmp_path / "changed.hex"
    lines = open(BLINKY).read().splitlines()
    # The third record, at 0x2020, with its first data byte 0x38 made 0x39.
    assert lines[2].startswith(":1020200038")
    lines[2] = ":1020200039" + lines[2][11:]
    changed.write_text("\n".join(lines) + "\n")
    with pytest.raises(kestrovan.VerifyDifference) as e:
        board.verify(changed)
    assert e.value.status == -17 and e.value.address == 0x2020
    assert "(address 0x00002020)" in str(e.value)


@pytest.mark.parametrize("call, status, words", [
    (lambda b: b.program("no-such.hex"), None, "cannot read 'no-such.hex'"),
    (lambda b: b.verify("no-such.hex"), -15, "Unable to open Hex file. Reselect the Hex file."),
    (lambda b: b.erase([28]), None, "sectors 0 to 27"),
    (lambda b: b.erase([0, 1]), None, "protected first 8 KB"),
    (lambda b: b.program(tasks=[kestrovan.Bytes(0x40000100, bytes(64))]), None, "used by the bootloader"),
    (lambda b: b.program(tasks=[kestrovan.Bytes(0x1000, b"x")]), None, "nothing to program"),
    (lambda b: b.program(tasks=[kestrovan.HexGenerator("true")]), None, "erase=False, verify=False"),
    (lambda b: b.read(0xFFFFFFF0, 32), None, "ending at or below 0xFFFFFFFF"),
    (lambda b: b.go(0x2002), None, "4-byte boundary"),
])
def test_bad_input_sends_nothing(board, sim, call, status, words):
    before = len(sim.received())
    with pytest.raises(kestrovan.BadInput) as e:
        call(board)
    assert e.value.status == status and words in e.value.text
    assert isinstance(e.value, ValueError)
    assert len(sim.received()) == before


@pytest.mark.parametrize("options, words", [
    (dict(ip="10.0.0"), "not an IPv4 address"),
    (dict(mac="01:00:5E:00:00:01"), "group"),
    (dict(interface="nosuchif0"), "no interface of this name"),
    (dict(device="LPC9999"), "not a device of the catalogue"),
    (dict(delay="fast"), "neither 'auto' nor milliseconds"),
])
def test_bad_board_options(options, words):
    base = dict(ip="127.0.0.9", mac="00:00:00:00:00:00", interface="lo", device="LPC2378")
    base.update(options)
    with pytest.raises(kestrovan.BadInput, match=words):
        kestrovan.Board(**base)


def test_one_board_per_process(board, start_sim):
    other = start_sim(3)
    with pytest.raises(kestrovan.BadInput, match="one board per process"):
        connect(other).connect()
    assert other.received() == []
    board.info()


def test_wrong_device_is_refused(start_sim):
    sim = start_sim(2, "--device", "LPC2468")
    with pytest.raises(kestrovan.BadInput, match="reports an LPC2468"):
        connect(sim).connect()


def test_no_answer_in_a_process_with_its_own_settings(tmp_path):
    # No target at the address. With link recovery off (the caller's own
    # setting, which the package keeps) the handshake gives up after one
    # read time-out.
    script = textwrap.dedent("""
        import sys, kestrovan
        from conftest import own_ip
        try:
            kestrovan.Board(ip=sys.argv[1], mac="00:00:00:00:00:00", interface="lo", device="LPC2378").connect()
        except kestrovan.NoAnswer as e:
            print(e.status, e.text, e.command, sep="|")
        import os
        print(os.environ["KV_LINK_RETRIES"], os.environ["KV_SEND_DELAY"], os.environ["KV_ERASE_RUNS"])
    """)
    env = dict(os.environ, KV_LINK_RETRIES="0", PYTHONPATH=os.pathsep.join([HERE, os.path.dirname(HERE)]))
    r = subprocess.run([sys.executable, "-c", script, own_ip(77)], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["-2|Unable to communicate. (handshake failed)|?", "0 auto 1"]
