#!/usr/bin/env python3
"""kvflash with outside input, failing outputs and signals, run as processes
against lpcsim server processes on loopback: a board file's values never
reach a shell as syntax, an output that cannot be written fails the command,
and a signal cancels with its own exit code.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... security_test.py [TestCase ...]
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kvflash_test import BLINKY, FLASH_SIZE, KVFLASH, SIM_IP, TARGET, KvflashCase, Sim, blank_flash, read_hex  # noqa: E402
from targets_test import LOOPBACK, Sims, TargetsCase, address  # noqa: E402

# A generator that records its arguments (one JSON line per run, keyed by
# the board's address, its first argument) and writes one byte at 0x7000.
GENERATOR = r'''
import json, sys
with open("arguments.jsonl", "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
print(":0170000055" + "%02X" % ((-(1 + 0x70 + 0x55)) & 0xFF))
print(":00000001FF")
'''


class Injection(TargetsCase):
    """A board file's values reach a generator as data, each one argument."""

    # Each value in the CSV as written there, and as the generator must get it.
    VALUES = [
        ('"; touch M1"', "; touch M1"),
        ("$(touch M2)", "$(touch M2)"),
        ("`touch M3`", "`touch M3`"),
        ("'; touch M4; '", "'; touch M4; '"),
        ('"""; touch M5; """', '"; touch M5; "'),
        ('"| touch M6 && touch M7 & touch M8"', "| touch M6 && touch M7 & touch M8"),
        ('"\\""; touch M9; \\"""', '\\"; touch M9; \\"'),
        ('"$((1)) ${IFS} * ?"', "$((1)) ${IFS} * ?"),
        ('"A1, B2"', "A1, B2"),
    ]

    def test_no_metacharacter_of_a_value_reaches_the_shell(self):
        with open(self.path("gen.py"), "w") as f:
            f.write(GENERATOR)
        rows = ["%s,%s,lo,LPC2378,%s" % (address(n + 1), LOOPBACK, csv) for n, (csv, _) in enumerate(self.VALUES)]
        boards = self.boards_file(rows, header="ip,mac,if,device,v")
        # The placeholder outside quotes, in single and in double quotes, in
        # the middle of a word, inside $( ) and backquotes.
        gen = ("gen:python3 gen.py {ip} {v} '{v}' \"{v}\" x{v}y \"$(printf %s {v})\" "
               "\"`printf %s '{v}'`\"")
        with Sims(self.dir, len(self.VALUES)) as sims:
            r = subprocess.run([KVFLASH, "--targets", boards, "--delay", "0", "program", "--no-verify", "--task", gen],
                               capture_output=True, text=True, timeout=120, cwd=self.dir)
            self.assertExit(r, 0)
            for n in range(1, len(self.VALUES) + 1):
                self.assertEqual(sims.flash(n)[0x7000], 0x55)
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("M")], [])
        with open(self.path("arguments.jsonl")) as f:
            got = {args[0]: args[1:] for args in map(json.loads, f)}
        for n, (_, value) in enumerate(self.VALUES):
            with self.subTest(value=value):
                self.assertEqual(got[address(n + 1)], [value, value, value, "x" + value + "y", value, value])

    def test_values_that_cannot_be_passed_are_refused_before_any_board_starts(self):
        cases = [
            ("A\x1bB", ["program", "--task", "gen:python3 gen.py {v}"], "boards.csv:2: the value of v holds the "
             "control character 0x1B"),
            ("A B", ["program", "--no-erase", "--jit", "./module", "--jit-args={v} x"],
             'boards.csv:2: the value "A B" of v holds a space'),
            ("1", ["program", "--task", "gen:python3 gen.py \\{v}"], "{v} follows a backslash"),
        ]
        with Sims(self.dir, 1) as sims:
            for value, command, expected in cases:
                with self.subTest(expected=expected):
                    boards = self.boards_file(["%s,%s,lo,LPC2378,%s" % (address(1), LOOPBACK, value)],
                                              header="ip,mac,if,device,v")
                    r = subprocess.run([KVFLASH, "--targets", boards, *command], capture_output=True, text=True,
                                       timeout=30, cwd=self.dir)
                    self.assertExit(r, 2)
                    self.assertIn(expected, r.stderr)
            sims.stop()
            self.assertNotIn("rx ", sims.output(1))


