#!/usr/bin/env python3
"""What scripts that run kvflash rely on, run against lpcsim server processes
on loopback: the KVFLASH_* environment variables, the pace that --delay auto
finds (in the summary and the JSON), --quiet, --blank-protected, and the exit
codes 7 and 8 as the driver's status gives them. Every option
that matters is given explicitly, never left to a default.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... kvflash_contract_test.py [TestCase ...]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvflash_test  # noqa: E402

KVFLASH = os.environ.get("KVFLASH", "kvflash")

# A loopback address of this run's own (127.X.Y.43, X and Y from the process
# id), so that a run in another build folder at the same time, or a target
# left running on this machine, never answers instead.
SIM_IP = "127.%d.%d.43" % (10 + os.getpid() % 200, os.getpid() // 200 % 250)
TARGET = {"--ip": SIM_IP, "--mac": "00:00:00:00:00:00", "--if": "lo", "--device": "LPC2378", "--delay": "0"}
ENVIRONMENT = {"--ip": "KVFLASH_IP", "--mac": "KVFLASH_MAC", "--if": "KVFLASH_IF", "--device": "KVFLASH_DEVICE",
               "--delay": "KVFLASH_DELAY"}
FLASH_SIZE = 0x7E000


def hex_file(path, address, payload):
    """Intel HEX text for payload at address (records of 16 bytes, one 64 KB region)."""
    def record(offset, kind, body):
        raw = bytes([len(body), offset >> 8, offset & 0xFF, kind]) + body
        return ":" + (raw + bytes([(-sum(raw)) & 0xFF])).hex().upper()
    lines = [record(0, 4, (address >> 16).to_bytes(2, "big"))]
    for i in range(0, len(payload), 16):
        lines.append(record((address + i) & 0xFFFF, 0, payload[i:i + 16]))
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def Sim(workdir, *args):
    """An lpcsim server process on this file's own address (see kvflash_test)."""
    return kvflash_test.Sim(workdir, *args, listen=SIM_IP)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kvflash_contract_")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_kvflash(self, *args, options=None, env=None, timeout=120):
        options = TARGET if options is None else options
        argv = [KVFLASH, *[x for item in options.items() for x in item], *args]
        environment = {k: v for k, v in os.environ.items() if not k.startswith("KVFLASH_") or k == "KVFLASH_LIBRARY"}
        environment.update(env or {})
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=environment)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, "stdout:\n" + result.stdout + "\nstderr:\n" + result.stderr)

    def json_objects(self, result):
        return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]


class Environment(Case):
    def test_target_options_from_the_environment_alone(self):
        env = {ENVIRONMENT[k]: v for k, v in TARGET.items()}
        with Sim(self.dir, "--part-id", "4242") as sim:
            r = self.run_kvflash("--json", "info", options={}, env=env)
            self.assertExit(r, 0)
            objects = self.json_objects(r)
            self.assertTrue(all(o["ok"] for o in objects), r.stdout)
            self.assertIn("4242", r.stdout)
            self.assertIn("J", sim.received())

    def test_each_variable_is_read(self):
        # A wrong value in a variable is refused as the option's would be,
        # before anything is sent: so each variable is what kvflash reads.
        cases = [("--ip", "10.0.0", "is not an IPv4 address"),
                 ("--mac", "00:1A:F1:01:02", "is not a MAC address"),
                 ("--if", "nosuchif0", "there is no interface of this name"),
                 ("--device", "LPC9999", "is not a device of the catalogue"),
                 ("--delay", "fast", '"fast" is not a whole number of milliseconds')]
        with Sim(self.dir) as sim:
            for option, value, expected in cases:
                with self.subTest(variable=ENVIRONMENT[option]):
                    env = {ENVIRONMENT[k]: v for k, v in TARGET.items()}
                    env[ENVIRONMENT[option]] = value
                    r = self.run_kvflash("info", options={}, env=env)
                    self.assertExit(r, 2)
                    self.assertIn(expected, r.stderr)
            sim.stop()
            self.assertEqual(sim.received(), [])

    def test_the_command_line_wins_over_the_environment(self):
        env = {ENVIRONMENT[k]: v for k, v in TARGET.items()}
        env.update({"KVFLASH_IP": "10.0.0", "KVFLASH_DEVICE": "LPC9999"})
        with Sim(self.dir) as sim:
            r = self.run_kvflash("info", options={"--ip": SIM_IP, "--device": "LPC2378"}, env=env)
            self.assertExit(r, 0)
            self.assertIn("J", sim.received())

    def test_delay_from_the_environment_paces_every_datagram(self):
        # Measured from below only: the pause after each datagram sent is at
        # least the delay asked for, whatever the machine's load.
        env = {ENVIRONMENT[k]: v for k, v in TARGET.items()}
        env["KVFLASH_DELAY"] = "200"
        with Sim(self.dir) as sim:
            start = time.monotonic()
            r = self.run_kvflash("info", options={}, env=env)
            took = time.monotonic() - start
            self.assertExit(r, 0)
            sim.stop()
            sent = len([line for line in sim.output().splitlines() if line.startswith("rx ")])
        self.assertGreaterEqual(sent, 4)
        self.assertGreaterEqual(took, sent * 0.2)

    def test_library_from_the_environment(self):
        r = self.run_kvflash("version", options={}, env={"KVFLASH_LIBRARY": self.path("nothing.so")})
        self.assertExit(r, 3)
        self.assertIn("nothing.so", r.stderr)


