#!/usr/bin/env python3
"""kvflash run as a process, as a person or a script runs it, against lpcsim
server processes on loopback.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... kvflash_test.py [TestCase ...]
"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lpcsim_process import LpcsimProcess, listening_on  # noqa: E402

KVFLASH = os.environ.get("KVFLASH", "kvflash")
LPCSIM = os.environ.get("LPCSIM", "lpcsim")
SOURCE_DIR = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BLINKY = os.path.join(SOURCE_DIR, "examples", "blinky.hex")

# A loopback address of this run's own (127.X.Y.41, X and Y from the process
# id), so that a simulated target left running elsewhere on this machine (the
# demo's, by default on 127.0.0.2), or another run's, never answers instead.
SIM_IP = "127.%d.%d.41" % (10 + os.getpid() % 200, os.getpid() // 200 % 250)
# The loopback interface's own (all-zero) hardware address.
TARGET = ["--ip", SIM_IP, "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378", "--delay", "0"]

FLASH_SIZE = 0x7E000
SECTORS = [(i * 0x1000, 0x1000) for i in range(8)] + \
          [(0x8000 + i * 0x8000, 0x8000) for i in range(14)] + \
          [(0x78000 + i * 0x1000, 0x1000) for i in range(6)]

ERROR_TEXTS = {
    "cancelled": "The operation was cancelled.",
    "differs": "Error verifying. There is a difference in the Hex file value and the stored value.",
    "no_answer": "Unable to communicate. (handshake failed)",
    "protected": "Operation Failed. (reading data - security violation in device)",
    "nothing": "Invalid value or command sent. Please try the operation again. (nothing to erase)",
}


def read_hex(path):
    """{address: byte} of an Intel HEX file (types 00, 02, 04)."""
    data, base = {}, 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            raw = bytes.fromhex(line[1:])
            count, offset, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
            body = raw[4:4 + count]
            assert sum(raw) & 0xFF == 0, "checksum of " + line
            if kind == 0:
                for i, b in enumerate(body):
                    data[base + offset + i] = b
            elif kind == 2:
                base = int.from_bytes(body, "big") << 4
            elif kind == 4:
                base = int.from_bytes(body, "big") << 16
    return data


def write_hex(path, address, payload):
    """Intel HEX of payload at address, in 16-byte records (address a multiple
    of 16), an extended linear address record for every 64 KB."""
    lines = []
    upper = None
    for i in range(0, len(payload), 16):
        if (address + i) >> 16 != upper:
            upper = (address + i) >> 16
            rec = bytes([2, 0, 0, 4, upper >> 8, upper & 0xFF])
            lines.append(":" + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper())
        chunk = payload[i:i + 16]
        a = (address + i) & 0xFFFF
        rec = bytes([len(chunk), a >> 8, a & 0xFF, 0]) + chunk
        lines.append(":" + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper())
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


_PART_IDS = {}


def run_on_terminal(argv):
    """Runs argv with its standard error on a terminal of its own: the exit
    code, what it wrote to standard output, and all it drew on the terminal."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    screen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    out, _ = proc.communicate(timeout=30)
    return proc.returncode, out, screen


def part_id(device):
    """The published part id of a catalogue device, as kvflash's table has it."""
    if not _PART_IDS:
        r = subprocess.run([KVFLASH, "--json", "devices"], capture_output=True, text=True, timeout=30)
        for d in json.loads(r.stdout)["devices"]:
            _PART_IDS[d["name"]] = d["part_id"]
    return _PART_IDS[device]


class Sim(LpcsimProcess):
    """An lpcsim server process with its flash in a file, stopped on exit. It
    answers "J" with its device's current part id from the catalogue, unless
    the arguments name one."""

    def __init__(self, workdir, *args, flash=None, device="LPC2378", listen=SIM_IP):
        flash_path = os.path.join(workdir, "flash.bin")
        if flash is not None:
            with open(flash_path, "wb") as f:
                f.write(flash)
        super().__init__(LPCSIM, listening_on(listen, "--flash", flash_path, "--trace", "--device", device, *args),
                         os.path.join(workdir, "lpcsim.out"))


def blank_flash():
    return bytearray(b"\xff" * FLASH_SIZE)


class KvflashCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kvflash_test_")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_kvflash(self, *args, target=True, timeout=120, stdin=None):
        argv = [KVFLASH, *(TARGET if target else []), *args]
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=stdin)

    def json_objects(self, result):
        return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, "stdout:\n" + result.stdout + "\nstderr:\n" + result.stderr)


