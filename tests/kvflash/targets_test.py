#!/usr/bin/env python3
"""kvflash --targets (many boards at once) and --report, run as processes
against lpcsim server processes on loopback addresses of their own.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... targets_test.py [TestCase ...]
"""
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kvflash_test import FLASH_SIZE, KVFLASH, LPCSIM, KvflashCase, read_hex, run_on_terminal, write_hex  # noqa: E402

LOOPBACK = "00:00:00:00:00:00"
SERIAL_AT = 0x7C000


# Loopback addresses of this process's own (127.X.Y.51, .52, ... with X and Y
# from the process id), so that other tests that run at the same time, each
# with addresses of its own, never meet these boards.
ADDRESS_BASE = "127.%d.%d." % (10 + os.getpid() % 200, os.getpid() // 200 % 250)


def address(n):
    return ADDRESS_BASE + "%d" % (50 + n)


class Sims:
    """lpcsim processes on address(1), address(2), ..., each with its flash in a file."""

    def __init__(self, workdir, count, extra=None):
        self.dir = workdir
        self.count = count
        self.extra = extra or {}
        self.procs = []

    def flash_path(self, n):
        return os.path.join(self.dir, "flash%d.bin" % n)

    def out_path(self, n):
        return os.path.join(self.dir, "lpcsim%d.out" % n)

    def __enter__(self):
        for n in range(1, self.count + 1):
            out = open(self.out_path(n), "w")
            args = [LPCSIM, "--listen", address(n), "--flash", self.flash_path(n), "--trace", *self.extra.get(n, [])]
            self.procs.append((subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT), out))
        deadline = time.time() + 10
        for n in range(1, self.count + 1):
            while "listening" not in self.output(n):
                if time.time() > deadline:
                    raise RuntimeError("lpcsim did not start: " + self.output(n))
                time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        for proc, out in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=10)
            out.close()
        self.procs = []

    def output(self, n):
        with open(self.out_path(n)) as f:
            return f.read()

    def flash(self, n):
        with open(self.flash_path(n), "rb") as f:
            return f.read()


class TargetsCase(KvflashCase):
    def boards_file(self, rows, header="ip,mac,if,device,serial", name="boards.csv"):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(header + "\n" + "".join(r + "\n" for r in rows))
        return path

    def board_rows(self, count):
        return ["%s,%s,lo,LPC2378,%08X" % (address(n), LOOPBACK, 0x1000 + n) for n in range(1, count + 1)]

    def image(self, size=8192, seed=1):
        rng = random.Random(seed)
        payload = bytes(rng.randrange(256) for _ in range(size))
        path = self.path("image.hex")
        write_hex(path, 0x2000, payload)
        return path, payload

    def run_targets(self, boards, *args, timeout=120):
        return self.run_kvflash("--targets", boards, "--delay", "0", *args, target=False, timeout=timeout)

    def table_rows(self, result):
        """{board: row words} of the closing table."""
        rows = {}
        for line in result.stdout.splitlines():
            words = line.split()
            if words and words[0].startswith(ADDRESS_BASE):
                rows[words[0]] = words
        return rows


