#!/usr/bin/env python3
"""What a person meets around kvflash's operations, run as a process against
lpcsim server processes on loopback: the manual against the help, help as
JSON, values from KVFLASH_* variables, the hints after a link went away or
garbled its answers, the library found by its SONAME, erase progress and
counts, and the part ids of early silicon.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... kvflash_ux_test.py [TestCase ...]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvflash_test  # noqa: E402

KVFLASH = os.environ.get("KVFLASH", "kvflash")
SOURCE_DIR = kvflash_test.SOURCE_DIR
MANUAL = os.path.join(SOURCE_DIR, "man", "kvflash.1")

# A loopback address of this file's own (127.X.Y.44), as in kvflash_test.
SIM_IP = "127.%d.%d.44" % (10 + os.getpid() % 200, os.getpid() // 200 % 250)
TARGET = {"--ip": SIM_IP, "--mac": "00:00:00:00:00:00", "--if": "lo", "--device": "LPC2378", "--delay": "0"}
VARIABLES = {"--ip": "KVFLASH_IP", "--mac": "KVFLASH_MAC", "--if": "KVFLASH_IF", "--device": "KVFLASH_DEVICE",
             "--delay": "KVFLASH_DELAY"}


def Sim(workdir, *args, device="LPC2378"):
    return kvflash_test.Sim(workdir, *args, device=device, listen=SIM_IP)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kvflash_ux_")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_kvflash(self, *args, options=None, env=None, program=KVFLASH, keep_library=True, timeout=120):
        """kvflash with `options` (the target's by default) before `args`; no
        KVFLASH_* variable but the library's, unless `env` gives them."""
        options = TARGET if options is None else options
        argv = [program, *[x for item in options.items() for x in item], *args]
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("KVFLASH_") or (k == "KVFLASH_LIBRARY" and keep_library)}
        environment.update(env or {})
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=environment, cwd=self.dir)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, "stdout:\n" + result.stdout + "\nstderr:\n" + result.stderr)

    def json_objects(self, result):
        return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]


def help_options(text):
    """The option names that a CLI11 help text lists ("-o,--output FILE" gives both)."""
    names = set()
    for line in text.splitlines():
        m = re.match(r"^  (-[^ ]+)", line)
        if m:
            names.update(n for n in m.group(1).split(",") if n.startswith("-"))
    return names


class Manual(Case):
    def manual_text(self):
        with open(MANUAL) as f:
            # troff writes a dash as \- ; fonts \fB...\fR do not part a word from its dashes.
            return re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")

    def test_every_option_of_every_help_is_in_the_manual(self):
        manual = self.manual_text()
        top = self.run_kvflash("--help", options={})
        self.assertExit(top, 0)
        listed = top.stdout.split("Subcommands:\n")[1].split("\n\n")[0]
        commands = re.findall(r"^  ([a-z][a-z-]+) ", listed, re.M)
        self.assertIn("program", commands)
        helps = {"kvflash": top.stdout}
        for command in commands:
            r = self.run_kvflash("help", command, options={})
            self.assertExit(r, 0)
            helps[command] = r.stdout
        for where, text in helps.items():
            options = help_options(text)
            self.assertTrue(options, where)
            for option in sorted(options):
                with self.subTest(help=where, option=option):
                    found = re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", manual)
                    self.assertTrue(found, option + " is not in " + MANUAL)
        for command in commands:
            found = re.search(r"\n\.B[IR]? \"?" + re.escape(command) + r"\b", manual)
            self.assertTrue(found, "the command " + command + " has no entry in " + MANUAL)
        for variable in re.findall(r"KVFLASH_[A-Z]+", top.stdout):
            self.assertIn(variable, manual)

    def test_every_exit_code_and_the_many_board_run_are_in_the_exit_status(self):
        top = self.run_kvflash("--help", options={}).stdout
        codes = re.findall(r"^  (\d+) ", top.split("Exit codes:")[1], re.M)
        self.assertIn("130", codes)
        status = self.manual_text().split(".SH EXIT STATUS")[1].split(".SH")[0]
        for code in codes:
            self.assertIn("\n.B %s\n" % code, status)
        self.assertIn("With --targets: 0 when every board succeeded", status)
        self.assertIn("1 when they differ", status)

    def test_the_manual_renders_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MANUAL], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class HelpJson(Case):
    def test_help_in_every_form_is_one_json_object_holding_the_text(self):
        for args, command, plain in [
                (["--json", "--help"], "", ["--help"]),
                (["--json", "help"], "", ["help"]),
                (["--json", "help", "program"], "program", ["help", "program"]),
                (["program", "--help", "--json"], "program", ["program", "--help"])]:
            with self.subTest(args=args):
                r = self.run_kvflash(*args, options={})
                self.assertExit(r, 0)
                [obj] = self.json_objects(r)
                self.assertEqual((obj["operation"], obj["ok"], obj["command"]), ("help", True, command))
                text = self.run_kvflash(*plain, options={})
                self.assertEqual(obj["help"], text.stdout)
                self.assertIn("Usage: kvflash" + (" " + command if command else ""), obj["help"])
        r = self.run_kvflash("--json", "--version", options={})
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        self.assertTrue(obj["kvflash_version"].startswith("kvflash "), obj)
        r = self.run_kvflash("--json", "help", "nosuch", options={})
        self.assertExit(r, 2)
        [obj] = self.json_objects(r)
        self.assertIn('"nosuch" is not a kvflash command', obj["error"])