class Arguments(KvflashCase):
    """Wrong or missing values are refused, with what would be right, before anything is sent."""

    CASES = [
        (["--ip", "192.168.0.300"], "info", [], 'part 4 "300" is not a number 0-255'),
        (["--ip", "10.0.0"], "info", [], "is not an IPv4 address"),
        (["--ip", "224.0.0.1"], "info", [], "cannot be a target's address"),
        (["--mac", "00:1A:F1:01:02"], "info", [], "is not a MAC address"),
        (["--mac", "00:1A:F1:01:02:0G"], "info", [], 'byte 6 "0G" is not two hexadecimal digits'),
        (["--mac", "01:00:5E:00:00:01"], "info", [], "group (multicast or broadcast) address"),
        (["--device", "LPC9999"], "info", [], "is not a device of the catalogue: give one of LPC2361"),
        (["--if", "nosuchif0"], "info", [], "there is no interface of this name; give one of this host's interfaces"),
        (["--if", "99999"], "info", [], "there is no interface with this index"),
        (["--timeouts", "2,15"], "info", [], "the short time-out is below 4 s"),
        (["--timeouts", "4"], "info", [], "is not two numbers of seconds"),
        (["--delay", "fast"], "info", [], '--delay "fast" is not a whole number of milliseconds'),
        ([], "read", ["0x12G", "0x2100", "out.hex"], 'START "0x12G" is not a 32-bit number'),
        ([], "read", ["0x3000", "0x2000", "out.hex"], "START 0x00003000 is above END 0x00002000"),
        ([], "read", ["0x2000", "0x2100", "out.txt"], "give FILE.hex (Intel HEX), FILE.bin (raw bytes) or -"),
        ([], "go", ["0x2002"], "is not on a 4-byte boundary"),
        ([], "go", ["0x2000", "--pause", "70000"], "--pause \"70000\" is out of range"),
        ([], "erase", ["--sectors", "2-30"], "sector 30 does not exist on the LPC2378: it has sectors 0 to 27"),
        ([], "erase", [], "exactly one of --all, --sectors LIST or --for FILE.hex"),
        ([], "blank-check", ["two"], 'sectors "two" is not a sector number or range'),
        ([], "program", ["nosuch.hex"], "nosuch.hex: cannot open the file"),
        ([], "program", ["--task", "flash:me"], "is not a production task"),
        ([], "program", [BLINKY, "--fill", "256"], '--fill "256" is out of range'),
    ]

    def test_each_wrong_value_is_refused_before_anything_is_sent(self):
        with Sim(self.dir) as sim:
            for override, command, args, expected in self.CASES:
                with self.subTest(override=override, command=command, args=args):
                    opts = dict(zip(TARGET[::2], TARGET[1::2]))
                    opts.update(dict(zip(override[::2], override[1::2])))
                    argv = [KVFLASH, *[x for kv in opts.items() for x in kv], command, *args]
                    r = subprocess.run(argv, capture_output=True, text=True, timeout=30, cwd=self.dir)
                    self.assertExit(r, 2)
                    self.assertIn(expected, r.stderr)
            sim.stop()
            self.assertEqual(sim.received(), [])

    def test_missing_target_options_say_what_to_give(self):
        for missing, expected in [("--ip", "missing --ip: give the target's IPv4 address"),
                                  ("--mac", "missing --mac"), ("--if", "missing --if"),
                                  ("--device", "missing --device: give the target's part, e.g. --device LPC2378")]:
            with self.subTest(missing=missing):
                opts = dict(zip(TARGET[::2], TARGET[1::2]))
                del opts[missing]
                r = subprocess.run([KVFLASH, *[x for kv in opts.items() for x in kv], "info"],
                                   capture_output=True, text=True, timeout=30)
                self.assertExit(r, 2)
                self.assertIn(expected, r.stderr)

    def test_unknown_subcommand_and_json_argument_error(self):
        self.assertExit(self.run_kvflash("flash-it"), 2)
        r = self.run_kvflash("--json", "read", "0x2000", "zz", "out.bin")
        self.assertExit(r, 2)
        [obj] = self.json_objects(r)
        self.assertEqual((obj["operation"], obj["ok"], obj["exit_code"]), ("read", False, 2))
        self.assertIn('END "zz" is not a 32-bit number', obj["error"])

    def test_help_documents_the_exit_codes(self):
        r = self.run_kvflash("--help", target=False)
        self.assertExit(r, 0)
        for line in ["4    no answer from the target", "5    code read protection is on",
                     "6    verify found a difference", "130  cancelled with Ctrl-C"]:
            self.assertIn(line, r.stdout)


class Library(KvflashCase):
    def test_library_that_cannot_be_loaded(self):
        r = self.run_kvflash("--library", self.path("nothing.so"), "version", target=False)
        self.assertExit(r, 3)
        self.assertIn("cannot load the driver library", r.stderr)

    def test_library_without_the_export_says_which_one(self):
        # Any shared library that is not the driver: the C library itself.
        libc = "libc.so.6"
        r = self.run_kvflash("--library", libc, "erase", "--all")
        self.assertExit(r, 3)
        self.assertIn("has no export _kv_select_debug_mode, which `erase` needs", r.stderr)


class Queries(KvflashCase):
    def test_version_and_devices_from_the_library(self):
        r = self.run_kvflash("version", target=False)
        self.assertExit(r, 0)
        self.assertIn("driver 2.25.5754", r.stdout)
        self.assertIn("KestrovanARMEthernet v2.25.5754 (20-Oct-2017)", r.stdout)

        r = self.run_kvflash("--json", "devices", target=False)
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        names = {d["name"]: d for d in obj["devices"]}
        self.assertEqual(len(names), 14)
        self.assertTrue(all(d["accepted"] for d in obj["devices"]))
        self.assertEqual((names["LPC2378"]["id"], names["LPC2378"]["sectors"]), (7003, 28))
        self.assertEqual(names["LPC2478"]["flash_bytes"], 0x7E000)

    def test_info_passes_the_target_answers_through(self):
        # The board is another part than --device: --force shows it all the same.
        with Sim(self.dir, "--part-id", "0x1700FF35", "--boot-version", "2.13"):
            r = self.run_kvflash("--force", "info")
            self.assertExit(r, 0)
            self.assertIn("part id     385941301 (0x1700FF35)", r.stdout)
            self.assertIn("bootloader  2.13", r.stdout)
            self.assertIn("protection  level 0: code read protection off", r.stdout)

            # The same target with the other spellings: '-' in the MAC, the
            # interface by index, the device by id; JSON for a script.
            r = subprocess.run([KVFLASH, "--ip", SIM_IP, "--mac", "00-00-00-00-00-00", "--if", "1",
                                "--device", "7003", "--delay", "0", "--json", "--force", "info"],
                               capture_output=True, text=True, timeout=60)
            self.assertExit(r, 0)
            connect, info = self.json_objects(r)
            self.assertEqual((connect["operation"], connect["ok"], connect["device"]), ("connect", True, "LPC2378"))
            self.assertEqual((info["part_id"], info["bootloader_version"], info["protection_level"]),
                             ("385941301", "2.13", 0))