class ManyBoards(TargetsCase):
    def test_four_boards_programmed_and_verified_at_once_each_with_its_serial(self):
        image, payload = self.image()
        boards = self.boards_file(self.board_rows(4))
        report = self.path("report.jsonl")
        logs = self.path("logs")
        with Sims(self.dir, 4) as sims:
            r = self.run_targets(boards, "--json", "--report", report, "--log", logs,
                                 "program", image, "--erase", "--verify", "--task", "bytes:%d:{serial}" % SERIAL_AT)
            self.assertExit(r, 0)
            for n in range(1, 5):
                expected = bytearray(b"\xff" * FLASH_SIZE)
                expected[0x2000:0x2000 + len(payload)] = payload
                expected[SERIAL_AT:SERIAL_AT + 4] = (0x1000 + n).to_bytes(4, "big")
                self.assertEqual(sims.flash(n), bytes(expected), "flash of board %d" % n)

        # JSON Lines: one object per board, then the run's.
        objs, run = self.json_objects(r)[:-1], self.json_objects(r)[-1]
        self.assertEqual((run["operation"], run["ok"], run["boards"], run["succeeded"]), ("targets", True, 4, 4))
        self.assertEqual([o["board"] for o in objs], [address(n) for n in range(1, 5)])
        for o in objs:
            self.assertEqual((o["ok"], o["result"], o["exit_code"], o["bytes"], o["if"]), (True, "ok", 0, 9216, "lo"))
            self.assertEqual([s["operation"] for s in o["steps"]], ["connect", "erase", "program", "verify"])
            self.assertTrue(os.path.getsize(o["log"]) > 0)
        self.assertEqual(sorted(os.listdir(logs)), sorted(address(n) + ".log" for n in range(1, 5)))

        with open(image, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(report) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(sorted(l["board"]["ip"] for l in lines), [address(n) for n in range(1, 5)])
        for line in lines:
            n = int(line["board"]["ip"].split(".")[3]) - 50
            self.assertEqual(line["serial"], "%08X" % (0x1000 + n))
            self.assertEqual(line["image"], {"file": image, "sha256": digest})
            self.assertEqual(line["tasks"], [{"task": "bytes:%d:%08X" % (SERIAL_AT, 0x1000 + n)}])
            self.assertEqual(line["part_id"], "385940773")  # the LPC2378's published identification
            self.assertEqual([(s["step"], s["ok"]) for s in line["steps"]],
                             [("connect", True), ("erase", True), ("program", True), ("verify", True)])
            self.assertTrue(line["ok"])

    def test_failing_board_does_not_stop_the_others(self):
        image, payload = self.image(2048)
        boards = self.boards_file(self.board_rows(3))
        # Board 2 refuses every copy to flash.
        with Sims(self.dir, 3, {2: ["--refuse", "C=9"]}) as sims:
            r = self.run_targets(boards, "program", image, "--verify")
            self.assertExit(r, 8)
            for n in (1, 3):
                self.assertEqual(sims.flash(n)[0x2000:0x2000 + len(payload)], payload)
        rows = self.table_rows(r)
        self.assertEqual(r.stdout.splitlines()[0].split()[:7],
                         ["board", "if", "serial", "result", "time", "bytes", "reason"])
        self.assertEqual(rows[address(1)][1:4], ["lo", "00001001", "ok"])
        self.assertEqual(rows[address(3)][3], "ok")
        self.assertEqual(rows[address(2)][3:5], ["failed", "(8)"])
        failed_line = next(l for l in r.stdout.splitlines() if l.startswith(address(2)))
        # The cause as a run on that board names it, then the driver's text.
        self.assertIn("program: the ", failed_line)
        self.assertIn("the driver says: Operation Failed.", failed_line)
        self.assertIn("(status -18)", failed_line)
        self.assertIn("2 of 3 boards succeeded", r.stdout)
        # Not a terminal: one line per board and step.
        self.assertIn("%s (00001001): program ok, 2048 bytes" % address(1), r.stderr)
        self.assertIn("%s (00001002): program FAILED" % address(2), r.stderr)

    def test_terminal_shows_a_line_per_board_redrawn_in_place(self):
        image, _ = self.image(16 * 1024)
        boards = self.boards_file(self.board_rows(2))
        with Sims(self.dir, 2):
            returncode, out, screen = run_on_terminal([KVFLASH, "--targets", boards, "--delay", "1", "program", image])
            self.assertEqual(returncode, 0)
        self.assertIn(b"\x1b[2A", screen)  # back up over both lines
        for n in (1, 2):
            label = ("%s (%08X)" % (address(n), 0x1000 + n)).encode()
            self.assertRegex(screen, b"\\r\x1b\\[2K" + re.escape(label) + b" +programming \\d+%")
            self.assertIn(b"\r\x1b[2K" + label + b"  ok in ", screen)
        self.assertIn(b"2 of 2 boards succeeded", out)

    def test_ctrl_c_cancels_every_board_and_reports(self):
        image, payload = self.image(64 * 1024)
        boards = self.boards_file(self.board_rows(4))
        report = self.path("report.jsonl")
        with Sims(self.dir, 4) as sims:
            proc = subprocess.Popen([KVFLASH, "--targets", boards, "--jobs", "2", "--delay", "2", "--report", report,
                                     "program", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True)
            deadline = time.time() + 30
            while not all(sims.output(n).count('"C ') >= 2 for n in (1, 2)) and time.time() < deadline:
                time.sleep(0.02)
            # As a terminal's Ctrl-C: the interrupt to the runner's whole
            # process group. The boards hear it once, from the runner, and
            # cancel at their next step rather than end at once.
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 130, err)
            self.assertNotIn("interrupted again", out + err)
            for n in (1, 2):
                written = sims.flash(n)[0x2000:0x2000 + len(payload)]
                self.assertNotEqual(written, payload)
                self.assertNotEqual(written, b"\xff" * len(payload))
            for n in (3, 4):
                self.assertNotIn('"?', sims.output(n))
        rows = {w[0]: w for w in (l.split() for l in out.splitlines()) if w and w[0].startswith("127.")}
        self.assertEqual([rows[address(n)][3] for n in range(1, 5)], ["cancelled", "cancelled", "not", "not"])
        self.assertIn("The operation was cancelled.", out)
        with open(report) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(sorted((l["board"]["ip"], l["exit_code"]) for l in lines),
                         [(address(n), 130) for n in range(1, 5)])


class TargetsFile(TargetsCase):
    """The file and the command are checked before any board starts, with the line and what is wrong."""

    GOOD = "127.0.0.51,%s,lo,LPC2378,0001" % LOOPBACK
    CASES = [
        ("ip,mac,device,serial", [GOOD], ["info"], "boards.csv:1: the header lacks the column if"),
        ("ip,mac,if,device,if", [GOOD], ["info"], "boards.csv:1: the column if is named twice"),
        ("ip,mac,if,device,serial no", [GOOD], ["info"], 'column name "serial no" is not a name'),
        (None, ["127.0.0.300,%s,lo,LPC2378,1" % LOOPBACK], ["info"], 'boards.csv:2: ip "127.0.0.300": part 4'),
        (None, [GOOD, "127.0.0.52,00:00:00:00:00,lo,LPC2378,2"], ["info"], "boards.csv:3: mac "),
        (None, ["127.0.0.52,%s,nosuchif0,LPC2378,2" % LOOPBACK], ["info"], "boards.csv:2: if \"nosuchif0\": there is no interface"),
        (None, ["127.0.0.52,%s,lo,LPC9999,2" % LOOPBACK], ["info"], 'boards.csv:2: device "LPC9999" is not a device'),
        (None, [GOOD, "", "# spare", "127.0.0.51,%s,lo,LPC2378,2" % LOOPBACK], ["info"],
         "boards.csv:5: ip 127.0.0.51 on interface lo is the board of line 2 already"),
        (None, [GOOD, "127.0.0.51,%s,1,LPC2378,2" % LOOPBACK], ["info"],  # lo by its index
         "boards.csv:3: ip 127.0.0.51 on interface 1 is the board of line 2 already"),
        (None, [GOOD, "127.0.0.52,%s,lo,LPC2378" % LOOPBACK], ["info"], "boards.csv:3: 4 values for the 5 columns"),
        (None, ["127.0.0.52,,lo,LPC2378,2"], ["info"], "boards.csv:2: no value for mac"),
        (None, ['127.0.0.52,%s,lo,LPC2378,"2' % LOOPBACK], ["info"], "a quoted value has no closing quote"),
        (None, [], ["info"], "boards.csv: no boards below the header"),
        (None, [GOOD], ["program", "--task", "bytes:0x7C000:{serail}"],
         "{serail} in the command is not a column of"),
        (None, [GOOD, "127.0.0.52,%s,lo,LPC2378,12G4" % LOOPBACK], ["program", "--task", "bytes:0x7C000:{serial}"],
         'boards.csv:3: --task bytes:0x7C000:12G4: bytes "12G4" are not pairs'),
        (None, [GOOD, "127.0.0.52,%s,lo,LPC2378," % LOOPBACK], ["program", "--task", "bytes:0x7C000:{serial}"],
         "boards.csv:3: no value for serial, which the command uses as {serial}"),
        (None, [GOOD, "127.0.0.52,%s,lo,LPC2378,2" % LOOPBACK], ["read", "0x2000", "+16", "dump.hex"],
         "boards.csv:3: the board of line 2 writes dump.hex too"),
        (None, [GOOD], ["read", "0x2000", "+16", "-"], "not a dump on stdout"),
        (None, [GOOD], ["--ip", "127.0.0.9", "info"], "--ip comes from the targets file"),
        (None, [GOOD], ["devices"], "--targets runs a device command on every board"),
        (None, [GOOD], ["--jobs", "0", "info"], '--jobs "0" is out of range'),
    ]

    def test_each_fault_is_refused_before_any_board_starts(self):
        with Sims(self.dir, 2) as sims:
            for header, rows, command, expected in self.CASES:
                with self.subTest(expected=expected):
                    boards = self.boards_file(rows, header or "ip,mac,if,device,serial")
                    r = subprocess.run([KVFLASH, "--targets", "boards.csv", *command], capture_output=True,
                                       text=True, timeout=30, cwd=self.dir)
                    self.assertExit(r, 2)
                    self.assertIn(expected, r.stderr)
            sims.stop()
            self.assertNotIn("rx ", sims.output(1) + sims.output(2))

    def test_placeholders_quotes_and_literal_braces(self):
        # A quoted value with a comma, a column of the user's own, and a
        # generator whose own braces are doubled.
        boards = self.boards_file(['%s,%s,lo,LPC2378,"A1,B2",0A0B' % (address(1), LOOPBACK)],
                                  header="ip,mac,if,device,label,code")
        with Sims(self.dir, 1) as sims:
            gen = "gen:awk 'BEGIN {{ print \":02700000{code}79\"; print \":00000001FF\" }}'"
            r = self.run_targets(boards, "--json", "program", "--task", gen)
            self.assertExit(r, 0)
            self.assertEqual(sims.flash(1)[0x7000:0x7002], b"\x0a\x0b")
        [obj, _] = self.json_objects(r)
        self.assertEqual(obj["fields"], {"ip": address(1), "mac": LOOPBACK, "if": "lo", "device": "LPC2378",
                                         "label": "A1,B2", "code": "0A0B"})


class Report(TargetsCase):
    def test_single_board_runs_append_their_lines(self):
        image, payload = self.image(1024)
        with open(self.path("serial.bin"), "wb") as f:
            f.write(b"\x12\x34")
        report = self.path("report.jsonl")
        target = ["--ip", address(1), "--mac", LOOPBACK, "--if", "lo", "--device", "LPC2378", "--delay", "0"]
        with Sims(self.dir, 1):
            r = self.run_kvflash(*target, "--report", report, "--serial", "SN-7", "program", image,
                                 "--task", "bin:0x7C000:" + self.path("serial.bin"), target=False)
            self.assertExit(r, 0)
            # The flash now differs from a changed image: verify fails, and says so in its line.
            write_hex(self.path("other.hex"), 0x2000, b"\x00" * 16)
            r = self.run_kvflash(*target, "--report", report, "verify", self.path("other.hex"), target=False)
            self.assertExit(r, 6)
            # Wrong arguments are recorded too: nothing was sent, and the line says why.
            r = self.run_kvflash(*target, "--report", report, "read", "0x2000", "zz", "x.bin", target=False)
            self.assertExit(r, 2)
        with open(report) as f:
            first, second, third = [json.loads(line) for line in f]
        def digest(path):
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        self.assertRegex(first["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(first["board"], {"ip": address(1), "mac": LOOPBACK, "if": "lo", "device": "LPC2378"})
        self.assertEqual((first["serial"], first["command"], first["part_id"]), ("SN-7", "program", "385940773"))
        self.assertEqual(first["image"], {"file": image, "sha256": digest(image)})
        self.assertEqual(first["tasks"], [{"task": "bin:0x7C000:" + self.path("serial.bin"),
                                           "sha256": digest(self.path("serial.bin"))}])
        # program erases the sectors it writes and verifies by default.
        self.assertEqual([(s["step"], s["ok"]) for s in first["steps"]],
                         [("connect", True), ("erase", True), ("program", True), ("verify", True)])
        self.assertTrue(all(s["seconds"] >= 0 for s in first["steps"]))
        self.assertEqual((first["ok"], first["exit_code"]), (True, 0))

        self.assertEqual(second["serial"], None)
        self.assertEqual(second["steps"][-1]["step"], "verify")
        self.assertEqual((second["steps"][-1]["ok"], second["steps"][-1]["status"]), (False, -17))
        self.assertEqual((second["ok"], second["exit_code"]), (False, 6))

        self.assertEqual(third["part_id"], None)
        self.assertEqual([(s["step"], s["ok"]) for s in third["steps"]], [("read", False)])
        self.assertIn('END "zz" is not a 32-bit number', third["steps"][0]["error"])

    def test_file_digests_across_block_boundaries(self):
        # SHA-256 pads to 64-byte blocks: lengths on both sides of each edge.
        lengths = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000]
        tasks = []
        for i, n in enumerate(lengths):
            path = self.path("part%d.bin" % i)
            with open(path, "wb") as f:
                f.write(bytes((i * 7 + k) & 0xFF for k in range(n)))
            tasks += ["--task", "bin:0x%X:%s" % (0x70000 + i * 0x400, path)]
        report = self.path("report.jsonl")
        target = ["--ip", address(1), "--mac", LOOPBACK, "--if", "lo", "--device", "LPC2378", "--delay", "0"]
        with Sims(self.dir, 1):
            r = self.run_kvflash(*target, "--report", report, "program", *tasks, target=False)
            self.assertExit(r, 0)
        with open(report) as f:
            [line] = [json.loads(l) for l in f]
        self.assertEqual(line["image"], None)
        for i, task in enumerate(line["tasks"]):
            with open(self.path("part%d.bin" % i), "rb") as f:
                self.assertEqual(task["sha256"], hashlib.sha256(f.read()).hexdigest(), "length %d" % lengths[i])

    def test_report_that_cannot_be_written_is_refused_before_connecting(self):
        r = self.run_kvflash("--report", self.path("no/such/dir/r.jsonl"), "info")
        self.assertExit(r, 7)
        self.assertIn("cannot append to the file", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