class Environment(Case):
    # A wrong value, typed or from its variable, and what the message must
    # (and must not) say. The delay is no address: no hint about hexadecimal.
    CASES = [
        ("--ip", "1.2.3", "is not an IPv4 address", "e.g. {}=192.168.0.100"),
        ("--mac", "00:1A:F1:01:02", "is not a MAC address", "e.g. {}=00:1A:F1:01:02:03"),
        ("--if", "nosuchif0", "there is no interface of this name", None),
        ("--device", "LPC9999", "is not a device of the catalogue", None),
        ("--delay", "fast", "is not a whole number of milliseconds: give 0 to 10000", "e.g. {}=100, or auto"),
        ("--delay", "-1", "is not a whole number of milliseconds: give 0 to 10000", "e.g. {}=100, or auto"),
    ]

    def test_a_wrong_variable_is_named_and_each_value_gets_the_hint_that_fits(self):
        with Sim(self.dir) as sim:
            for option, value, problem, right in self.CASES:
                variable = VARIABLES[option]
                with self.subTest(variable=variable, value=value):
                    env = {VARIABLES[k]: v for k, v in TARGET.items()}
                    env[variable] = value
                    r = self.run_kvflash("info", options={}, env=env)
                    self.assertExit(r, 2)
                    self.assertIn('the environment variable %s="%s"' % (variable, value), r.stderr)
                    self.assertIn(problem, r.stderr)
                    if right:
                        self.assertIn(right.format(variable), r.stderr)
                    self.assertNotIn(option + " ", r.stderr.split(problem)[0])
                    self.assertNotIn("hexadecimal with 0x", r.stderr)
                with self.subTest(option=option, value=value):
                    r = self.run_kvflash("info", options=dict(TARGET, **{option: value}))
                    self.assertExit(r, 2)
                    self.assertIn('kvflash: %s "%s"' % (option, value), r.stderr)
                    self.assertIn(problem, r.stderr)
                    if right:
                        self.assertIn(right.format(option).replace("=", " ", 1), r.stderr)
                    self.assertNotIn("environment", r.stderr)
                    self.assertNotIn("hexadecimal with 0x", r.stderr)
            sim.stop()
            self.assertEqual(sim.received(), [])

    def test_counts_and_times_name_their_unit_and_range(self):
        for args, expected in [(["--retries", "x", "info"], '--retries "x" is not a whole number: give 0 to 10'),
                               (["go", "0x2000", "--pause", "soon"],
                                '--pause "soon" is not a whole number of milliseconds: give 0 to 65535'),
                               (["program", kvflash_test.BLINKY, "--gen-timeout", "0"],
                                '--gen-timeout "0" is out of range: give 1 to 86400 seconds')]:
            with self.subTest(args=args):
                r = self.run_kvflash(*args)
                self.assertExit(r, 2)
                self.assertIn(expected, r.stderr)
                self.assertNotIn("hexadecimal", r.stderr)

    def test_a_wrong_library_variable_is_named_in_the_hint(self):
        r = self.run_kvflash("version", options={}, env={"KVFLASH_LIBRARY": self.path("nothing.so")})
        self.assertExit(r, 3)
        self.assertIn("KVFLASH_LIBRARY names it", r.stderr)