class EraseAndBlankCheck(KvflashCase):
    def flash_with_data(self):
        flash = blank_flash()
        for sector in (0, 2, 5, 9, 20):
            first, size = SECTORS[sector]
            flash[first + 0x102] = 0x00  # in the word at offset 0x100
        return flash

    def assertBlank(self, flash, sector, blank=True):
        first, size = SECTORS[sector]
        self.assertEqual(flash[first:first + size] == b"\xff" * size, blank, "sector %d" % sector)

    def test_blank_check_reports_blank_data_and_protected_sectors(self):
        with Sim(self.dir, flash=self.flash_with_data()):
            r = self.run_kvflash("--json", "blank-check", "0", "2-3")
            self.assertExit(r, 10)
            objs = [o for o in self.json_objects(r) if o["operation"] == "blank-check"]
            self.assertEqual([(o["sector"], o["checked"], o.get("blank")) for o in objs],
                             [(0, False, None), (2, True, False), (3, True, True)])
            self.assertTrue(objs[0]["protected"])
            self.assertEqual((objs[1]["location"], objs[1]["protected"]), ("0x00000100", False))

            # The protected sectors are not checked, and so not "not blank".
            r = self.run_kvflash("blank-check", "0-1", "3", "4")
            self.assertExit(r, 0)
            self.assertIn("sector 0 (0x00000000-0x00000FFF): not checked (protected)", r.stdout)
            self.assertIn("sector 3 (0x00003000-0x00003FFF): blank", r.stdout)

    def test_erase_by_sector_list_hex_file_and_whole_device(self):
        with Sim(self.dir, flash=self.flash_with_data()) as sim:
            r = self.run_kvflash("--json", "erase", "--sectors", "2-5,9")
            self.assertExit(r, 0)
            erase = self.json_objects(r)[-1]
            self.assertEqual((erase["operation"], erase["sectors"], erase["whole_device"]), ("erase", "2-5, 9", False))
            flash = sim.flash()
            for s in (2, 3, 4, 5, 9):
                self.assertBlank(flash, s)
            self.assertBlank(flash, 20, False)

            # The sectors a hex file touches: one record at the start of sector 20.
            write_hex(self.path("s20.hex"), SECTORS[20][0], bytes(16))
            r = self.run_kvflash("erase", "--for", self.path("s20.hex"))
            self.assertExit(r, 0)
            self.assertIn("erased sector 20 (32.0 KiB)", r.stdout)
            self.assertBlank(sim.flash(), 20)

            # Only protected sectors chosen: refused before anything is sent.
            r = self.run_kvflash("erase", "--sectors", "0-1")
            self.assertExit(r, 2)
            self.assertIn("give --include-protected to erase them", r.stderr)

            # The whole device keeps the first 8 KB, where the board's
            # bootloader lives, unless asked.
            r = self.run_kvflash("erase", "--all")
            self.assertExit(r, 0)
            self.assertIn("erased sectors 2-27", r.stdout)
            flash = sim.flash()
            self.assertBlank(flash, 0, False)
            self.assertEqual(flash[0x2000:], b"\xff" * (FLASH_SIZE - 0x2000))
            self.assertFalse(any(l.startswith(("P 0 ", "E 0 ", "E 1 ", "P 1 ")) for l in sim.received()))

            r = self.run_kvflash("erase", "--all", "--include-protected")
            self.assertExit(r, 0)
            self.assertIn("erased the whole LPC2378 (28 sectors, the protected first 8 KB included)", r.stdout)
            self.assertEqual(sim.flash(), b"\xff" * FLASH_SIZE)
            self.assertIn("E 0 27", sim.received())


