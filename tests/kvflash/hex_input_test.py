#!/usr/bin/env python3
"""kvflash's reading of its hex input, run as a process against lpcsim:
conflicting data, a hex file given as a binary task, a UTF-8 byte-order mark,
the image from standard input, and the sectors an image touches.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... hex_input_test.py [TestCase ...]
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvflash_test import KVFLASH, TARGET, KvflashCase, Sim, hex_record  # noqa: E402

END = ":00000001FF"


def hex_text(*lines):
    return "\n".join(lines) + "\n"


class HexInputCase(KvflashCase):
    def write(self, name, text, mode="w"):
        with open(self.path(name), mode) as f:
            f.write(text)
        return self.path(name)

    def run_on(self, device, *args):
        """kvflash against the simulated target of another part."""
        argv = [KVFLASH, *TARGET[:6], "--device", device, "--delay", "0", *args]
        return subprocess.run(argv, capture_output=True, text=True, timeout=120)

    def run_with_input(self, data, *args):
        """kvflash with `data` (bytes) on its standard input and a temporary
        folder of its own, which must be empty again afterwards."""
        tmp = self.path("tmp")
        os.makedirs(tmp, exist_ok=True)
        r = subprocess.run([KVFLASH, *TARGET, *args], input=data, capture_output=True, timeout=120,
                           env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(os.listdir(tmp), [], "a temporary file was left behind")
        return subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(), r.stderr.decode())


class Conflicts(HexInputCase):
    """Two records that give different data for one address are refused,
    naming both lines and the address; the same data twice is fine."""

    def test_different_data_for_one_address_is_refused_and_lenient_warns(self):
        path = self.write("conflict.hex", hex_text(
            hex_record(0x2000, bytes([1, 2, 3, 4])),
            hex_record(0x2004, bytes([5, 6])),
            hex_record(0x2003, bytes([9, 6])),
            END))
        expected = path + ":3: gives 0x09 for address 0x00002003, where line 1 gave 0x04"
        with Sim(self.dir) as sim:
            for command in (["program", path], ["verify", path], ["erase", "--for", path]):
                with self.subTest(command=command[0]):
                    r = self.run_kvflash(*command)
                    self.assertExit(r, 2)
                    self.assertIn(expected, r.stderr)
                    self.assertIn("--lenient", r.stderr)
            self.assertEqual([l for l in sim.received() if l != "?"], [])

            # The driver programs the later record, and --lenient says so.
            r = self.run_kvflash("--lenient", "program", path)
            self.assertExit(r, 0)
            self.assertIn("--lenient let through: " + expected, r.stderr)
            self.assertEqual(sim.flash()[0x2000:0x2006], bytes([1, 2, 3, 9, 6, 6]))

    def test_records_that_repeat_the_same_data_are_fine(self):
        path = self.write("repeat.hex", hex_text(
            hex_record(0x2000, bytes([1, 2, 3, 4])),
            hex_record(0x2002, bytes([3, 4, 5])),
            hex_record(0x2000, bytes([1, 2])),
            END))
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", path)
            self.assertExit(r, 0)
            self.assertNotIn("gives", r.stderr)
            self.assertEqual(sim.flash()[0x2000:0x2005], bytes([1, 2, 3, 4, 5]))


class BinaryTaskOfHex(HexInputCase):
    """A hex file given as a binary task is refused, with the task it was
    meant to be; --hex-as-binary, the former name of --raw-binary, programs
    its text."""

    def test_hex_text_as_a_binary_task(self):
        text = hex_text(hex_record(0x3000, bytes([0xAA] * 16)), END)
        image = self.write("image.hex", text)
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", "--task", "bin:0x2000:" + image)
            self.assertExit(r, 2)
            self.assertIn("--task bin:0x2000:" + image + ": " + image + " reads as Intel HEX, not as a raw binary "
                          "image", r.stderr)
            self.assertIn("give --task hex:" + image, r.stderr)
            self.assertIn("--raw-binary", r.stderr)
            self.assertEqual([l for l in sim.received() if l != "?"], [])

            r = self.run_kvflash("program", "--hex-as-binary", "--task", "bin:0x2000:" + image)
            self.assertExit(r, 0)
            self.assertEqual(sim.flash()[0x2000:0x2000 + len(text)], text.encode())

            # A binary image that merely starts with ':' is a binary image.
            binary = self.write("code.bin", b":\x00\xa0\xe3" + bytes(range(64)), "wb")
            r = self.run_kvflash("program", "--task", "bin:0x4000:" + binary)
            self.assertExit(r, 0)
            self.assertEqual(sim.flash()[0x4000:0x4004], b":\x00\xa0\xe3")

    def test_help_names_the_option(self):
        r = self.run_kvflash("program", "--help", target=False)
        self.assertIn("--raw-binary", r.stdout)
        self.assertIn("--hex-as-binary", r.stdout)


class ByteOrderMark(HexInputCase):
    """A UTF-8 byte-order mark ahead of the first record is named for what it
    is and skipped, as the driver skips it."""

    def test_a_sound_file_behind_a_byte_order_mark_is_programmed_with_a_note(self):
        good = hex_text(hex_record(0x2000, bytes(range(16))), END).encode()
        path = self.write("bom.hex", b"\xef\xbb\xbf" + good, "wb")
        with Sim(self.dir) as sim:
            for lenient in ([], ["--lenient"]):
                with self.subTest(lenient=lenient):
                    r = self.run_kvflash(*lenient, "program", path)
                    self.assertExit(r, 0)
                    self.assertIn(path + ": starts with a UTF-8 byte-order mark (bytes EF BB BF)", r.stderr)
                    self.assertNotIn("not text", r.stderr)
                    self.assertNotIn("does not start with ':'", r.stderr)
                    self.assertEqual(sim.flash()[0x2000:0x2010], bytes(range(16)))

    def test_a_fault_behind_the_mark_is_the_one_named(self):
        bad = hex_text(hex_record(0x2000, bytes(range(16))), ":0400000001020304F0", END).encode()
        path = self.write("bom_bad.hex", b"\xef\xbb\xbf" + bad, "wb")
        with Sim(self.dir):
            r = self.run_kvflash("program", path)
            self.assertExit(r, 2)
            self.assertIn(path + ":2: record checksum 0xF0 is wrong", r.stderr)
            self.assertNotIn("not text", r.stderr)


class StandardInput(HexInputCase):
    """`program -` and `verify -` read the image from standard input; the copy
    kept for the driver goes on every path."""

    def test_program_and_verify_from_standard_input(self):
        image = hex_text(hex_record(0x2000, bytes(range(32, 48))), END)
        with Sim(self.dir) as sim:
            r = self.run_with_input(image.encode(), "--json", "program", "-")
            self.assertExit(r, 0)
            ops = {o["operation"]: o for o in self.json_objects(r)}
            self.assertTrue(ops["program"]["ok"])
            self.assertTrue(ops["verify"]["identical"])
            self.assertEqual(sim.flash()[0x2000:0x2010], bytes(range(32, 48)))

            r = self.run_with_input(image.encode(), "verify", "-")
            self.assertExit(r, 0)
            self.assertIn("verified (standard input): no difference", r.stdout)

            other = hex_text(hex_record(0x2000, bytes(range(16))), END)
            r = self.run_with_input(other.encode(), "verify", "-")
            self.assertExit(r, 6)

    def test_bad_input_on_standard_input_is_refused_before_anything_is_sent(self):
        bad = hex_text(hex_record(0x2000, bytes(range(16))), ":0400000001020304F0", END)
        with Sim(self.dir) as sim:
            for command in (["program", "-"], ["verify", "-"]):
                with self.subTest(command=command[0]):
                    r = self.run_with_input(bad.encode(), *command)
                    self.assertExit(r, 2)
                    self.assertIn("(standard input):2: record checksum 0xF0 is wrong", r.stderr)
            r = self.run_with_input(b"", "program", "-")
            self.assertExit(r, 2)
            self.assertIn("(standard input): is empty", r.stderr)
            self.assertEqual([l for l in sim.received() if l != "?"], [])


class TopOfAddressSpace(HexInputCase):
    """A record whose addresses run past 0xFFFFFFFF is dropped whole by the
    driver, and the refusal counts its bytes as they are."""

    def test_a_record_past_the_top_is_named_with_its_true_size(self):
        path = self.write("top.hex", hex_text(hex_record(0, bytes([0xFF, 0xFF]), kind=4),
                                              hex_record(0xFFF8, bytes(range(16))), END))
        with Sim(self.dir) as sim:
            r = self.run_kvflash("--lenient", "program", path)
            self.assertExit(r, 2)
            self.assertIn("0xFFFFFFF8-0x100000007 (16 bytes, " + path + " line 2): a record that runs past the top of "
                          "the 32-bit address space; the driver drops it whole", r.stderr)
            self.assertEqual([l for l in sim.received() if l != "?"], [])


def sector_map(sector_count):
    """The sector map of the catalogue's parts: 4 KB, 32 KB, 4 KB sectors."""
    sizes = [0x1000] * 8 + [0x8000] * 14 + [0x1000] * 6
    sectors, first = [], 0
    for size in sizes[:sector_count]:
        sectors.append((first, first + size - 1))
        first += size
    return sectors