class Pace(Case):
    def test_the_pace_found_is_in_the_summary_and_the_json(self):
        # A target that takes a datagram every 300 us and keeps four waiting:
        # a whole block sent at once overflows it, so auto must slow down,
        # to a pause that is a fraction of a millisecond.
        payload = bytes((i * 7 + 3) & 0xFF for i in range(4096))
        image = hex_file(self.path("image.hex"), 0x4000, payload)
        options = dict(TARGET, **{"--delay": "auto"})
        with Sim(self.dir, "--rx-queue", "4", "--line-time", "300") as sim:
            text = self.run_kvflash("program", image, options=options)
            self.assertExit(text, 0)
            as_json = self.run_kvflash("--json", "program", image, options=options)
            self.assertExit(as_json, 0)
            sim.stop()
            with open(sim.flash_path, "rb") as f:
                self.assertEqual(f.read()[0x4000:0x5000], payload)
        summary = [line for line in text.stdout.splitlines() if line.startswith("programmed ")]
        self.assertEqual(len(summary), 1, text.stdout)
        self.assertRegex(summary[0], r"exchanges? recovered by the driver; pace \d+(\.\d{1,3})? ms$")
        pace = float(summary[0].rsplit("; pace ", 1)[1][:-3])
        result = self.json_objects(as_json)[-1]
        # The pace at the end of each run: a number of milliseconds below the
        # ceiling. Auto steps back down while the link keeps up, so a run may
        # end at 0 again; the runs together show that it slowed down.
        for found in (pace, result["pace_ms"]):
            self.assertIsInstance(found, (int, float))
            self.assertGreaterEqual(found, 0)
            self.assertLess(found, 50)
        self.assertGreater(max(pace, result["pace_ms"]), 0)