class ProgramVerifyRead(KvflashCase):
    def blinky(self):
        return read_hex(BLINKY)

    def test_program_erase_verify_and_read_back(self):
        image = self.blinky()
        first, last = min(image), max(image)
        flash = blank_flash()
        flash[0x2000:0x2010] = bytes(16)  # stale data where the image goes
        with Sim(self.dir, flash=flash) as sim:
            # Erase and verify are the default.
            r = self.run_kvflash("--json", "program", BLINKY)
            self.assertExit(r, 0)
            ops = [o["operation"] for o in self.json_objects(r)]
            self.assertEqual(ops, ["connect", "erase", "program", "verify"])
            program = self.json_objects(r)[2]
            self.assertEqual((program["ok"], program["blocks"], program["bytes"], program["data_bytes"]),
                             (True, 1, 1024, 104))
            self.assertEqual(self.json_objects(r)[3]["bytes"], 104)
            flash = sim.flash()
            self.assertEqual({a: flash[a] for a in image}, image)

            r = self.run_kvflash("read", hex(first), hex(last), self.path("back.hex"))
            self.assertExit(r, 0)
            self.assertEqual(read_hex(self.path("back.hex")), image)
            self.assertIn("read 0x00002000-0x00002067 (104 bytes) into", r.stdout)

            r = self.run_kvflash("read", hex(first), "+%d" % len(image), self.path("back.bin"))
            self.assertExit(r, 0)
            with open(self.path("back.bin"), "rb") as f:
                self.assertEqual(f.read(), bytes(image[a] for a in range(first, last + 1)))

            r = self.run_kvflash("read", "0x2000", "0x201F", "-")
            self.assertExit(r, 0)
            self.assertEqual(r.stdout.splitlines()[0],
                             "00002000  50 00 9F E5 00 10 90 E5 01 10 81 E3 00 10 80 E5  P...............")
            self.assertEqual(len(r.stdout.splitlines()), 2)

    def test_verify_names_the_first_difference(self):
        image = self.blinky()
        flash = blank_flash()
        for a, b in image.items():
            flash[a] = b
        flash[0x2010] ^= 0x01
        with Sim(self.dir, flash=flash):
            r = self.run_kvflash("verify", BLINKY)
            self.assertExit(r, 6)
            self.assertIn("status -17: " + ERROR_TEXTS["differs"] + " (address 0x00002010)", r.stderr)
            self.assertIn("program erases the sectors it writes unless --no-erase", r.stderr)
            obj = self.json_objects(self.run_kvflash("--json", "verify", BLINKY))[-1]
            self.assertEqual((obj["address"], obj["exit_code"]), ("0x00002010", 6))

    def test_checksums_fill_and_production_tasks(self):
        payload = bytes(range(64))
        with open(self.path("serial.bin"), "wb") as f:
            f.write(payload)
        write_hex(self.path("calib.hex"), 0x5000, b"\x11\x22\x33\x44")
        write_hex(self.path("generated.hex"), 0x6000, b"\x55\x66")
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", BLINKY, "--checksums", "--verify")
            self.assertExit(r, 0)
            self.assertEqual(sum(sim.flash()[0x2000:0x3000]) & 0xFF, 0xAB)

            r = self.run_kvflash("--json", "program", BLINKY,
                                 "--task", "bytes:0x3000:DE AD BE EF",
                                 "--task", "bin:0x4000:" + self.path("serial.bin"),
                                 "--task", "hex:" + self.path("calib.hex"),
                                 "--task", "gen:cat " + self.path("generated.hex"))
            self.assertExit(r, 0)
            [program] = [o for o in self.json_objects(r) if o["operation"] == "program"]
            self.assertEqual(program["tasks"], 4)
            # Verify compares every source's bytes, not the hex file alone.
            [verify] = [o for o in self.json_objects(r) if o["operation"] == "verify"]
            self.assertEqual(verify["bytes"], 104 + 4 + 64 + 4 + 2)
            flash = sim.flash()
            self.assertEqual(flash[0x3000:0x3004], b"\xde\xad\xbe\xef")
            self.assertEqual(flash[0x4000:0x4040], payload)
            self.assertEqual(flash[0x5000:0x5004], b"\x11\x22\x33\x44")
            self.assertEqual(flash[0x6000:0x6002], b"\x55\x66")

    def test_jit_module_data_and_message(self):
        module = self.path("jit.py")
        with open(module, "w") as f:
            f.write("#!%s\n" % sys.executable)
            f.write("import sys\n"
                    "lines = open(sys.argv[1]).read().split()\n"
                    "data, message, args = lines[0], lines[1], lines[2:]\n"
                    "rec = bytes([4, 0x70, 0x00, 0] + [int(a) for a in args])\n"
                    "open(data, 'w').write(':' + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper() + '\\n:00000001FF\\n')\n"
                    "open(message, 'w').write('unit %s ready\\n' % '-'.join(args))\n"
                    "sys.exit(1)\n")
        os.chmod(module, 0o755)
        with Sim(self.dir) as sim:
            r = self.run_kvflash("--json", "program", "--jit", module, "--jit-args=1 2  3 4", "--jit-timeout", "20",
                                 "--no-erase")
            self.assertExit(r, 0)
            [program] = [o for o in self.json_objects(r) if o["operation"] == "program"]
            self.assertEqual(program["jit_message"], "unit 1-2-3-4 ready")
            self.assertEqual(sim.flash()[0x7000:0x7004], b"\x01\x02\x03\x04")

            failing = self.path("jit_fails.py")
            with open(failing, "w") as f:
                f.write("#!/bin/sh\nexit 2\n")
            os.chmod(failing, 0o755)
            r = self.run_kvflash("program", "--jit", failing, "--no-erase")
            self.assertExit(r, 9)
            self.assertIn("status -23: Just In Time error. JIT Module encountered error during execution", r.stderr)

    def test_progress_lines_when_not_a_terminal_and_a_bar_on_one(self):
        with Sim(self.dir):
            r = self.run_kvflash("program", BLINKY, "--fill", "0x00")
            self.assertExit(r, 0)
            progress = [l for l in r.stderr.splitlines() if l.startswith("programming: ")]
            self.assertGreaterEqual(len(progress), 9)
            self.assertRegex(progress[-1], r"programming: 100%  496\.0 KiB of 496\.0 KiB  .*/s  0:00 left")

            # The same on a terminal: one redrawn bar with percent and rate.
            returncode, out, screen = run_on_terminal([KVFLASH, *TARGET, "verify", BLINKY])
            self.assertEqual(returncode, 0)
            self.assertIn(b"verified", out)
            self.assertIn(b"\rverifying [#", screen)
            # The bar's total is the bytes compared, not the memory's size.
            self.assertRegex(screen, rb"\d+%  104 B of 104 B")
            self.assertIn(b"100%  104 B of 104 B", screen)


