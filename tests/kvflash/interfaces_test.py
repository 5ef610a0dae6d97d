#!/usr/bin/env python3
"""Two network cards, a board behind each at the same factory address: the
interface that --if names is the one the driver talks through.

A station of two veth pairs: cards hA and hB in a network namespace of this
test's own, each leading into a namespace that runs lpcsim at 10.9.0.2 (an
LPC2378 behind hA, an LPC2368 behind hB). Needs root, unshare and ip; skipped
with the reason where the machine does not allow network namespaces.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... interfaces_test.py [TestCase ...]
    KVFLASH=... LPCSIM=... interfaces_test.py --scenario   (the commands and their output)
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from kvflash_test import KVFLASH, LPCSIM, write_hex  # noqa: E402

BOARD_IP = "10.9.0.2"
# card: (host address, board's MAC, lpcsim --device)
CARDS = {
    "hA": ("10.9.0.1", "02:00:00:00:00:0a", "LPC2378"),
    "hB": ("10.9.0.3", "02:00:00:00:00:0b", "LPC2368"),
}
FLASH_SIZE = 0x80000  # both parts: 512 KB
INSIDE = "KV_INTERFACES_TEST_INSIDE"


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=60, **kw)


def why_no_namespaces():
    """None where this test can build its station, else the reason."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and veth pairs"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    probe = run("unshare", "-n", "sh", "-c", "ip link add kvp0 type veth peer name kvp1")
    if probe.returncode != 0:
        return "cannot make a network namespace with a veth pair here: " + (probe.stderr.strip() or "refused")
    return None


class Station:
    """The cards of this namespace and the board namespaces behind them."""

    def __init__(self, workdir):
        self.dir = workdir
        self.holders = {}
        self.sims = {}

    def ip(self, *argv, pid=None):
        prefix = ["nsenter", "-t", str(pid), "-n"] if pid else []
        r = run(*prefix, "ip", *argv)
        if r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(argv), r.stderr))

    def flash_path(self, card):
        return os.path.join(self.dir, "flash-%s.bin" % card)

    def __enter__(self):
        self.ip("link", "set", "lo", "up")
        for card, (host_ip, mac, device) in CARDS.items():
            holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
            self.holders[card] = holder
            ours = os.readlink("/proc/self/ns/net")
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    if os.readlink("/proc/%d/ns/net" % holder.pid) != ours:
                        break
                except OSError:
                    pass
                time.sleep(0.01)
            board = "b" + card[1:]
            self.ip("link", "add", card, "type", "veth", "peer", "name", board)
            self.ip("link", "set", board, "netns", str(holder.pid))
            self.ip("link", "set", "lo", "up", pid=holder.pid)
            self.ip("link", "set", board, "address", mac, pid=holder.pid)
            self.ip("addr", "add", BOARD_IP + "/24", "dev", board, pid=holder.pid)
            self.ip("link", "set", board, "up", pid=holder.pid)
            self.ip("addr", "add", host_ip + "/24", "dev", card)
            self.ip("link", "set", card, "up")
            out = open(os.path.join(self.dir, "lpcsim-%s.out" % card), "w")
            sim = subprocess.Popen(["nsenter", "-t", str(holder.pid), "-n", LPCSIM, "--listen", BOARD_IP,
                                    "--device", device, "--flash", self.flash_path(card)],
                                   stdout=out, stderr=subprocess.STDOUT)
            self.sims[card] = (sim, out)
        # A card with no IPv4 address, leading nowhere.
        self.ip("link", "add", "hC", "type", "veth", "peer", "name", "bC")
        self.ip("link", "set", "hC", "up")
        time.sleep(0.3)
        for card, (sim, _) in self.sims.items():
            if sim.poll() is not None:
                raise RuntimeError("lpcsim behind %s did not start" % card)
        return self

    def __exit__(self, *exc):
        for sim, out in self.sims.values():
            sim.terminate()
            sim.wait(timeout=10)
            out.close()
        for holder in self.holders.values():
            holder.kill()
            holder.wait(timeout=10)


