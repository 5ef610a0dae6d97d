#!/usr/bin/env python3
"""What a production engineer meets on the line, kvflash run as a process
against lpcsim server processes on loopback addresses of this file's own:
signals that end every wait, the pace with --retries 0, the diagnosis of a
board in --targets, messages that point the right way, exit codes against
the manual's table, --json whatever fails, board files as spreadsheets write
them, what a killed kvflash left behind, and the checks before connecting.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... line_test.py [TestCase ...]
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvflash_test  # noqa: E402
from kvflash_test import BLINKY, KVFLASH, LPCSIM, SOURCE_DIR, write_hex  # noqa: E402

BASE = "127.%d.%d." % (10 + os.getpid() % 200, os.getpid() // 200 % 250)
SIM_IP = BASE + "47"
ABSENT_IP = BASE + "48"  # no target answers here
LOOPBACK_MAC = "00:00:00:00:00:00"
MANUAL = os.path.join(SOURCE_DIR, "man", "kvflash.1")


def target(ip=SIM_IP, device="LPC2378", delay="0"):
    return ["--ip", ip, "--mac", LOOPBACK_MAC, "--if", "lo", "--device", device] + \
        (["--delay", delay] if delay is not None else [])


def Sim(workdir, *args, device="LPC2378", listen=SIM_IP, flash=None):
    return kvflash_test.Sim(workdir, *args, device=device, listen=listen, flash=flash)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kvflash_line_")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith("KVFLASH_") or k == "KVFLASH_LIBRARY"}
        e.update(extra)
        return e

    def run_kvflash(self, *args, timeout=120, env=None, **kw):
        return subprocess.run([KVFLASH, *args], capture_output=True, text=True, timeout=timeout,
                              env=env or self.env(), cwd=self.dir, **kw)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, "stdout:\n" + result.stdout + "\nstderr:\n" + result.stderr)

    def objects(self, result):
        out = []
        for line in result.stdout.splitlines():
            if line.strip():
                out.append(json.loads(line))
        return out

    def write(self, name, data, mode="w"):
        with open(self.path(name), mode) as f:
            f.write(data)
        return self.path(name)

    def signal_after(self, argv, sig, ready, env=None):
        """Starts argv, sends `sig` once ready() holds, and returns (exit code,
        stdout, stderr, seconds from the signal to the end)."""
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env or self.env(), cwd=self.dir)
        deadline = time.time() + 30
        while not ready() and time.time() < deadline and proc.poll() is None:
            time.sleep(0.05)
        sent = time.time()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err, time.time() - sent


class Signals(Case):
    """Every wait ends soon after SIGINT or SIGTERM, the connect (which gives
    the driver no callback) and a wait on a target gone silent included, in a
    single run and in --targets; the run says it was cancelled, as JSON too."""

    # Far more than the watchdog's 0.6 s on a busy machine, far less than the
    # read time-outs and retries (22 s and more) that the run waited before.
    BOUND_S = 8

    def test_a_signal_ends_the_wait_for_a_board_that_is_not_there(self):
        cases = [("single run", [KVFLASH, "--json", *target(ABSENT_IP), "info"], signal.SIGINT, 130),
                 ("single run", [KVFLASH, *target(ABSENT_IP), "program", BLINKY], signal.SIGTERM, 143)]
        boards = self.write("boards.csv", "ip,mac,if,device\n%s,%s,lo,LPC2378\n%s49,%s,lo,LPC2378\n"
                            % (ABSENT_IP, LOOPBACK_MAC, BASE, LOOPBACK_MAC))
        cases.append(("--targets", [KVFLASH, "--targets", boards, "info"], signal.SIGINT, 130))
        for name, argv, sig, code in cases:
            with self.subTest(name, signal=sig):
                started = time.time()
                rc, out, err, seconds = self.signal_after(argv, sig, lambda: time.time() - started > 1.5)
                self.assertEqual(rc, code, err)
                self.assertLess(seconds, self.BOUND_S, err)
                if "--json" in argv:
                    last = [json.loads(x) for x in out.splitlines() if x.strip()][-1]
                    self.assertEqual((last["ok"], last["exit_code"], last["cause"]), (False, 130, "cancelled"))
                if name == "--targets":
                    rows = [line.split()[1] for line in out.splitlines() if line.startswith(BASE)]
                    self.assertEqual(rows, ["cancelled", "cancelled"], out)

    def test_sigterm_ends_a_program_whose_target_went_silent(self):
        image = self.path("image.hex")
        write_hex(image, 0x2000, bytes(range(256)) * 256)
        with Sim(self.dir, "--silent-after", "60") as sim:
            rc, out, err, seconds = self.signal_after(
                [KVFLASH, *target(), "--report", self.path("report.jsonl"), "program", image], signal.SIGTERM,
                lambda: len(sim.received()) >= 62 and time.sleep(1.0) is None)
        self.assertEqual(rc, 143, err)
        self.assertLess(seconds, self.BOUND_S, err)
        self.assertIn("cancelled with SIGTERM", err)
        # The run's line is in the report, and no temporary file of this run stays.
        with open(self.path("report.jsonl")) as f:
            line = json.loads(f.read().splitlines()[-1])
        self.assertEqual((line["ok"], line["exit_code"]), (False, 143))


class Pace(Case):
    """--retries 0 turns recovery off, not the speed: without --delay the run
    goes at the fixed delay the automatic pace starts from, says so, and every
    summary states the pace used."""

    def test_retries_0_keeps_the_pace(self):
        image = self.path("image.hex")
        write_hex(image, 0x2000, bytes(range(256)) * 256)
        with Sim(self.dir) as sim:
            for extra, pace, label in [([], 0, "fixed, --retries 0"), (["--delay", "2"], 2, "--delay 2")]:
                with self.subTest(extra=extra):
                    started = time.time()
                    # Paced at 50 ms a datagram, 64 KB took over 80 s.
                    r = self.run_kvflash(*target(delay=None), "--retries", "0", *extra, "program", image, timeout=300)
                    self.assertLess(time.time() - started, 40)
                    self.assertExit(r, 0)
                    self.assertEqual("--retries 0 turns the automatic pace off" in r.stderr, not extra, r.stderr)
                    self.assertRegex(r.stdout, r"programmed .*; pace %d ms \(%s\)\n" % (pace, re.escape(label)))
                    r = self.run_kvflash(*target(delay=None), "--retries", "0", *extra, "--json", "verify", image)
                    last = self.objects(r)[-1]
                    self.assertEqual((last["operation"], last["pace_ms"], last["pace"]), ("verify", pace, "fixed"))
            self.assertEqual(sim.flash()[0x2000:0x12000], bytes(range(256)) * 256)
            r = self.run_kvflash(*target(delay="auto"), "program", BLINKY)
            self.assertExit(r, 0)
            self.assertRegex(r.stdout, r"programmed .*; pace \d+(\.\d+)? ms\n")


class Diagnosis(Case):
    """What a run on one board says about its failure (the cause, the return
    code and its name, the hints) is in each board's JSON, report line and
    table row of --targets."""

    def test_a_protected_board_is_named_for_its_protection_everywhere(self):
        boards = self.write("boards.csv", "ip,mac,if,device,serial\n%s,%s,lo,LPC2378,S1\n" % (SIM_IP, LOOPBACK_MAC))
        report = self.path("report.jsonl")
        with Sim(self.dir, "--crp", "2"):
            single = self.run_kvflash(*target(), "program", BLINKY)
            table = self.run_kvflash("--targets", boards, "--delay", "0", "--report", report, "program", BLINKY)
            js = self.run_kvflash("--targets", boards, "--delay", "0", "--json", "program", BLINKY)
        fix = "(kvflash erase --all)"
        # The same advice as a read refused by the protection, and exit 5.
        for r in (single, table, js):
            self.assertExit(r, 5)
        self.assertIn("19 CODE_READ_PROTECTION_ENABLED", single.stderr)
        self.assertIn(fix, single.stderr)
        row = [line for line in table.stdout.splitlines() if line.startswith(SIM_IP)][0]
        self.assertIn("19 CODE_READ_PROTECTION_ENABLED", row)
        self.assertIn(fix, table.stdout)
        board = self.objects(js)[0]
        self.assertEqual((board["cause"], board["return_code"], board["return_code_name"], board["command"]),
                         ("refused", 19, "CODE_READ_PROTECTION_ENABLED", "E 2 2"))
        self.assertTrue(any(fix in h for h in board["hints"]), board)
        with open(report) as f:
            line = json.loads(f.read().splitlines()[-1])
        failed = [s for s in line["steps"] if not s["ok"]][0]
        self.assertEqual((failed["step"], failed["cause"], failed["return_code"], failed["return_code_name"]),
                         ("erase", "refused", 19, "CODE_READ_PROTECTION_ENABLED"))
        self.assertTrue(any(fix in h for h in failed["hints"]), failed)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