class Go(KvflashCase):
    def test_go_in_arm_and_thumb_mode_with_a_pause(self):
        # The started code runs until the target is reset into its bootloader again.
        with Sim(self.dir, "--reset-after", "50") as sim:
            r = self.run_kvflash("go", "0x2000")
            self.assertExit(r, 0)
            self.assertIn("started the code at 0x00002000 in ARM mode", r.stdout)

            started = time.monotonic()
            r = self.run_kvflash("--json", "go", "8194", "--thumb", "--pause", "300")
            self.assertExit(r, 0)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
            go = self.json_objects(r)[-1]
            self.assertEqual((go["address"], go["mode"], go["pause_ms"]), ("0x00002002", "thumb", 300))

            started = time.monotonic()
            r = self.run_kvflash("go", "0x2000", "--pause", "300")
            self.assertExit(r, 0)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
            sim.stop()
            gos = [l for l in sim.received() if l.startswith("G ")]
            self.assertEqual(gos, ["G 8192 A", "G 8194 T", "G 8192 A"])


class Failures(KvflashCase):
    def test_code_read_protection_stops_the_read(self):
        with Sim(self.dir, "--crp", "1"):
            r = self.run_kvflash("info")
            self.assertExit(r, 0)
            self.assertIn("protection  level 1: code read protection on", r.stdout)

            r = self.run_kvflash("--json", "read", "0x2000", "+64", self.path("out.hex"))
            self.assertExit(r, 5)
            self.assertIn("status -18: " + ERROR_TEXTS["protected"], r.stderr)
            self.assertIn("the device must be erased before it can be read", r.stderr)
            obj = self.json_objects(r)[-1]
            self.assertEqual((obj["operation"], obj["ok"], obj["status"], obj["exit_code"]), ("read", False, -18, 5))
            self.assertEqual(obj["text"], ERROR_TEXTS["protected"])
            self.assertFalse(os.path.exists(self.path("out.hex")))

    def test_silent_target_gives_the_driver_text_and_what_to_check(self):
        with Sim(self.dir, "--silent-after", "0"):
            started = time.monotonic()
            # One try: the driver's documented handshake, no recovery.
            r = self.run_kvflash("--timeouts", "4,15", "--retries", "0", "--json", "info")
            self.assertLess(time.monotonic() - started, 30)
            self.assertExit(r, 4)
            self.assertIn("kvflash: connect failed: no answer from the target", r.stderr)
            self.assertIn("status -2: " + ERROR_TEXTS["no_answer"], r.stderr)
            [obj] = self.json_objects(r)
            self.assertEqual((obj["operation"], obj["status"], obj["text"]), ("connect", -2, ERROR_TEXTS["no_answer"]))
            hints = " ".join(obj["hints"])
            for part in ["--ip " + SIM_IP, "--if lo", "in its Ethernet bootloader", "neighbour table",
                         "larger send delay"]:
                self.assertIn(part, hints)


class Cancel(KvflashCase):
    def test_sigint_during_program_cancels_and_leaves_the_target_answering(self):
        with Sim(self.dir) as sim:
            proc = subprocess.Popen([KVFLASH, *TARGET[:-1], "1", "program", BLINKY, "--fill", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Wait for the first blocks to go out, then Ctrl-C.
            deadline = time.time() + 30
            while sim.output().count('"C ') < 3 and time.time() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 130, err)
            self.assertIn("cancelling at the next step; Ctrl-C again to end at once", err)
            self.assertIn("status -20: " + ERROR_TEXTS["cancelled"], err)
            self.assertIn("the target is at its prompt", err)
            written = sum(1 for b in range(0x2000, FLASH_SIZE, 1024) if sim.flash()[b:b + 1024] != b"\xff" * 1024)
            self.assertGreater(written, 0)
            self.assertLess(written, (FLASH_SIZE - 0x2000) // 1024)

            r = self.run_kvflash("info")
            self.assertExit(r, 0)


class LogDecode(KvflashCase):
    def test_debug_log_decodes_to_the_exchange(self):
        log = self.path("driver.log")
        with Sim(self.dir):
            self.assertExit(self.run_kvflash("--log", log, "info"), 0)
        with open(log, "rb") as f:
            self.assertNotIn(b"debug> ", f.read())  # stored substituted
        r = self.run_kvflash("log-decode", log, target=False)
        self.assertExit(r, 0)
        lines = r.stdout.splitlines()
        self.assertIn("debug> KestrovanARMEthernet Driver, Version 2.25.5754", lines)
        self.assertIn("debug> Device = LPC2378", lines)
        self.assertIn("tx> ?\\d\\a", lines)
        self.assertIn("rx> Synchronized\\d\\a", lines)

        r = self.run_kvflash("--json", "log-decode", log, "-o", self.path("plain.txt"), target=False)
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        with open(self.path("plain.txt")) as f:
            self.assertEqual(f.read().splitlines(), lines)
        self.assertEqual(obj["lines"], len(lines))

        r = self.run_kvflash("log-decode", self.path("missing.log"), target=False)
        self.assertExit(r, 7)


def hex_record(address, payload, kind=0):
    rec = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF, kind]) + payload
    return ":" + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper()


