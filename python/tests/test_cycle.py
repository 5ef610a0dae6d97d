"""Program, verify and read back against lpcsim; the flash file is the
oracle of what the board holds, srec_cat the reader of the images."""

import logging
import os
import random

import pytest

import kestrovan
from conftest import BLINKY, FLASH_SIZE, connect, srec


def image_file(tmp_path, name, address, data):
    """An Intel HEX file of data at address, written by srec_cat."""
    raw = tmp_path / (name + ".bin")
    raw.write_bytes(data)
    out = tmp_path / (name + ".hex")
    srec(str(raw), "-binary", "-offset", hex(address), "-o", str(out), "-intel")
    return out


def test_program_verify_read_back(board, sim, tmp_path):
    # Across the 4 KB / 32 KB sector boundary at 0x8000 and a 64 KB boundary.
    payload = random.Random(1).randbytes(0x9000)
    fw = image_file(tmp_path, "fw", 0x7800, payload)
    serial = b"SN-000042"
    summary = board.program(fw, tasks=[kestrovan.Bytes(0x7C000, serial)])
    assert summary.erased == [7, 8, 9, 26]
    assert summary.verified
    flash = sim.flash()
    assert flash[0x7800:0x7800 + len(payload)] == payload
    assert flash[0x7C000:0x7C000 + len(serial)] == serial
    # Nothing else written: blank below, between and above.
    assert flash[0x2000:0x7800] == b"\xff" * (0x7800 - 0x2000)
    assert flash[0x10800:0x7C000].count(0xFF) == 0x7C000 - 0x10800
    assert board.read(0x7800, len(payload)) == payload
    assert board.read(0x7C000, len(serial)) == serial
    # Into a caller's buffer: a bytearray, and a slice of a larger one.
    into = bytearray(len(payload))
    assert board.read_into(0x7800, into) == len(payload) and into == payload
    frame = bytearray(b"<" + bytes(len(serial)) + b">")
    board.read_into(0x7C000, memoryview(frame)[1:-1])
    assert frame == b"<" + serial + b">"
    board.verify(os.fsencode(fw))


def test_program_erases_what_it_writes_so_a_second_image_takes(board, sim, tmp_path):
    board.program(BLINKY)
    other = image_file(tmp_path, "other", 0x2000, bytes(range(256)) * 4)
    board.program(other)
    assert sim.flash()[0x2000:0x2400] == bytes(range(256)) * 4


def test_checksums_and_tasks_from_files(board, sim, tmp_path):
    blob = tmp_path / "cal.bin"
    blob.write_bytes(b"\x01\x02\x03\x04")
    patch = image_file(tmp_path, "patch", 0x2010, b"\xaa\xbb")
    # Paths as str, bytes and pathlib.Path.
    board.program(os.fsencode(BLINKY), tasks=[kestrovan.BinaryFile(os.fsencode(blob), 0x3000), kestrovan.HexFile(patch)],
                  sector_checksums=True)
    flash = sim.flash()
    assert flash[0x3000:0x3004] == b"\x01\x02\x03\x04"
    assert flash[0x2010:0x2012] == b"\xaa\xbb"
    # Sector 2 (0x2000-0x2FFF) and 3 sum to 0xAB with their adjuster bytes.
    assert sum(flash[0x2000:0x3000]) & 0xFF == 0xAB
    assert sum(flash[0x3000:0x4000]) & 0xFF == 0xAB


def test_info_blank_check_and_go(board, sim):
    info = board.info()
    assert info == kestrovan.BoardInfo(0x1700FD25, "LPC2378", "3.4", 0)
    assert board.blank_check(5)
    board.program(BLINKY)
    found = board.blank_check(2)
    assert not found and found.offset == 0 and not found.protected
    assert board.blank_check(1).protected
    board.go(0x2000, thumb=False)
    assert sim.received()[-1] == "G 8192 A"


def test_erase_choices(board, sim, tmp_path):
    fw = image_file(tmp_path, "fw", 0x2000, b"\0" * 0x7000)
    board.program(fw, verify=False)
    assert board.erase([3, 4]) == [3, 4]
    flash = sim.flash()
    assert flash[0x3000:0x5000] == b"\xff" * 0x2000 and flash[0x2000] == 0 and flash[0x5000] == 0
    assert board.erase(hex_file=fw) == [2, 3, 4, 5, 6, 7, 8]
    assert board.erase("all") == list(range(2, 28))
    assert sim.flash()[0x2000:] == b"\xff" * (FLASH_SIZE - 0x2000)