class Quiet(Case):
    def test_quiet_prints_nothing_but_errors(self):
        with Sim(self.dir):
            loud = self.run_kvflash("read", "0x2000", "0x2FFF", self.path("loud.bin"))
            quiet = self.run_kvflash("--quiet", "read", "0x2000", "0x2FFF", self.path("quiet.bin"))
        self.assertExit(loud, 0)
        self.assertExit(quiet, 0)
        progress = [line for line in loud.stderr.splitlines() if "%" in line]
        self.assertGreaterEqual(len(progress), 2, loud.stderr)
        self.assertIn("4096 bytes", loud.stdout)
        self.assertEqual((quiet.stdout, quiet.stderr), ("", ""))
        with open(self.path("loud.bin"), "rb") as a, open(self.path("quiet.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_quiet_failure_still_says_why(self):
        with Sim(self.dir, "--refuse", "R=13"):
            r = self.run_kvflash("--quiet", "read", "0x2000", "0x20FF", self.path("out.bin"))
        self.assertExit(r, 8)
        self.assertIn("status -18", r.stderr)


class BlankProtected(Case):
    def test_data_only_in_the_protected_range_sends_nothing_with_it(self):
        image = hex_file(self.path("boot.hex"), 0x1000, bytes(range(64)))
        with Sim(self.dir) as sim:
            # Bytes that programming never writes are refused unless meant.
            r = self.run_kvflash("program", image)
            self.assertExit(r, 2)
            self.assertIn("in the protected first 8 KB", r.stderr)
            sim.stop()
            self.assertEqual([l for l in sim.received() if l != "?"], [])
        runs = {}
        for flag in ("--allow-dropped", "--blank-protected"):
            with Sim(self.dir) as sim:
                r = self.run_kvflash("program", flag, image)
                self.assertExit(r, 0)
                sim.stop()
                runs[flag] = sim.received()
                self.assertEqual(sim.flash()[:0x2000], b"\xff" * 0x2000)
        # With the data let through the unlock that precedes the flash blocks
        # is sent (no block below 0x2000 is ever written); blanked, the image
        # is blank.
        self.assertEqual(runs["--allow-dropped"].count("O 40523"), runs["--blank-protected"].count("O 40523") + 1)
        for lines in runs.values():
            self.assertEqual([l for l in lines if l.startswith(("W ", "C "))], [])

    def test_data_above_the_protected_range_is_programmed_with_it(self):
        payload = bytes((i * 7 + 3) & 0xFF for i in range(64))
        image = hex_file(self.path("app.hex"), 0x1FE0, payload)  # 32 bytes below 0x2000, 32 above
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", "--blank-protected", image)
            self.assertExit(r, 0)
            sim.stop()
            flash = sim.flash()
        self.assertEqual(flash[0x1FE0:0x2000], b"\xff" * 32)
        self.assertEqual(flash[0x2000:0x2020], payload[32:])


class ExitCodes(Case):
    """Exit codes 7 and 8 as the driver's status gives them, after kvflash's own
    checks passed: the file or the target fails only once the driver works."""

    def check(self, result, code, status):
        self.assertExit(result, code)
        failed = [o for o in self.json_objects(result) if not o["ok"]]
        self.assertEqual([(o["status"], o["exit_code"]) for o in failed], [(status, code)], result.stdout)

    def test_seven_a_file_that_cannot_be_created_or_used(self):
        # kvflash's own checks refuse a missing output folder, a generator's
        # empty output and data in the bootloader's RAM before connecting;
        # what reaches the driver fails with its own status.
        window = hex_file(self.path("window.hex"), 0x40000180, bytes(16))
        module = self.path("jit_without_data.sh")
        with open(module, "w") as f:
            f.write('#!/bin/sh\nrm -f "$(head -n 1 "$1")"\nexit 1\n')  # success, but its data file gone
        os.chmod(module, 0o755)
        with Sim(self.dir):
            # Let through, RAM data in the bootloader's window: status -10.
            self.check(self.run_kvflash("--json", "--allow-dropped", "program", window), 7, -10)
            # A JIT module that leaves no data file: status -15.
            self.check(self.run_kvflash("--json", "program", "--jit", module, "--no-erase"), 7, -15)
            r = self.run_kvflash("--json", "read", "0x2000", "0x20FF", self.path("no/such/folder/out.hex"))
            self.assertExit(r, 2)

    def test_eight_the_target_refused(self):
        image = hex_file(self.path("app.hex"), 0x4000, bytes(range(64)))
        with Sim(self.dir, "--refuse", "C=9"):
            self.check(self.run_kvflash("--json", "program", image), 8, -18)
        with Sim(self.dir, "--refuse", "R=14"):
            # ADDR_NOT_MAPPED to a read.
            self.check(self.run_kvflash("--json", "read", "0x2000", "0x20FF", self.path("flash.bin")), 8, -18)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
