#!/usr/bin/env python3
"""Edges that each had only one guard elsewhere, shown again through kvflash as
a user runs it, against lpcsim server processes: the first byte after the
protected range, the last short record of a read into an Intel HEX file (read
back by srec_cat, an independent reader), and answers from another sender.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... edges_test.py [TestCase ...]
"""
import os
import random
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvflash_test  # noqa: E402
from kvflash_contract_test import hex_file  # noqa: E402

# Loopback addresses of this process's own (127.X.Y.45 and .46).
BASE = "127.%d.%d." % (10 + os.getpid() % 200, os.getpid() // 200 % 250)
SIM_IP = BASE + "45"
STRAY_IP = BASE + "46"
TARGET = ["--ip", SIM_IP, "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378", "--delay", "0"]


def Sim(workdir, *args, flash=None):
    return kvflash_test.Sim(workdir, *args, flash=flash, listen=SIM_IP)


class Case(kvflash_test.KvflashCase):
    def run_kvflash(self, *args, target=True, timeout=120, stdin=None):
        argv = [kvflash_test.KVFLASH, *(TARGET if target else []), *args]
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=stdin)


class ProtectedEdge(Case):
    def test_the_last_protected_byte_is_refused_and_the_first_free_one_lands(self):
        payload = bytes(random.Random(7).randrange(256) for _ in range(32))
        cases = [
            # (first address of the image, refused)
            (0x1FFF, True),   # one byte inside the protected range is enough
            (0x2000, False),  # the first byte that may be written
        ]
        for start, refused in cases:
            with self.subTest(start=hex(start)):
                image = hex_file(self.path("edge_%x.hex" % start), start, payload)
                with Sim(self.dir) as sim:
                    r = self.run_kvflash("program", image)
                    flash = sim.flash()
                    received = sim.received()
                if refused:
                    self.assertNotEqual(r.returncode, 0, r.stderr)
                    self.assertIn("0x00001FFF", r.stderr)
                    # Refused before anything reaches the target's flash.
                    self.assertFalse([l for l in received if l.startswith(("W ", "C ", "E "))], received)
                    self.assertEqual(flash, bytes(kvflash_test.blank_flash()))
                else:
                    self.assertExit(r, 0)
                    self.assertEqual(flash[start:start + len(payload)], payload)
                    self.assertEqual(flash[:0x2000], b"\xff" * 0x2000)


@unittest.skipUnless(shutil.which("srec_cat"), "srec_cat (Debian package srecord) is not installed")
class ReadToHexFile(Case):
    def test_a_read_that_ends_in_a_short_record_is_whole_in_the_file(self):
        flash = kvflash_test.blank_flash()
        data = bytes(random.Random(11).randrange(256) for _ in range(0x100))
        flash[0x2000:0x2100] = data
        # Lengths that end a record short, exactly on one, and a single byte.
        for length in (0x25, 0x20, 0x1, 0x41):
            with self.subTest(length=hex(length)):
                out = self.path("dump_%x.hex" % length)
                with Sim(self.dir, flash=bytes(flash)):
                    r = self.run_kvflash("read", "0x2000", "+%d" % length, out)
                self.assertExit(r, 0)
                raw = self.path("dump_%x.bin" % length)
                subprocess.run(["srec_cat", out, "-intel", "-offset", "-0x2000", "-o", raw, "-binary"],
                               check=True, capture_output=True)
                with open(raw, "rb") as f:
                    self.assertEqual(f.read(), data[:length])


class OtherSender(Case):
    def test_answers_from_another_address_never_pass_for_the_target_s(self):
        payload = bytes(random.Random(13).randrange(256) for _ in range(0x1800))
        image = hex_file(self.path("image.hex"), 0x4000, payload)
        with Sim(self.dir, "--stray", "--stray-from", STRAY_IP) as sim:
            r = self.run_kvflash("--retries", "0", "program", image, "--erase", "--verify")
            flash = sim.flash()
            output = sim.output()
        self.assertExit(r, 0)
        self.assertIn("(stray)", output)  # the strays were sent
        self.assertEqual(flash[0x4000:0x4000 + len(payload)], payload)
        out = self.path("back.bin")
        with Sim(self.dir, "--stray", "--stray-from", STRAY_IP, flash=flash):
            r = self.run_kvflash("--retries", "0", "read", "0x4000", "+%d" % len(payload), out)
        self.assertExit(r, 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), payload)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