def test_automatic_device(sim):
    with connect(sim, device="auto") as b:
        assert b.device.name == "LPC2378"


def test_lenient_hex_and_an_overlay_are_erased_for_and_verified(board, sim, tmp_path):
    # First other data in sector 3, which the next program must erase.
    board.program(image_file(tmp_path, "old", 0x3000, b"\x00" * 64))
    # Read as the driver reads it: an extended linear address of 0x8000
    # loads at 0, text before a record and two records on one line are
    # taken, records after the end-of-file record still count, and record
    # checksums are not tested.
    lenient = tmp_path / "lenient.hex"
    lenient.write_text(
        ":020000048000FA\n"
        "junk:0430000001020304EE:04300400050607080000\n"
        ":00000001FF\n"
        ":0230080009AA13\n")
    board.program(lenient, tasks=[kestrovan.Bytes(0x3002, b"\x55")])
    assert sim.flash()[0x3000:0x300A] == bytes([1, 2, 0x55, 4, 5, 6, 7, 8, 9, 0xAA])
    assert sim.flash()[0x300A:0x3040] == b"\xff" * 0x36


def banner(path):
    """The settings lines of the connect banners in a driver's log."""
    from kestrovan._log import _INVERSE

    text = bytes(10 if b == 0xEB else _INVERSE[b] for b in path.read_bytes()).decode("latin-1")
    return [line for line in text.splitlines() if line.startswith(("debug> Link retries", "debug> Send delay", "debug> Erase runs"))]


@pytest.mark.skipif(any(v in os.environ for v in ("KV_LINK_RETRIES", "KV_SEND_DELAY", "KV_ERASE_RUNS")),
                    reason="the environment sets the driver's settings itself")
def test_settings_follow_each_board_into_its_own_log(sim, tmp_path):
    fixed, auto = tmp_path / "fixed.log", tmp_path / "auto.log"
    with connect(sim, delay=0, log=fixed) as b:
        assert "KV_SEND_DELAY" not in os.environ
        b.info()
    with connect(sim, log=auto) as b:
        assert os.environ["KV_SEND_DELAY"] == "auto"
    assert banner(fixed) == ["debug> Link retries = 10", "debug> Erase runs = on"]
    assert banner(auto) == ["debug> Link retries = 10", "debug> Send delay = auto", "debug> Erase runs = on"]
    # retries= for one board; the next one is back at the default.
    three, again = tmp_path / "three.log", tmp_path / "again.log"
    with connect(sim, retries=3, log=three):
        pass
    with connect(sim, log=again):
        pass
    assert banner(three)[0] == "debug> Link retries = 3" and banner(again)[0] == "debug> Link retries = 10"


def test_fill_writes_every_block_and_verifies_them(board, sim):
    summary = board.program(BLINKY, fill=0x00)
    assert summary.erased == list(range(2, 28)) and summary.verified
    flash = sim.flash()
    assert flash[0x2068:] == bytes(len(flash) - 0x2068)
    assert flash[:0x2000] == b"\xff" * 0x2000


@pytest.mark.parametrize("fill", [None, 0xFF])
def test_a_blank_fill_erases_only_what_the_image_writes(board, sim, fill):
    # A calibration block in sector 26 that programming the firmware keeps.
    board.program(tasks=[kestrovan.Bytes(0x7C000, b"CAL-1")])
    summary = board.program(BLINKY, fill=fill)
    assert summary.erased == [2] and summary.verified
    assert sim.flash()[0x7C000:0x7C005] == b"CAL-1"


def test_the_kestrovan_logger_says_each_step_and_each_recovery(start_sim, caplog):
    # The first read request is lost on its way: link recovery runs it again.
    sim = start_sim(2, "--lose", "R:1")
    caplog.set_level(logging.INFO, logger="kestrovan")
    with connect(sim) as board:
        board.program(BLINKY)
        board.read(0x2000, 16)
    said = [r.getMessage() for r in caplog.records if r.name == "kestrovan"]
    for words in ("connecting (LPC2378)", "connected to an LPC2378", "erasing sectors [2]", "programming 1024 flash",
                  "verifying against", ": Link recovery: R ", " recovered", "closed"):
        assert any(words in line for line in said), (words, said)
    assert all(line.startswith(sim.ip + " on lo: ") for line in said)