class LostLink(Case):
    def test_a_board_that_answered_and_then_stopped_gets_hints_for_a_lost_link(self):
        # The board goes quiet after the connect and the erase: the address,
        # the interface and the neighbour entry were right.
        # The count as read, not as typed: 0x0 and 00 are --retries 0.
        for retries, about_retries in [("0", "with --retries 0 the driver runs no exchange twice"),
                                       ("0x0", "with --retries 0 the driver runs no exchange twice"),
                                       ("00", "with --retries 0 the driver runs no exchange twice"),
                                       ("1", "repeated the exchange once (--retries 1); on a link that loses "
                                             "datagrams in bursts give more, up to --retries 10")]:
            with self.subTest(retries=retries), Sim(self.dir, "--silent-after", "30"):
                r = self.run_kvflash("--json", "--retries", retries, "--timeouts", "4,15", "program",
                                     kvflash_test.BLINKY)
                self.assertExit(r, 4)
                failure = self.json_objects(r)[-1]
                self.assertEqual((failure["operation"], failure["cause"]), ("program", "no_answer"))
                hints = " ".join(failure["hints"])
                self.assertRegex(hints, r"the board answered \d+ datagrams and then stopped")
                self.assertIn(about_retries, hints)
                for never in ["check the address", "check the interface", "neighbour table"]:
                    self.assertNotIn(never, hints)
                self.assertIn("(it had answered before)", r.stderr)


class GarbledLink(Case):
    def test_a_link_that_garbles_answers_is_named_with_what_retries_did(self):
        # Half the commands handled twice: their answers come out of place
        # until no retry is left. Which broken exchange the driver meets last
        # depends on how its waits fall against the copies, that is on the
        # machine's load, so a run may end in any of the causes that are true
        # of the link: an exchange that kept breaking, readings that
        # disagreed, or (on a busy host) an answer that came after the wait
        # the link had taught the driver. None of them names the part.
        for seed in ("1", "2"):
            with self.subTest(seed=seed), Sim(self.dir, "--seed", seed, "--duplicate-in", "0.5"):
                r = self.run_kvflash("--json", "--retries", "1", "read", "0x2000", "+0x10000", self.path("out.bin"))
                failure = self.json_objects(r)[-1]
                self.assertIn(failure.get("cause"), ("gave_up", "unconfirmed", "no_answer"), failure)
                self.assertExit(r, 4 if failure["cause"] == "no_answer" else 8)
                hints = " ".join(failure["hints"])
                if failure["cause"] == "gave_up":
                    what = 'the exchange "%s" kept breaking and no retry was left' % failure["command"]
                    self.assertIn("reordered or repeated on the way", hints)
                elif failure["cause"] == "unconfirmed":
                    what = 'the outcome could not be confirmed (the driver says "%s")' % failure["detail"]
                    self.assertIn("Read not confirmed", failure["detail"])
                    self.assertIn("reordered or repeated on the way", hints)
                else:
                    what = 'no answer from the target to "%s" (it had answered before)' % failure["command"]
                    self.assertIn("the driver repeated the exchange once (--retries 1)", hints)
                self.assertEqual(failure["error"], what)
                self.assertIn(what, r.stderr)
                self.assertIn("once (--retries 1); on a link ", hints)
                self.assertIn("give more, up to --retries 10", hints)
                self.assertNotIn("names the board's part", hints)


class Library(Case):
    def test_the_library_is_loaded_by_its_soname_without_the_development_link(self):
        # As a runtime package installs it: kvflash and the library under its
        # SONAME, no libKestrovanARMEthernet.so beside them.
        library = os.environ["KVFLASH_LIBRARY"]
        soname = re.search(r"\(SONAME\).*\[(.*)\]", subprocess.run(
            ["readelf", "-d", library], capture_output=True, text=True).stdout).group(1)
        self.assertRegex(soname, r"^libKestrovanARMEthernet\.so\.\d+$")
        folder = self.path("bin")
        os.mkdir(folder)
        shutil.copy(KVFLASH, os.path.join(folder, "kvflash"))
        shutil.copy(library, os.path.join(folder, soname))
        r = self.run_kvflash("--json", "version", options={}, program=os.path.join(folder, "kvflash"),
                             keep_library=False)
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        self.assertEqual(obj["library"], os.path.join(folder, soname))