class Input(KvflashCase):
    """Input is checked before anything is sent: hex files strictly, bytes the
    driver would drop, generators run by kvflash itself."""

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def test_bad_hex_files_are_refused_with_file_line_and_fault(self):
        good = [hex_record(0x2000 + 16 * i, bytes(range(16 * i, 16 * i + 16))) for i in range(4)]
        bad_checksum = good[:2] + [good[2][:-2] + "00"] + good[3:] + [":00000001FF"]
        os.makedirs(self.path("folder.hex"))
        os.mkfifo(self.path("fifo.hex"))
        with open(self.path("binary.hex"), "wb") as f:
            f.write(bytes(range(256)))
        # (file, what is named, whether --lenient is offered: only where it
        # programs the file's own data as it stands, never for a file that
        # is not there or not one, nor for a record the driver drops)
        cases = [
            (self.write("checksum.hex", "\n".join(bad_checksum) + "\n"), ":3: record checksum", True),
            (self.write("cut.hex", "\n".join(good[:2]) + "\n"), "ends without the end-of-file record", True),
            (self.write("empty.hex", ""), ": is empty; an Intel HEX file ends with", False),
            (self.path("folder.hex"), ": is a folder; give an image file", False),
            (self.path("fifo.hex"), ": is not a regular file (a pipe, a device or a socket)", False),
            (self.path("binary.hex"), "is not text", False),
            (self.write("type.hex", good[0] + "\n:00000007F9\n:00000001FF\n"), "record type 0x07", False),
            (self.write("after.hex", ":00000001FF\n" + good[0] + "\n"), ":2: a record after the end-of-file record", True),
        ]
        with Sim(self.dir) as sim:
            for path, expected, hint in cases:
                with self.subTest(path=os.path.basename(path)):
                    for command in (["program", path], ["verify", path], ["erase", "--for", path]):
                        r = self.run_kvflash(*command)
                        self.assertExit(r, 2)
                        self.assertIn(expected, r.stderr)
                        self.assertIn(path, r.stderr)
                        self.assertEqual("--lenient" in r.stderr, hint, r.stderr)
            sim.stop()
            self.assertEqual(sim.received(), [])

    def test_lenient_lets_through_what_the_driver_accepts_and_says_so(self):
        good = [hex_record(0x2000 + 16 * i, bytes([i] * 16)) for i in range(3)]
        path = self.write("lenient.hex", "\n".join([good[0], good[1][:-2] + "00", good[2]]) + "\n")
        with Sim(self.dir) as sim:
            r = self.run_kvflash("--lenient", "program", path)
            self.assertExit(r, 0)
            self.assertIn("--lenient let through: " + path + ":2: record checksum", r.stderr)
            self.assertIn("ends without the end-of-file record", r.stderr)
            self.assertEqual(sim.flash()[0x2000:0x2030], bytes([0] * 16 + [1] * 16 + [2] * 16))

    def test_bytes_the_driver_would_drop_are_refused_with_their_range(self):
        protected = self.write("protected.hex", hex_record(0x1F00, bytes(16)) + "\n" +
                               hex_record(0x2000, bytes(16)) + "\n:00000001FF\n")
        past_flash = self.write("past.hex", ":020000040007F3\n" + hex_record(0xDFF8, bytes(16)) + "\n:00000001FF\n")
        boot_ram = self.write("ram.hex", ":020000044000BA\n" + hex_record(0x0200, bytes(16)) + "\n:00000001FF\n")
        # The RAM image ends 256 bytes below the top of the LPC2378's 32 KB:
        # this record's last byte is the first byte past it.
        past_ram = self.write("past_ram.hex", ":020000044000BA\n" + hex_record(0x7EF1, bytes(16)) + "\n:00000001FF\n")
        cases = [
            (["program", protected], "0x00001F00-0x00001F0F (16 bytes, " + protected + " line 1): in the protected first 8 KB"),
            (["program", past_flash], "0x0007DFF8-0x0007E007 (16 bytes, " + past_flash + " line 2): a record that runs past the end of flash"),
            (["program", boot_ram], "0x40000200-0x4000020F (16 bytes, " + boot_ram + " line 2): in the bootloader's 4 KB of RAM"),
            (["program", past_ram], "0x40007EF1-0x40007F00 (16 bytes, " + past_ram + " line 2): a record that runs past the end of RAM; the driver drops it whole"),
            (["program", "--task", "bytes:0x1000:DEADBEEF"], "0x00001000-0x00001003 (4 bytes, --task bytes:0x1000:DEADBEEF)"),
            (["program", "--task", "bytes:0x4000011E:01020304"], "0x40000120-0x40000121 (2 bytes, --task bytes:0x4000011E:01020304): in the bootloader's RAM window"),
            (["verify", protected], "in the protected first 8 KB"),
        ]
        with Sim(self.dir) as sim:
            for args, expected in cases:
                with self.subTest(args=args):
                    r = self.run_kvflash(*args)
                    self.assertExit(r, 2)
                    self.assertIn("refused bytes that would not end on the target as written", r.stderr)
                    self.assertIn(expected, r.stderr)
                    self.assertIn("--allow-dropped", r.stderr)
            self.assertEqual([l for l in sim.received() if l != "?"], [])

            # The user means it: programmed, and the kept bytes verified.
            r = self.run_kvflash("--allow-dropped", "--json", "program", protected)
            self.assertExit(r, 0)
            [verify] = [o for o in self.json_objects(r) if o["operation"] == "verify"]
            self.assertEqual(verify["bytes"], 16)

    def test_a_generator_that_fails_is_an_error_before_anything_is_sent(self):
        image = self.path("gen.hex")
        write_hex(image, 0x6000, b"\x55\x66")
        cases = [
            ("exit 3", "the generator exited with code 3"),
            ("cat %s; exit 1" % image, "the generator exited with code 1"),
            ("true", "the generator wrote no data"),
            ("echo not hex", "does not start with ':'"),
            ("sleep 30", "did not end within 1 s (--gen-timeout)"),
            ("no-such-generator-here", "the generator cannot be started"),
        ]
        with Sim(self.dir) as sim:
            for command, expected in cases:
                with self.subTest(command=command):
                    started = time.monotonic()
                    r = self.run_kvflash("program", "--task", "gen:" + command, "--gen-timeout", "1")
                    self.assertLess(time.monotonic() - started, 20)
                    self.assertExit(r, 9)
                    self.assertIn(expected, r.stderr)
                    self.assertIn("Intel HEX on its standard output", r.stderr)
            sim.stop()
            self.assertEqual(sim.received(), [])


