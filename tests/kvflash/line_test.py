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
# Addresses of this process's own: one that no interface reaches, and the
# network of a veth pair (tests in other processes run beside these).
NO_ROUTE = "10.1.%d.%d" % (os.getpid() % 250, os.getpid() // 250 % 250 + 1)
VNET = "10.%d.%d." % (20 + os.getpid() % 200, os.getpid() // 200 % 250)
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
                    rows = [line.split()[1:3] for line in out.splitlines() if line.startswith(BASE)]
                    self.assertEqual([("cancelled" in row) for row in rows], [True, True], out)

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
        self.assertEqual((line["ok"], line["exit_code"], line["cause"]), (False, 143, "cancelled"))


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
        self.assertEqual((line["ok"], line["exit_code"], line["cause"]), (False, 5, "refused"))
        failed = [s for s in line["steps"] if not s["ok"]][0]
        self.assertEqual((failed["step"], failed["cause"], failed["return_code"], failed["return_code_name"]),
                         ("erase", "refused", 19, "CODE_READ_PROTECTION_ENABLED"))
        self.assertTrue(any(fix in h for h in failed["hints"]), failed)


def veth(test):
    """A veth pair with VNET.1/24 on its first end, in this test's own
    network namespace, or the test is skipped where it cannot be made."""
    names = ("kvl%d" % (os.getpid() % 1000), "kvm%d" % (os.getpid() % 1000))
    steps = [["ip", "link", "add", names[0], "type", "veth", "peer", "name", names[1]],
             ["ip", "addr", "add", VNET + "1/24", "dev", names[0]],
             ["ip", "link", "set", names[0], "up"], ["ip", "link", "set", names[1], "up"]]
    for step in steps:
        if subprocess.run(step, capture_output=True).returncode != 0:
            test.skipTest("no veth pair here (needs CAP_NET_ADMIN in a network namespace): " + " ".join(step))
    test.addCleanup(subprocess.run, ["ip", "link", "del", names[0]], capture_output=True)
    return names[0]


def neighbours(dev):
    return subprocess.run(["ip", "-4", "neigh", "show", "dev", dev], capture_output=True, text=True).stdout


class Messages(Case):
    """Failures named for what they are: a refused unlock, no route to the
    board, a wrong MAC."""

    def test_a_refused_unlock_says_what_it_means(self):
        # An unlock cannot answer 1 but as the driver's documented exchange
        # takes it (--retries 0); with recovery it is a stray answer.
        for code, name, extra, meaning in [("1", "INVALID_COMMAND", ["--retries", "0"], "the flash commands stay closed"),
                                           ("16", "INVALID_CODE", [], "knows the unlock command but not its code")]:
            with self.subTest(code=code), Sim(self.dir, "--refuse", "O=" + code):
                r = self.run_kvflash(*target(), *extra, "program", BLINKY)
                self.assertExit(r, 8)
                self.assertIn('refused the unlock "O 40523" with %s %s' % (code, name), r.stderr)
                self.assertIn(meaning, r.stderr)

    def test_no_route_is_the_cause(self):
        r = self.run_kvflash("--json", "--ip", NO_ROUTE, "--mac", LOOPBACK_MAC, "--if", "lo", "--device", "LPC2378",
                             "info")
        self.assertExit(r, 4)
        self.assertTrue(r.stderr.startswith("kvflash: no route to %s from any interface" % NO_ROUTE), r.stderr)
        last = self.objects(r)[-1]
        self.assertEqual((last["cause"], last["exit_code"]), ("no_answer", 4))

    def test_a_wrong_mac_is_what_is_likely_when_nothing_answers(self):
        dev = veth(self)
        # The host had learnt the board at another MAC.
        subprocess.run(["ip", "neigh", "add", VNET + "2", "lladdr", "02:11:22:33:44:55", "dev", dev, "nud", "reachable"],
                       check=True)
        r = self.run_kvflash("--ip", VNET + "2", "--mac", "00:1A:F1:01:02:03", "--if", dev, "--device", "LPC2378",
                             "--retries", "0", "--timeouts", "4,15", "info")
        self.assertExit(r, 4)
        hints = [line for line in r.stderr.splitlines() if line.startswith("  - ")]
        self.assertIn("knew %s2 at 02:11:22:33:44:55" % VNET, hints[0])
        self.assertIn("a wrong --mac gets no answer at all", hints[0])
        r = self.run_kvflash("--ip", VNET + "3", "--mac", "00:1A:F1:01:02:03", "--if", dev, "--device", "LPC2378",
                             "--retries", "0", "--timeouts", "4,15", "info")
        self.assertExit(r, 4)
        hints = [line for line in r.stderr.splitlines() if line.startswith("  - ")]
        self.assertIn("a wrong --mac gets no answer at all", hints[0])


class ExitCodes(Case):
    """Every row of the exit code table (--help, the manual) shown by a case."""

    def test_the_table_row_by_row(self):
        top = self.run_kvflash("--help").stdout
        table = top.split("Exit codes:")[1]
        codes = [int(c) for c in re.findall(r"^  (\d+) ", table, re.M)]
        with open(MANUAL) as f:
            status = f.read().split(".SH EXIT STATUS")[1].split(".SH")[0]
        self.assertEqual(sorted(codes), sorted(int(c) for c in re.findall(r"^\.B (\d+)$", status, re.M)))
        image = self.path("image.hex")
        write_hex(image, 0x3000, b"\x11\x22\x33\x44")
        other = self.path("other.hex")
        write_hex(other, 0x3000, b"\x55\x66\x77\x88")
        cases = {
            0: [["info"]],
            # The command line, and an input file missing or unreadable.
            2: [["program"], ["program", self.path("missing.hex")], ["program", self.dir],
                ["blank-check", "0", "1"], ["erase", "--sectors", "28"]],
            3: [["--library", self.path("none.so"), "info"]],
            4: [["--ip", NO_ROUTE, "info"]],
            5: [["--crp", "read", "0x2000", "+16", self.path("out.bin")]],
            6: [["verify", other]],
            7: [["--report", "/proc/version", "info"], ["read", "0x2000", "+16", self.path("full.bin")]],
            8: [["--device", "LPC2368", "info"]],
            9: [["program", "--task", "gen:exit 3"]],
            10: [["blank-check", "3"]],
        }
        signals = {130: signal.SIGINT, 143: signal.SIGTERM, 129: signal.SIGHUP}
        self.assertEqual(sorted(codes), sorted(list(cases) + list(signals)))
        os.mkdir(self.path("crp"))
        os.symlink("/dev/full", self.path("full.bin"))
        with Sim(self.dir, flash=bytes(0x3000) + b"\xff" * (0x7E000 - 0x3000)):
            self.assertExit(self.run_kvflash(*target(), "program", image), 0)
            for code, runs in sorted(cases.items()):
                for argv in runs:
                    with self.subTest(code=code, argv=argv):
                        opts = target()
                        if argv[0] == "--ip":
                            opts[1], argv = argv[1], argv[2:]
                        if argv[0] == "--device":
                            opts[opts.index("--device") + 1], argv = argv[1], argv[2:]
                        if argv[0] == "--crp":
                            with Sim(self.path("crp"), "--crp", "1", listen=BASE + "46"):
                                r = self.run_kvflash(*target(BASE + "46"), *argv[1:])
                        else:
                            r = self.run_kvflash(*opts, *argv)
                        self.assertExit(r, code)
        for code, sig in signals.items():
            with self.subTest(code=code):
                started = time.time()
                rc, _, err, _ = self.signal_after([KVFLASH, *target(ABSENT_IP), "info"], sig,
                                                  lambda: time.time() - started > 1)
                self.assertEqual(rc, code, err)

    def test_what_nothing_checked_and_another_part_answer(self):
        with Sim(self.dir, "--part-id", kvflash_test.part_id("LPC2368")) as sim:
            r = self.run_kvflash(*target(), "info")
            self.assertExit(r, 8)
            self.assertIn("an LPC2368, not the LPC2378 that --device names", r.stdout)
            self.assertIn("give --device LPC2368", r.stderr)
            self.assertExit(self.run_kvflash(*target(), "--force", "info"), 0)
            before = len(sim.received())
            r = self.run_kvflash(*target(), "blank-check", "0", "1")
            self.assertExit(r, 2)
            self.assertIn("nothing to check: sectors 0 and 1", r.stderr)
            self.assertEqual(len(sim.received()), before)
            # A verify that would compare nothing is refused, not "no difference".
            for name, text, extra in (("end-only.hex", ":00000001FF\n", []),
                                      ("protected.hex", ":04010000DEADBEEFC3\n:00000001FF\n", ["--allow-dropped"])):
                with self.subTest(verify=name):
                    with open(self.path(name), "w") as f:
                        f.write(text)
                    r = self.run_kvflash(*target(), "--force", *extra, "verify", self.path(name))
                    self.assertExit(r, 2)
                    self.assertIn("nothing to verify", r.stderr)
                    self.assertNotIn("no difference", r.stdout)


class Json(Case):
    """--json: a JSON object for every failure, with its cause; the expected
    and found bytes of a verify difference; one object per board and one for
    the run with --targets."""

    def test_every_failure_is_an_object_with_its_cause(self):
        image = self.path("image.hex")
        write_hex(image, 0x3000, b"\x11\x22\x33\x44")
        cases = [(["--report", "/proc/version", "info"], 7, "file"),
                 (["program", self.path("missing.hex")], 2, "usage"),
                 (["erase", "--sectors", "28"], 2, "usage"), (["--jobs", "2", "info"], 2, "usage")]
        for argv, code, cause in cases:
            with self.subTest(argv=argv):
                r = self.run_kvflash(*target(), "--json", *argv)
                self.assertExit(r, code)
                [obj] = self.objects(r)
                self.assertEqual((obj["ok"], obj["exit_code"], obj["cause"]), (False, code, cause))
        with Sim(self.dir):
            self.assertExit(self.run_kvflash(*target(), "program", image), 0)
            write_hex(image, 0x3000, b"\x11\x22\x99\x44")
            r = self.run_kvflash(*target(), "--json", "verify", image)
            self.assertExit(r, 6)
            last = self.objects(r)[-1]
            self.assertEqual((last["cause"], last["address"]), ("differs", "0x00003002"))
            self.assertTrue(last["expected"].startswith("9944"), last)
            self.assertTrue(last["found"].startswith("3344"), last)
            self.assertIn("the file has 99 44", r.stderr)

    def test_targets_prints_one_object_per_board_and_one_for_the_run(self):
        boards = self.write("boards.csv", "ip,mac,if,device\n%s,%s,lo,LPC2378\n%s,%s,lo,LPC2378\n"
                            % (SIM_IP, LOOPBACK_MAC, BASE + "45", LOOPBACK_MAC))
        with Sim(self.dir, "--crp", "2"), Sim(self.dir, listen=BASE + "45"):
            r = self.run_kvflash("--targets", boards, "--delay", "0", "--json", "program", BLINKY)
        self.assertExit(r, 5)
        objs = self.objects(r)
        self.assertEqual([o.get("board") for o in objs], [SIM_IP, BASE + "45", None])
        self.assertEqual(objs[0]["cause"], "refused")
        run = objs[-1]
        self.assertEqual((run["operation"], run["ok"], run["exit_code"], run["boards"], run["succeeded"],
                          run["failed"]), ("targets", False, 5, 2, 1, 1))
        with open(MANUAL) as f:
            self.assertIn("JSON Lines", f.read())


class BoardFiles(Case):
    """Board files as spreadsheets and editors write them: read where the
    meaning is plain, refused by name where it is not."""

    def test_forms_that_are_read(self):
        row = "%s,%s,lo,LPC2378" % (SIM_IP, LOOPBACK_MAC)
        forms = {
            "utf16": ("\ufeffip,mac,if,device\r\n" + row + "\r\n").encode("utf-16-le"),
            "utf16be": ("\ufeffip,mac,if,device\n" + row + "\n").encode("utf-16-be"),
            "capitals and spaces": ("IP, MAC, If , Device\n" + row + "\n").encode(),
            "trailing comma": ("ip,mac,if,device,\n" + row + ",\n").encode(),
            "semicolons": ("ip;mac;if;device\n" + row.replace(",", ";") + "\n").encode(),
        }
        with Sim(self.dir):
            for name, data in forms.items():
                with self.subTest(name):
                    path = self.write(name.replace(" ", "_") + ".csv", data, "wb")
                    r = self.run_kvflash("--targets", path, "--delay", "0", "--json", "info")
                    self.assertExit(r, 0)
                    self.assertEqual(self.objects(r)[0]["board"], SIM_IP)

    def test_forms_that_are_refused_by_name(self):
        head = "ip,mac,if,device,serial\n"
        cases = [
            ("latin1", (head + "%s,%s,lo,LPC2378,caf\xe9\n" % (SIM_IP, LOOPBACK_MAC)).encode("latin-1"),
             ":2: the byte 0xE9 is not UTF-8", "Latin-1"),
            ("quoted newline", (head + '%s,%s,lo,LPC2378,"A\nB"\n' % (SIM_IP, LOOPBACK_MAC)).encode(),
             ":2: the value of serial holds a line break", "on one line"),
            ("serial twice", (head + "%s,%s,lo,LPC2378,S1\n%s,%s,lo,LPC2378,S1\n"
                              % (SIM_IP, LOOPBACK_MAC, BASE + "45", LOOPBACK_MAC)).encode(),
             ":3: serial S1 is the board of line 2 already", "on lo"),
        ]
        for name, data, where, what in cases:
            with self.subTest(name):
                path = self.write(name.replace(" ", "_") + ".csv", data, "wb")
                r = self.run_kvflash("--targets", path, "info")
                self.assertExit(r, 2)
                self.assertIn(where, r.stderr)
                self.assertIn(what, r.stderr)

    def test_a_mac_twice_on_one_interface_is_refused(self):
        dev = veth(self)
        path = self.write("boards.csv", "ip,mac,if,device\n%s2,00:1A:F1:01:02:03,%s,LPC2378\n"
                          "%s3,00:1a:f1:01:02:03,%s,LPC2378\n" % (VNET, dev, VNET, dev))
        r = self.run_kvflash("--targets", path, "info")
        self.assertExit(r, 2)
        self.assertIn(":3: mac 00:1a:f1:01:02:03 on %s is the board of line 2 already" % dev, r.stderr)


class Leftovers(Case):
    """What a killed kvflash left is cleaned at the next start, and the smaller
    points a person meets."""

    def test_a_killed_run_leaves_nothing_after_the_next_start(self):
        env = self.env(TMPDIR=self.dir)
        proc = subprocess.Popen([KVFLASH, *target(ABSENT_IP), "info"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(1.0)
        proc.kill()
        proc.wait()
        left = [f for f in os.listdir(self.dir) if f.startswith("kvflash-log-%d-" % proc.pid)]
        self.assertEqual(len(left), 1, os.listdir(self.dir))
        with Sim(self.dir):
            r = self.run_kvflash(*target(), "info", env=env)
        self.assertExit(r, 0)
        self.assertIn("removed what an earlier kvflash left behind: 1 temporary debug log", r.stderr)
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("kvflash-")], [])

    def test_a_killed_run_leaves_no_neighbour_entry_it_made(self):
        dev = veth(self)
        env = self.env(TMPDIR=self.dir)
        # The user's own permanent entry of another board stays.
        subprocess.run(["ip", "neigh", "replace", VNET + "5", "lladdr", "02:00:00:00:00:05", "dev", dev, "nud",
                        "permanent"], check=True)
        # Each start cleans what the run before it left.
        for ip in (VNET + "4", VNET + "5"):
            mac = "02:00:00:00:00:0%s" % ip[-1]
            proc = subprocess.Popen([KVFLASH, "--ip", ip, "--mac", mac, "--if", dev, "--device", "LPC2378", "info"],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.time() + 20
            while ip + " lladdr" not in neighbours(dev) and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            proc.kill()
            proc.wait()
            self.assertIn(ip + " lladdr " + mac + " PERMANENT", neighbours(dev))
        self.assertNotIn(VNET + "4 ", neighbours(dev))
        with Sim(self.dir):
            r = self.run_kvflash(*target(), "info", env=env)
        self.assertExit(r, 0)
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("kvflash-")], [])
        self.assertIn(VNET + "5 lladdr 02:00:00:00:00:05 PERMANENT", neighbours(dev))

    def test_the_smaller_points(self):
        for word in ("flash", "write_flash"):
            with self.subTest(word):
                r = self.run_kvflash(word, BLINKY)
                self.assertExit(r, 2)
                self.assertIn('did you mean "program"?', r.stderr)
        r = self.run_kvflash("-v")
        self.assertExit(r, 0)
        self.assertTrue(r.stdout.startswith("kvflash "), r.stdout)
        with Sim(self.dir):
            r = self.run_kvflash(*target(device="LPC2378FBD144"), "info")
            self.assertExit(r, 0)
            log = self.path("big.log")
            for _ in range(30):
                self.assertExit(self.run_kvflash(*target(), "--log", log, "info"), 0)
        boards = self.write("boards.csv", "ip,mac,if,device\n%s,%s,lo,LPC2378\n" % (SIM_IP, LOOPBACK_MAC))
        r = self.run_kvflash("--targets", boards, "--log", self.path("one.log"), "info")
        self.assertExit(r, 2)
        self.assertIn("--log names a folder", r.stderr)
        self.assertFalse(os.path.exists(self.path("one.log")))
        r = subprocess.run(["bash", "-o", "pipefail", "-c", '"$0" log-decode "$1" | head -1', KVFLASH, log],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_a_board_cancelled_halfway_shows_the_bytes_it_did(self):
        image = self.path("image.hex")
        write_hex(image, 0x2000, bytes(range(256)) * 256)
        boards = self.write("boards.csv", "ip,mac,if,device\n%s,%s,lo,LPC2378\n" % (SIM_IP, LOOPBACK_MAC))
        with Sim(self.dir) as sim:
            rc, out, err, _ = self.signal_after(
                [KVFLASH, "--targets", boards, "--delay", "2", "--json", "program", image, "--no-erase"],
                signal.SIGINT, lambda: sum(1 for x in sim.received() if x.startswith("C ")) >= 4)
        self.assertEqual(rc, 130, err)
        board = json.loads(out.splitlines()[0])
        self.assertEqual(board["result"], "cancelled")
        self.assertGreaterEqual(board["bytes"], 4 * 1024)
        self.assertLess(board["bytes"], 64 * 1024)


class Checks(Case):
    """What kvflash checks before and after the board: an output that does not
    fit on the disk, a quote inside a generator's value, the sector bound."""

    def test_a_read_over_a_full_disk_leaves_the_users_file(self):
        out = self.write("out.bin", "the user's file\n")

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        with Sim(self.dir):
            for name in ("out.bin", "out.hex"):
                with self.subTest(name):
                    self.write(name, "the user's file\n")
                    r = subprocess.run([KVFLASH, *target(), "read", "0x2000", "+65536", self.path(name)],
                                       capture_output=True, text=True, timeout=120, env=self.env(), preexec_fn=limited)
                    self.assertExit(r, 7)
                    self.assertIn("File too large", r.stderr)
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), "the user's file\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["flash.bin", "lpcsim.out", "out.bin", "out.hex"], out)

    def test_a_quote_inside_a_generator_value(self):
        boards = self.write("boards.csv", 'ip,mac,if,device,v\n%s,%s,lo,LPC2378,"A1, B2"\n' % (SIM_IP, LOOPBACK_MAC))
        seen = self.path("seen.txt")
        # An apostrophe inside double quotes opens nothing: the value reaches
        # the generator as one argument.
        gen = "gen:printf '%%s|' \"it's {v}\" > %s; cat %s" % (seen, BLINKY)
        with Sim(self.dir):
            r = self.run_kvflash("--targets", boards, "--delay", "0", "program", "--task", gen)
        self.assertExit(r, 0)
        with open(seen) as f:
            self.assertEqual(f.read(), "it's A1, B2|")

    def test_a_sector_past_the_part_is_refused_before_connecting(self):
        with Sim(self.dir) as sim:
            for argv in (["erase", "--sectors", "28"], ["erase", "--sectors", "20-28"], ["blank-check", "28"]):
                with self.subTest(argv=argv):
                    r = self.run_kvflash(*target(), *argv)
                    self.assertExit(r, 2)
                    self.assertIn("sector 28 does not exist on the LPC2378", r.stderr)
            self.assertEqual(sim.received(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