class Progress(Case):
    def test_erase_progress_counts_sectors_without_a_rate(self):
        with Sim(self.dir):
            for options, sectors in [(["--no-erase-runs"], "2-9"), ([], "2-9"), ([], "5")]:
                with self.subTest(options=options, sectors=sectors):
                    r = self.run_kvflash(*options, "erase", "--sectors", sectors)
                    self.assertExit(r, 0)
                    lines = [line for line in r.stderr.splitlines() if line.startswith("erasing")]
                    total = 8 if sectors == "2-9" else 1
                    self.assertTrue(lines, r.stderr)
                    unit = "sector" if total == 1 else "sectors"
                    self.assertRegex(lines[-1], r": 100%%  %d of %d %s  \d+:\d\d$" % (total, total, unit))
                    for line in lines:
                        self.assertNotRegex(line, r"/s|B of|left")

    def test_counts_of_one_are_singular(self):
        with Sim(self.dir):
            r = self.run_kvflash("read", "0x2000", "0x2000", self.path("one.bin"))
            self.assertExit(r, 0)
            self.assertIn("(1 byte) into", r.stdout)
            kvflash_test.write_hex(self.path("one.hex"), 0x3000, b"\xff")
            r = self.run_kvflash("verify", self.path("one.hex"))
            self.assertExit(r, 0)
            self.assertIn("(1 byte compared", r.stdout)

    def test_a_record_past_the_top_of_the_address_space_is_counted_as_it_is(self):
        # Extended linear address 0xFFFF, 16 bytes from 0xFFF8: up to 0x1_0000_0007.
        def record(offset, kind, body):
            raw = bytes([len(body), offset >> 8, offset & 0xFF, kind]) + body
            return ":" + (raw + bytes([(-sum(raw)) & 0xFF])).hex().upper()
        with open(self.path("top.hex"), "w") as f:
            f.write("\n".join([record(0, 4, b"\xff\xff"), record(0xFFF8, 0, bytes(range(16))), ":00000001FF"]) + "\n")
        r = self.run_kvflash("--lenient", "program", "top.hex")
        self.assertExit(r, 2)
        self.assertIn("0xFFFFFFF8-0x100000007 (16 bytes, top.hex line 2)", r.stderr)


class PartIds(Case):
    # The values that the early editions of UM10211 give.
    EARLY = [("LPC2364", "0x0603FB02"), ("LPC2366", "0x0603FB23"), ("LPC2368", "0x0603FB25"),
             ("LPC2378", "0x0703FF25"), ("LPC2378", "0x1600FD25"), ("LPC2387", "0x1800F935")]

    def test_every_published_value_names_its_part(self):
        r = self.run_kvflash("--json", "devices", options={})
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        owners = {}
        for d in obj["devices"]:
            self.assertEqual(d["part_ids"][:1], [d["part_id"]] if d["part_id"] else [])
            for value in d["part_ids"]:
                self.assertNotIn(value, owners, "two parts claim " + value)
                owners[value] = d["name"]
        for device, value in self.EARLY:
            self.assertEqual(owners.get(value), device)
        # The table for a person keeps the current id in the column that
        # scripts read (awk '$2 == "LPC2378" { print $8 }').
        rows = self.run_kvflash("devices", options={}).stdout.splitlines()[1:]
        current = {d["name"]: d["part_id"] for d in obj["devices"]}
        self.assertEqual({row.split()[1]: row.split()[7] for row in rows}, current)

    def test_every_host_names_the_same_part_for_each_published_id(self):
        # One catalogue behind lpcsim, kvflash and the Python package: for
        # every published id (lpcsim's own answer for a part's current one),
        # kvflash and the package, both told --device auto, name the part
        # the id belongs to, and read the id the target answered.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        os.environ.setdefault("KESTROVAN_LIBRARY", os.environ["KVFLASH_LIBRARY"])
        import kestrovan
        r = self.run_kvflash("--json", "devices", options={})
        self.assertExit(r, 0)
        [obj] = self.json_objects(r)
        published = [(value, d["name"], i == 0) for d in obj["devices"] for i, value in enumerate(d["part_ids"])]
        self.assertEqual({d["name"] for d in obj["devices"]}, {name for _, name, _ in published})
        auto = dict(TARGET, **{"--device": "auto"})
        for value, device, current in published:
            with self.subTest(device=device, part_id=value):
                with Sim(self.dir, *([] if current else ["--part-id", value]), device=device):
                    r = self.run_kvflash("--json", "info", options=auto)
                    self.assertExit(r, 0)
                    info = self.json_objects(r)[-1]
                    self.assertEqual((info["part"], info["part_id_hex"]), (device, value))
                    with kestrovan.Board(ip=SIM_IP, mac="00:00:00:00:00:00", interface="lo", device="auto") as board:
                        answer = board.info()
                        self.assertEqual((board.device.name, answer.device), (device, device))
                        self.assertEqual(answer.part_id, int(value, 16))

    def test_a_board_of_early_silicon_is_taken_for_its_part(self):
        for device, value in self.EARLY:
            with self.subTest(device=device, part_id=value), Sim(self.dir, "--part-id", value, device=device):
                r = self.run_kvflash("info", options=dict(TARGET, **{"--device": device}))
                self.assertExit(r, 0)
                self.assertIn("(%s): an %s (an earlier die revision" % (value, device), r.stdout)
                r = self.run_kvflash("read", "0x2000", "+16", "x.bin", options=dict(TARGET, **{"--device": "auto"}))
                self.assertExit(r, 0)
                self.assertIn("the board reports an %s (%s)" % (device, value), r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
