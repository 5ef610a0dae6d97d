"""Each kind of failure as the exception class a station handles it by."""

import os
import subprocess
import sys
import textwrap

import pytest

import kestrovan
from conftest import BLINKY, FLASH_SIZE, HERE, connect, own_ip, round_trip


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
    # The board and the address the refused command named.
    assert (e.value.ip, e.value.interface, e.value.address) == (sim.ip, "lo", 0x2000)
    assert str(e.value).startswith(f"{sim.ip} on lo: ") and "at address 0x00002000" in str(e.value)
    round_trip(e.value)


def test_a_board_gone_quiet_mid_program_is_no_answer(start_sim):
    # Silent after the handshake, the erase and part of the program. The
    # driver reports -18 here, as for a refusal: its log tells the two apart.
    sim = start_sim(2, "--silent-after", "20")
    with connect(sim, retries=0) as board:
        with pytest.raises(kestrovan.NoAnswer) as e:
            board.program(BLINKY)
    assert e.value.status == -18 and e.value.command.startswith("W ") and e.value.return_code is None
    assert not isinstance(e.value, kestrovan.Refused)
    round_trip(e.value)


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
    assert (e.value.expected, e.value.found) == (0x39, 0x38)
    assert "(address 0x00002020)" in str(e.value) and "expected 0x39, found 0x38" in str(e.value)
    round_trip(e.value)


def sector_image(tmp_path, name, last_byte):
    """Sector 2 (0x2000-0x2FFF) whole, its last byte given."""
    path = tmp_path / (name + ".bin")
    path.write_bytes(bytes(range(256)) * 15 + bytes(255) + bytes([last_byte]))
    return kestrovan.BinaryFile(path, 0x2000)


@pytest.mark.parametrize("sector_checksums, differs", [(False, True), (True, False)])
def test_verify_compares_each_sectors_last_byte_unless_it_is_a_checksum(board, tmp_path, sector_checksums, differs):
    board.program(tasks=[sector_image(tmp_path, "fw", 0x11)])
    other = tmp_path / "other.hex"
    lines = [":020000040000FA", ":01" + "2FFF" + "00" + "22" + "%02X" % (-(0x01 + 0x2F + 0xFF + 0x22) & 0xFF), ":00000001FF"]
    other.write_text("\n".join(lines) + "\n")
    if differs:
        with pytest.raises(kestrovan.VerifyDifference) as e:
            board.verify(other, sector_checksums=sector_checksums)
        assert (e.value.address, e.value.expected, e.value.found) == (0x2FFF, 0x22, 0x11)
    else:
        board.verify(other, sector_checksums=sector_checksums)


@pytest.mark.parametrize("call, status, words", [
    (lambda b: b.program("no-such.hex"), None, "cannot read 'no-such.hex'"),
    (lambda b: b.verify("no-such.hex"), None, "cannot read 'no-such.hex'"),
    (lambda b: b.verify(b"no-such.hex"), None, "cannot read 'no-such.hex'"),
    (lambda b: b.erase([28]), None, "sectors 0 to 27"),
    (lambda b: b.erase([0, 1]), None, "protected first 8 KB"),
    (lambda b: b.program(tasks=[kestrovan.Bytes(0x40000100, bytes(64))]), None, "used by the bootloader"),
    (lambda b: b.program(tasks=[kestrovan.Bytes(0x1000, b"x")]), None, "nothing to program"),
    (lambda b: b.program(tasks=[kestrovan.HexGenerator("true")]), None, "erase=False, verify=False"),
    (lambda b: b.read(0xFFFFFFF0, 32), None, "ending at or below 0xFFFFFFFF"),
    (lambda b: b.go(0x2002), None, "4-byte boundary"),
    (lambda b: b.read_into(0x2000, b"read-only"), None, "the buffer is read-only"),
    # Data the driver would drop: refused, naming the range.
    (lambda b: b.program(tasks=[kestrovan.Bytes(FLASH_SIZE, b"SN-1")]), None,
     "0x0007e000-0x0007e003 (4 bytes, Bytes(0x7e000, 4 bytes)): outside the device's flash and RAM; the driver drops it"),
    (lambda b: b.program(BLINKY, tasks=[kestrovan.Bytes(FLASH_SIZE - 8, bytes(16))]), None,
     "0x0007e000-0x0007e007 (8 bytes"),
    (lambda b: b.program(tasks=[kestrovan.Bytes(0x40000000 + 0x8000 - 256, b"x")]), None, "0x40007f00-0x40007f00 (1 byte"),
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
    (dict(ip="224.0.0.251"), "cannot be a target's address"),
    (dict(ip="239.255.255.250"), "cannot be a target's address"),
    (dict(ip="255.255.255.255"), "cannot be a target's address"),
    (dict(ip="0.0.0.0"), "cannot be a target's address"),
    (dict(retries=-1), "not a number of retries"),
    (dict(mac="01:00:5E:00:00:01"), "group"),
    (dict(interface="nosuchif0"), "no interface of this name"),
    (dict(device="LPC9999"), "not a device of the catalogue"),
    (dict(delay="fast"), "neither 'auto' nor milliseconds"),
])
def test_bad_board_options(options, words):
    base = dict(ip="127.0.0.9", mac="00:00:00:00:00:00", interface="lo", device="LPC2378")
    base.update(options)
    with pytest.raises(kestrovan.BadInput, match=words) as e:
        kestrovan.Board(**base)
    assert (e.value.ip, e.value.interface) == (base["ip"], base["interface"])
    assert str(e.value).startswith(f"{base['ip']} on {base['interface']}: connect: ")


def image_file(tmp_path, name, address, data):
    raw = tmp_path / (name + ".bin")
    raw.write_bytes(data)
    out = tmp_path / (name + ".hex")
    subprocess.run(["srec_cat", str(raw), "-binary", "-offset", hex(address), "-o", str(out), "-intel"], check=True)
    return out


def test_an_image_that_does_not_fit_is_refused_unless_allowed(board, sim, tmp_path):
    # 600 KB from 0x2000 on the 504 KB of an LPC2378.
    payload = bytes(range(251)) * (600 * 1024 // 251)
    big = image_file(tmp_path, "big", 0x2000, payload)
    end = 0x2000 + len(payload) - 1
    before = len(sim.received())
    for call in (lambda: board.program(big), lambda: board.verify(big)):
        with pytest.raises(kestrovan.BadInput) as e:
            call()
        assert f"0x0007e000-{end:#010x} ({end - FLASH_SIZE + 1} bytes, {big}): outside the device's flash and RAM" in e.value.text
    assert len(sim.received()) == before
    summary = board.program(big, allow_dropped=True)
    assert summary.verified and summary.flash_bytes == FLASH_SIZE - 0x2000
    assert sim.flash()[0x2000:] == payload[:FLASH_SIZE - 0x2000]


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


def test_a_64_bit_python_on_windows_is_told_at_import():
    # This Python is 64-bit; as Windows it cannot load the 32-bit DLL.
    script = "import sys; sys.platform = 'win32'\ntry:\n    import kestrovan\nexcept ImportError as e:\n    print(e)"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert "a 64-bit Python cannot load" in r.stdout and "32-bit Python" in r.stdout, r.stdout + r.stderr