class FailingOutput(KvflashCase):
    """An output that cannot be written fails the command; a file is written where it is meant to be."""

    def flash(self):
        flash = blank_flash()
        flash[0x2000:0x2010] = bytes(range(16))
        return flash

    def test_standard_output_that_cannot_be_written(self):
        with Sim(self.dir, flash=self.flash()) as sim:
            with open("/dev/full", "w") as full:
                for args, expected in [(["read", "0", "+0x7E000", "-"], ": No space left on device; the read was "
                                         "stopped at 0x00000200"), (["--json", "info"], "")]:
                    with self.subTest(args=args):
                        r = subprocess.run([KVFLASH, *TARGET, *args], stdout=full, stderr=subprocess.PIPE,
                                           text=True, timeout=60)
                        self.assertEqual(r.returncode, 7, r.stderr)
                        self.assertIn("cannot write standard output" + expected, r.stderr)
            # A pipe whose reader takes 10 bytes and goes: the read stops at
            # the next chunk instead of reading all 504 KiB.
            before = sum(1 for l in sim.received() if l.startswith("R "))
            proc = subprocess.Popen([KVFLASH, *TARGET, "read", "0", "+0x7E000", "-"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            self.assertEqual(len(proc.stdout.read(10)), 10)
            proc.stdout.close()
            err = proc.stderr.read()
            self.assertEqual(proc.wait(timeout=60), 7, err)
            self.assertIn("cannot write standard output: Broken pipe; the read was stopped at", err)
            reads = sum(1 for l in sim.received() if l.startswith("R ")) - before
            self.assertLess(reads, 50)

    def test_output_files_links_devices_and_fifos(self):
        with Sim(self.dir, flash=self.flash()):
            # Through a symbolic link: the file it names gets the data, the link stays.
            with open(self.path("real.hex"), "w") as f:
                f.write("old\n")
            os.symlink("real.hex", self.path("link.hex"))
            r = self.run_kvflash("read", "0x2000", "+16", self.path("link.hex"))
            self.assertExit(r, 0)
            self.assertTrue(os.path.islink(self.path("link.hex")))
            self.assertEqual(read_hex(self.path("real.hex")), {0x2000 + i: i for i in range(16)})

            # A link to a device is written to the device, which fails here.
            os.symlink("/dev/full", self.path("full.bin"))
            r = self.run_kvflash("read", "0x2000", "+16", self.path("full.bin"))
            self.assertExit(r, 7)
            self.assertIn("cannot write /dev/full: No space left on device", r.stderr)
            self.assertTrue(os.path.islink(self.path("full.bin")))

            # A FIFO is written as it is, to its reader.
            os.mkfifo(self.path("fifo.bin"))
            got = []

            def take():
                with open(self.path("fifo.bin"), "rb") as f:
                    got.append(f.read())
            reader = threading.Thread(target=take)
            reader.start()
            r = self.run_kvflash("read", "0x2000", "+16", self.path("fifo.bin"))
            reader.join(timeout=30)
            self.assertExit(r, 0)
            self.assertEqual(got, [bytes(range(16))])
            self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo.bin")).st_mode))

            # A file of another mode keeps it when it is replaced.
            with open(self.path("mine.bin"), "wb") as f:
                f.write(b"old")
            os.chmod(self.path("mine.bin"), 0o600)
            self.assertExit(self.run_kvflash("read", "0x2000", "+16", self.path("mine.bin")), 0)
            self.assertEqual(stat.S_IMODE(os.stat(self.path("mine.bin")).st_mode), 0o600)
            self.assertEqual([f for f in os.listdir(self.dir) if "partial" in f], [])

    def test_a_read_only_file_is_refused_for_an_ordinary_user(self):
        tool = shutil.which("setpriv")
        if os.geteuid() != 0 or tool is None:
            self.skipTest("needs root and setpriv to run kvflash as the user nobody")
        as_nobody = [tool, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        folder = self.path("nobody")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        out = os.path.join(folder, "out.hex")
        with open(out, "w") as f:
            f.write("keep\n")
        os.chmod(out, 0o444)
        with Sim(self.dir, flash=self.flash()) as sim:
            r = subprocess.run([*as_nobody, KVFLASH, *TARGET, "read", "0x2000", "+16", out], capture_output=True,
                               text=True, timeout=60, cwd=folder)
            self.assertExit(r, 7)
            self.assertIn("you may not write this file", r.stderr)
            with open(out) as f:
                self.assertEqual(f.read(), "keep\n")
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o444)
            self.assertEqual(os.listdir(folder), ["out.hex"])
            self.assertEqual(sim.received(), [])


class LogFolder(KvflashCase):
    def test_log_folder_on_one_board_holds_its_log_and_the_refusal_is_named(self):
        logs = self.path("logs")
        os.mkdir(logs)
        with Sim(self.dir, "--refuse", "C=9"):
            r = self.run_kvflash("--retries", "0", "--log", logs, "program", BLINKY)
            self.assertExit(r, 8)
            self.assertIn('the bootloader refused "C 8192 1073745920 1024" with 9', r.stderr)
            self.assertIn("debug log: " + os.path.join(logs, SIM_IP + ".log"), r.stderr)
        self.assertEqual(os.listdir(logs), [SIM_IP + ".log"])
        decoded = subprocess.run([KVFLASH, "log-decode", os.path.join(logs, SIM_IP + ".log")], capture_output=True,
                                 text=True, timeout=30)
        self.assertIn("C 8192 1073745920 1024", decoded.stdout)


class Signals(TargetsCase):
    """SIGTERM and SIGHUP cancel at the next step as Ctrl-C does, named, with 128 + the signal's number."""

    def test_each_signal_cancels_with_its_own_code(self):
        for sig, code, name in [(signal.SIGTERM, 143, "SIGTERM"), (signal.SIGHUP, 129, "SIGHUP")]:
            with self.subTest(signal=name), Sim(self.dir) as sim:
                proc = subprocess.Popen([KVFLASH, *TARGET[:-1], "1", "program", BLINKY, "--fill", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.time() + 30
                while sim.output().count('"C ') < 3 and time.time() < deadline:
                    time.sleep(0.05)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, code, err)
                self.assertIn(name + ": cancelling at the next step", err)
                self.assertIn("status -20: The operation was cancelled.", err)
                self.assertIn("cancelled with " + name + ": the operation was stopped between two steps", err)
                self.assertNotIn("Ctrl-C", err)
                # The target was left at its prompt, not in the middle of a block.
                self.assertExit(self.run_kvflash("info"), 0)

    def test_sigterm_to_the_runner_cancels_every_board(self):
        image, _ = self.image(64 * 1024)
        boards = self.boards_file(self.board_rows(3))
        with Sims(self.dir, 3) as sims:
            proc = subprocess.Popen([KVFLASH, "--targets", boards, "--jobs", "2", "--delay", "2", "program", image],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.time() + 30
            while not all(sims.output(n).count('"C ') >= 2 for n in (1, 2)) and time.time() < deadline:
                time.sleep(0.02)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 143, err)
        rows = self.table_rows(subprocess.CompletedProcess([], 0, out, err))
        self.assertEqual([rows[address(n)][3] for n in range(1, 4)], ["cancelled", "cancelled", "not"])
        self.assertIn("cancelled with SIGTERM before it started", out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