def kvflash(*argv):
    return run(KVFLASH, *argv)


class TwoCards(unittest.TestCase):
    """Each card reaches its own board; --targets programs both at once."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kv_interfaces_")
        cls.station = Station(cls.dir).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.station.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def info(self, card, mac=None, *extra):
        return kvflash("--ip", BOARD_IP, "--mac", mac or CARDS[card][1], "--if", card, "--device", "auto",
                       *extra, "info")

    def test_each_card_reaches_the_board_behind_it(self):
        # hB first: the routing table's route to 10.9.0.0/24 is hA's.
        for card in ("hB", "hA"):
            with self.subTest(card=card):
                r = self.info(card)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(CARDS[card][2], r.stdout)
                self.assertIn("on interface %s" % card, r.stderr)
                other = CARDS["hA" if card == "hB" else "hB"][2]
                self.assertNotIn(other, r.stdout)

    def test_targets_programs_both_boards_at_one_address(self):
        payloads = {}
        rows = ["ip,mac,if,device,image"]
        for n, (card, (_, mac, device)) in enumerate(sorted(CARDS.items())):
            rng = random.Random(n + 1)
            payloads[card] = bytes(rng.randrange(256) for _ in range(6000))
            image = os.path.join(self.dir, "image-%s.hex" % card)
            write_hex(image, 0x2000, payloads[card])
            rows.append("%s,%s,%s,%s,%s" % (BOARD_IP, mac, card, device, image))
        boards = os.path.join(self.dir, "boards.csv")
        with open(boards, "w") as f:
            f.write("\n".join(rows) + "\n")
        report = os.path.join(self.dir, "report.jsonl")
        r = kvflash("--targets", boards, "--report", report, "program", "{image}", "--erase", "--verify")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for card, payload in payloads.items():
            with open(self.station.flash_path(card), "rb") as f:
                flash = f.read()
            expected = bytearray(b"\xff" * len(flash))
            expected[0x2000:0x2000 + len(payload)] = payload
            self.assertEqual(flash, bytes(expected), "flash behind " + card)
        # The table and the report name each board's card.
        lines = [l.split() for l in r.stdout.splitlines()]
        self.assertEqual(lines[0][:3], ["board", "if", "result"])
        self.assertEqual(sorted(l[1] for l in lines if l and l[0] == BOARD_IP), ["hA", "hB"])
        with open(report) as f:
            boards_reported = sorted((json.loads(l)["board"]["if"], json.loads(l)["part_id"]) for l in f)
        self.assertEqual([b[0] for b in boards_reported], ["hA", "hB"])
        self.assertNotEqual(boards_reported[0][1], boards_reported[1][1])

    def test_one_address_twice_on_one_card_is_refused(self):
        boards = os.path.join(self.dir, "twice.csv")
        with open(boards, "w") as f:
            f.write("ip,mac,if,device\n%s,%s,hA,LPC2378\n%s,%s,hA,LPC2378\n"
                    % (BOARD_IP, CARDS["hA"][1], BOARD_IP, CARDS["hA"][1]))
        r = kvflash("--targets", boards, "info")
        self.assertEqual(r.returncode, 2)
        self.assertIn("twice.csv:3: ip 10.9.0.2 on interface hA is the board of line 2 already", r.stderr)

    def test_an_interface_that_cannot_reach_the_board_fails_at_connect(self):
        log = os.path.join(self.dir, "hC.log")
        cases = [
            # The loopback is a valid interface, but the board is not behind it.
            ("lo", [], "Unable to communicate. (handshake failed)", None),
            ("hC", ["--log", log], "Unable to communicate. (failed to initalize UDP layer)\n"
             "  - the driver could not open its socket on --if hC",
             "has no IPv4 address: no target can be reached through it"),
        ]
        for card, extra, text, logged in cases:
            with self.subTest(card=card):
                r = self.info(card, CARDS["hA"][1], "--retries", "0", *extra)
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertIn(text, r.stderr)
                if logged:
                    decoded = kvflash("log-decode", log)
                    self.assertRegex(decoded.stdout, r"Interface \d+ \(hC\) " + logged.replace("(", r"\(").replace(")", r"\)"))
        # No such interface: refused before connecting, naming the host's
        # interfaces with their addresses.
        r = self.info("hZ", CARDS["hA"][1])
        self.assertEqual(r.returncode, 2)
        self.assertIn('--if "hZ": there is no interface of this name', r.stderr)
        for card, (host_ip, _, _) in CARDS.items():
            self.assertRegex(r.stderr, r"%s=\d+ \(%s\)" % (card, host_ip))
        self.assertRegex(r.stderr, r"hC=\d+ \(no IPv4 address\)")


def show_scenario():
    """--scenario: builds the station and prints the issue's commands with their output."""
    work = tempfile.mkdtemp(prefix="kv_interfaces_")
    try:
        with Station(work) as station:
            rows = ["ip,mac,if,device,image"]
            for n, (card, (_, mac, device)) in enumerate(sorted(CARDS.items())):
                rng = random.Random(n + 1)
                write_hex(os.path.join(work, "image-%s.hex" % card), 0x2000, bytes(rng.randrange(256) for _ in range(6000)))
                rows.append("%s,%s,%s,%s,image-%s.hex" % (BOARD_IP, mac, card, device, card))
            with open(os.path.join(work, "boards.csv"), "w") as f:
                f.write("\n".join(rows) + "\n")
            print("$ cat boards.csv\n" + "\n".join(rows))
            commands = [
                ["--ip", BOARD_IP, "--mac", CARDS["hB"][1], "--if", "hB", "--device", "auto", "info"],
                ["--ip", BOARD_IP, "--mac", CARDS["hA"][1], "--if", "hA", "--device", "auto", "info"],
                ["--targets", "boards.csv", "program", "{image}", "--erase", "--verify"],
                ["--ip", BOARD_IP, "--mac", CARDS["hA"][1], "--if", "lo", "--device", "auto", "--retries", "0", "info"],
                ["--ip", BOARD_IP, "--mac", CARDS["hA"][1], "--if", "hC", "--device", "auto", "info"],
            ]
            # The commands run in the station's folder: paths given relative
            # to where the scenario was started are made whole.
            env = dict(os.environ)
            if os.sep in env.get("KVFLASH_LIBRARY", ""):
                env["KVFLASH_LIBRARY"] = os.path.abspath(env["KVFLASH_LIBRARY"])
            for argv in commands:
                r = run(os.path.abspath(KVFLASH) if os.sep in KVFLASH else KVFLASH, *argv, cwd=work, env=env)
                print("$ kvflash " + " ".join(argv))
                print((r.stdout + r.stderr).rstrip() + "\n(exit %d)" % r.returncode)
            for card in sorted(CARDS):
                with open(station.flash_path(card), "rb") as f:
                    flash = f.read()
                image = os.path.join(work, "image-%s.hex" % card)
                rng = random.Random(sorted(CARDS).index(card) + 1)
                payload = bytes(rng.randrange(256) for _ in range(6000))
                exact = flash[0x2000:0x2000 + len(payload)] == payload and flash[:0x2000] == b"\xff" * 0x2000 \
                    and flash[0x2000 + len(payload):] == b"\xff" * (len(flash) - 0x2000 - len(payload))
                print("flash behind %s: %s" % (card, "exactly %s" % os.path.basename(image) if exact else "DIFFERS"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        reason = why_no_namespaces()
        if reason is not None:
            print("skipped: " + reason)
            sys.exit(77)  # CTest's SKIP_RETURN_CODE for this test
        # The cards live in a network namespace of this run's own, so that
        # nothing of them is left on the machine, whoever runs the test.
        env = dict(os.environ, **{INSIDE: "1"})
        sys.exit(subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env=env))
    if sys.argv[1:] == ["--scenario"]:
        show_scenario()
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
