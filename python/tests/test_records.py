"""What the package hands back: every exception and record survives pickle
(a process per board hands them to the station), and a board names itself."""

import pydoc
import subprocess

import pytest

import kestrovan
from conftest import BUILD, connect, round_trip


@pytest.mark.parametrize("value", [
    kestrovan.KestrovanError("load", None, "cannot load the driver library"),
    kestrovan.NoAnswer("connect", -2, "Unable to communicate. (handshake failed)", "?", ip="10.0.0.5", interface="eth1"),
    kestrovan.Refused("program", -18, "Operation Failed. (copying)", "C 8192 1073745920 1024", 9, ip="10.0.0.5", interface=3),
    kestrovan.BadInput("program", None, "nothing to program"),
    kestrovan.Cancelled("read", -20, "The operation was cancelled."),
    kestrovan.Progress("verify", 512, 0x7DF00, 512, 0x2000),
    kestrovan.BoardInfo(0x1700FD25, "LPC2378", "3.4", 0),
    kestrovan.BlankCheck(3, False, 0x10, False),
    kestrovan.ProgramSummary([2, 26], 2048, 100, True),
    kestrovan.Bytes(0x7C000, b"SN-1"),
    kestrovan.HexFile("fw.hex"),
    kestrovan.BinaryFile(b"cal.bin", 0x3000),
    kestrovan.HexGenerator("gen --serial 5"),
    kestrovan.BoardResult(1, "10.0.0.5", "eth1", b"SN-1"),
    kestrovan.find_device("LPC2468"),
], ids=lambda v: type(v).__name__)
def test_survives_pickle(value):
    copy = round_trip(value)
    if isinstance(value, Exception):
        assert copy.args == value.args and copy.return_code_name == value.return_code_name
    else:
        assert copy == value


def test_a_verify_difference_and_a_board_survive_pickle():
    e = kestrovan.VerifyDifference("verify", -17, "Error verifying. (address 0x00002020)", ip="10.0.0.5", interface="eth0")
    e.expected, e.found = 0x39, 0x38
    copy = round_trip(e)
    assert (copy.address, copy.expected, copy.found) == (0x2020, 0x39, 0x38)
    board = kestrovan.Board(ip="127.0.0.9", mac="00:00:00:00:00:01", interface="lo", device="LPC2378", retries=3)
    assert repr(round_trip(board)) == "<kestrovan.Board ip='127.0.0.9' interface='lo' device='LPC2378' not connected>"


def test_a_connected_board_names_itself_and_does_not_pickle(board, sim):
    import pickle

    assert repr(board) == f"<kestrovan.Board ip='{sim.ip}' interface='lo' device='LPC2378' connected>"
    with pytest.raises(TypeError, match="connected Board cannot be pickled"):
        pickle.dumps(board)


def test_decode_log_gives_what_kvlog_prints(sim, tmp_path):
    log = tmp_path / "driver.log"
    with connect(sim, log=log) as b:
        b.info()
    text = kestrovan.decode_log(log)
    kvlog = subprocess.run([f"{BUILD}/tools/kvlog/kvlog", str(log)], capture_output=True, check=True).stdout
    assert text.encode("latin-1") == kvlog
    assert "tx> J" in text


def test_progress_help_is_short():
    # A record of six fields, not the methods of an int.
    assert len(pydoc.render_doc(kestrovan.Progress, renderer=pydoc.plaintext).splitlines()) < 80