def parse_sectors(text):
    out = []
    for part in text.split(","):
        a, _, b = part.strip().partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


class SectorReckoning(HexInputCase):
    """The sectors an image touches, at their edges, on every part family: a
    record that ends on a sector's first byte, starts on one, spans a
    boundary, ends on a sector's last byte or starts on one; for erase --for
    and for the erase that program does first."""

    FAMILIES = [("LPC2361", 9), ("LPC2364", 11), ("LPC2366", 15), ("LPC2378", 28), ("LPC2468", 28)]
    # (name, first address and length of the record, relative to a boundary B)
    EDGES = [("ends_on_first_byte", -8, 9), ("starts_on_first_byte", 0, 4), ("spans_boundary", -2, 4),
             ("ends_on_last_byte", -4, 4), ("starts_on_last_byte", -1, 2)]

    def image_for(self, sectors, phase, start, length):
        # Every other boundary above the protected first 8 KB (from sector 3
        # or from sector 4), so that the records of one file never reach the
        # same sector. A record cannot end on a 64 KB boundary without running
        # past its segment; the other phase has the 32 KB boundaries between.
        boundaries = [first for first, _ in sectors[3 + phase::2]]
        lines, records, upper = [], [], None
        for b in boundaries:
            first = b + start
            if (first >> 16) != ((first + length - 1) >> 16):
                continue
            if first >> 16 != upper:
                upper = first >> 16
                lines.append(hex_record(0, bytes([upper >> 8, upper & 0xFF]), kind=4))
            lines.append(hex_record(first & 0xFFFF, bytes(range(1, length + 1))))
            records.append((first, first + length - 1))
        lines.append(END)
        touched = [i for i, (f, l) in enumerate(sectors) if any(a <= l and z >= f for a, z in records)]
        return hex_text(*lines), touched

    def test_sectors_touched_at_their_edges(self):
        for device, count in self.FAMILIES:
            sectors = sector_map(count)
            with Sim(self.dir, device=device):
                for (name, start, length), phase in [(e, p) for e in self.EDGES for p in (0, 1)]:
                    with self.subTest(device=device, edge=name, phase=phase):
                        text, touched = self.image_for(sectors, phase, start, length)
                        path = self.write("edges.hex", text)
                        r = self.run_on(device, "--json", "erase", "--for", path)
                        self.assertExit(r, 0)
                        [erase] = self.json_objects(r)[-1:]
                        self.assertEqual(parse_sectors(erase["sectors"]), touched, "erase --for")
                        r = self.run_on(device, "--json", "program", path)
                        self.assertExit(r, 0)
                        [erase] = [o for o in self.json_objects(r) if o.get("operation") == "erase"]
                        self.assertEqual(parse_sectors(erase["sectors"]), touched, "program")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