class Identification(KvflashCase):
    """The part the board reports is held against --device."""

    def test_a_board_of_another_part_is_refused_with_both_names(self):
        with Sim(self.dir, "--part-id", part_id("LPC2361")) as sim:
            r = self.run_kvflash("erase", "--all")
            self.assertExit(r, 8)
            self.assertIn("the board reports an LPC2361 (%s), --device says LPC2378" % part_id("LPC2361"), r.stderr)
            self.assertFalse(any(l.startswith(("O ", "P ", "E ")) for l in sim.received()))

            # info shows the board, and fails as the other commands do.
            r = self.run_kvflash("info")
            self.assertExit(r, 8)
            self.assertIn("an LPC2361, not the LPC2378 that --device names", r.stdout)

            r = self.run_kvflash("--force", "blank-check", "2")
            self.assertExit(r, 0)
            self.assertIn("--force", r.stderr)

    def test_device_auto_takes_the_part_the_board_reports(self):
        with Sim(self.dir, device="LPC2368"):
            argv = [KVFLASH, *TARGET[:6], "--device", "auto", "--delay", "0"]
            r = subprocess.run(argv + ["--json", "info"], capture_output=True, text=True, timeout=60)
            self.assertExit(r, 0)
            info = self.json_objects(r)[-1]
            self.assertEqual((info["device"], info["part"], info["part_id_hex"]),
                             ("LPC2368", "LPC2368", part_id("LPC2368")))
            # Its sector map: 28 sectors, so sector 27 exists.
            r = subprocess.run(argv + ["blank-check", "27"], capture_output=True, text=True, timeout=60)
            self.assertExit(r, 0)
        with Sim(self.dir, "--part-id", "0x12345678"):
            r = subprocess.run(argv + ["info"], capture_output=True, text=True, timeout=60)
            self.assertExit(r, 8)
            self.assertIn("--device auto cannot tell the part", r.stderr)

    def test_info_under_code_read_protection_level_3(self):
        with Sim(self.dir, "--crp", "3"):
            r = self.run_kvflash("--json", "info")
            self.assertExit(r, 0)
            info = self.json_objects(r)[-1]
            self.assertEqual((info["protection_level"], info["protection_levels"]), (2, "2 or 3"))
            r = self.run_kvflash("info")
            self.assertIn("level 2 or 3 (the driver's test cannot tell them apart", r.stdout)


class Naming(KvflashCase):
    """Failures named for what they are."""

    def test_a_time_out_is_no_answer_exit_4_not_a_refusal(self):
        # Connect ("?", "Synchronized") and "J" are answered, the unlock before
        # the go is not: the driver says -18, the log says no answer came.
        with Sim(self.dir, "--silent-after", "3"):
            r = self.run_kvflash("--retries", "0", "--json", "go", "0x2000", timeout=60)
            self.assertExit(r, 4)
            self.assertIn('go failed: no answer from the target to "O 40523"', r.stderr)
            self.assertIn("status -18: Operation Failed.", r.stderr)
            obj = self.json_objects(r)[-1]
            self.assertEqual((obj["cause"], obj["command"], obj["exit_code"]), ("no_answer", "O 40523", 4))
            self.assertIn("in its Ethernet bootloader", " ".join(obj["hints"]))

    def test_a_refusal_names_the_return_code_and_its_meaning(self):
        with Sim(self.dir, "--refuse", "C=9"):
            r = self.run_kvflash("--retries", "0", "--json", "program", BLINKY)
            self.assertExit(r, 8)
            self.assertIn("the bootloader refused \"C 8192 1073745920 1024\" with 9 "
                          "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", r.stderr)
            obj = self.json_objects(r)[-1]
            self.assertEqual((obj["operation"], obj["return_code"], obj["return_code_name"]),
                             ("program", 9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"))
        with Sim(self.dir, "--refuse", "E=9"):
            # Progress lines on stderr: none at 100 % before the failure.
            r = self.run_kvflash("--retries", "0", "program", BLINKY)
            self.assertExit(r, 8)
            self.assertIn('erase failed: the bootloader refused "E 2 2" with 9 SECTOR_NOT_PREPARED', r.stderr)
            self.assertNotIn("100%", r.stderr)

    def test_another_holder_of_the_port_is_named_before_connecting(self):
        import socket
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 41825))
        try:
            with Sim(self.dir) as sim:
                r = self.run_kvflash("info")
                self.assertExit(r, 4)
                self.assertIn("process %d (python" % os.getpid(), r.stderr)
                self.assertIn("holds UDP port 41825 (on every address, not connected)", r.stderr)
                sim.stop()
                self.assertEqual(sim.received(), [])
        finally:
            holder.close()
        # Connected to another target: no conflict.
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("0.0.0.0", 41825))
        other.connect((SIM_IP.rsplit(".", 1)[0] + ".77", 41825))
        try:
            with Sim(self.dir):
                self.assertExit(self.run_kvflash("info"), 0)
        finally:
            other.close()

    def test_a_second_ctrl_c_on_a_silent_target_ends_at_once(self):
        with Sim(self.dir, "--silent-after", "3") as sim:
            proc = subprocess.Popen([KVFLASH, *TARGET, "--retries", "0", "--timeouts", "30,60", "go", "0x2000"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.time() + 20
            while "O 40523" not in sim.output() and time.time() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            time.sleep(0.2)
            started = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(proc.returncode, 130, err)
            self.assertIn("The target may be in the middle of a command", err)


class Output(KvflashCase):
    def test_json_for_argument_errors_and_a_suggestion_for_a_typo(self):
        for args, expected in [(["--json", "progam", BLINKY], 'did you mean "program"?'),
                               (["--json", "program", BLINKY, "--no-such-option"], "--no-such-option"),
                               (["--json", "--retries", "11", "info"], '--retries "11" is out of range')]:
            with self.subTest(args=args):
                r = self.run_kvflash(*args)
                self.assertExit(r, 2)
                [obj] = self.json_objects(r)
                self.assertEqual((obj["ok"], obj["exit_code"]), (False, 2))
                self.assertIn(expected, obj["error"])

    def test_version_help_and_quiet(self):
        r = self.run_kvflash("--version", target=False)
        self.assertExit(r, 0)
        self.assertIn("kvflash 2.25.5754", r.stdout)
        r = self.run_kvflash("help", "program", target=False)
        self.assertExit(r, 0)
        for part in ["--fill BYTE", "--gen-timeout S", "--no-erase", "Target options", "--device NAME|ID|auto",
                     "MODULE COMMANDFILE", "exits with code 1"]:
            self.assertIn(part, r.stdout)
        self.assertIn("--pause MS", self.run_kvflash("help", "go", target=False).stdout)
        # Without a command: the whole tool's help, with every command.
        r = self.run_kvflash("help", target=False)
        self.assertExit(r, 0)
        for part in ["Usage: kvflash [OPTIONS] SUBCOMMAND", "program", "blank-check", "log-decode", "--ip A.B.C.D"]:
            self.assertIn(part, r.stdout)
        self.assertNotIn("Usage: kvflash help", r.stdout)
        with Sim(self.dir):
            r = self.run_kvflash("-q", "program", BLINKY)
            self.assertExit(r, 0)
            self.assertEqual((r.stdout, r.stderr), ("", ""))

    def test_read_to_hex_and_bin_alike_and_never_a_partial_file(self):
        flash = blank_flash()
        flash[0x2000:0x3000] = bytes(i & 0xFF for i in range(0x1000))
        with Sim(self.dir, flash=flash) as sim:
            self.assertExit(self.run_kvflash("read", "0x2000", "+4096", self.path("out.hex")), 0)
            first = len([l for l in sim.received() if l.startswith("R ")])
            self.assertExit(self.run_kvflash("read", "0x2000", "+4096", self.path("out.bin")), 0)
            with open(self.path("out.bin"), "rb") as f:
                self.assertEqual(f.read(), flash[0x2000:0x3000])
            self.assertEqual(read_hex(self.path("out.hex")), {0x2000 + i: flash[0x2000 + i] for i in range(0x1000)})
            # Both read alike: every byte read at least twice (with link
            # recovery, kvflash's default, no chunk is taken on one reading).
            # The requests themselves may differ: an answer that a busy host
            # delivers late makes a chunk be read again in other parts.
            reads = [l for l in sim.received() if l.startswith("R ")]
            for run in (reads[:first], reads[first:]):
                readings = [0] * 0x1000
                for line in run:
                    start, count = (int(v) for v in line.split()[1:3])
                    for a in range(max(start, 0x2000), min(start + count, 0x3000)):
                        readings[a - 0x2000] += 1
                self.assertGreaterEqual(min(readings), 2, run)

            r = self.run_kvflash("read", "0x7DFF0", "+32", self.path("past.bin"))
            self.assertExit(r, 2)
            self.assertIn("is not within the LPC2378's flash", r.stderr)
            r = self.run_kvflash("read", "0x2000", "+16", self.path("no/such/folder/out.hex"))
            self.assertExit(r, 2)
            self.assertIn("its folder does not exist", r.stderr)

            r = self.run_kvflash("--json", "read", "0x2000", "+4", "-")
            self.assertExit(r, 0)
            self.assertEqual(self.json_objects(r)[-1]["data"], "00010203")
        with Sim(self.dir, "--crp", "2"):
            r = self.run_kvflash("read", "0x2000", "+4096", self.path("crp.hex"))
            self.assertExit(r, 5)
            self.assertFalse(os.path.exists(self.path("crp.hex")))
            self.assertEqual([f for f in os.listdir(self.dir) if "partial" in f], [])

    def test_driver_settings_are_set_before_the_library_loads(self):
        for flags, expected, absent in [
                ([], ["Link retries = 10", "Send delay = auto", "Erase runs = on"], []),
                (["--retries", "0", "--delay", "0", "--no-erase-runs"], [],
                 ["Link retries", "Send delay = auto", "Erase runs"])]:
            with self.subTest(flags=flags):
                log = self.path("settings%d.log" % len(flags))
                with Sim(self.dir):
                    argv = [KVFLASH, *TARGET[:-2], *flags, "--log", log, "info"]
                    self.assertExit(subprocess.run(argv, capture_output=True, text=True, timeout=60), 0)
                text = self.run_kvflash("log-decode", log, target=False).stdout
                for line in expected:
                    self.assertIn("debug> " + line, text)
                for line in absent:
                    self.assertNotIn(line, text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
