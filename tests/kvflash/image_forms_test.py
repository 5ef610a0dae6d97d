#!/usr/bin/env python3
"""How kvflash takes its image, run as a process against lpcsim: read once
(a file replaced while a board is programmed changes nothing), outputs that
are an input or one another, ELF and S-record files against the same image
as Intel HEX (srec_cat, llvm-objcopy and ld.lld build them), hints that never
lead to wrong firmware, and standard input as a checked, bounded stream.

    KVFLASH=... LPCSIM=... KVFLASH_LIBRARY=... image_forms_test.py [TestCase ...]
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvflash_test import KVFLASH, TARGET, KvflashCase, Sim, blank_flash, hex_record, write_hex  # noqa: E402

END = ":00000001FF"
TOOLS = all(shutil.which(t) for t in ("srec_cat", "llvm-objcopy", "ld.lld", "readelf"))


def hex_lines(*lines):
    return "\n".join(lines) + "\n"


def sent(sim):
    return [line for line in sim.received() if line != "?"]


class ImageCase(KvflashCase):
    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    def start(self, *args, stdin=None, env=None):
        return subprocess.Popen([KVFLASH, *TARGET, *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=stdin != subprocess.PIPE, env=env)

    def tool(self, *argv):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, " ".join(argv) + ":\n" + r.stderr)


class ReadOnce(ImageCase):
    """The image is read once: a file replaced while the board is erased
    changes nothing that is programmed, verified or reported."""

    def test_a_file_replaced_during_the_erase(self):
        old = bytes(range(256)) * 16
        new = bytes(0x5A for _ in old)
        image = self.path("img.hex")
        write_hex(image, 0x8000, old)
        with open(image, "rb") as f:
            old_digest = hashlib.sha256(f.read()).hexdigest()
        write_hex(self.path("new.hex"), 0x8000, new)
        report = self.path("report.jsonl")
        with Sim(self.dir, "--timing", "datasheet") as sim:
            proc = self.start("--json", "--report", report, "program", image)
            deadline = time.time() + 60
            while not any(line.startswith("E ") for line in sim.received()) and time.time() < deadline:
                time.sleep(0.005)
            # As an editor or a build saves it: a new file put in its place.
            os.replace(self.path("new.hex"), image)
            out, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(sim.flash()[0x8000:0x8000 + len(old)], old)
        ops = {o["operation"]: o for o in (json.loads(line) for line in out.splitlines())}
        self.assertTrue(ops["verify"]["identical"])
        [line] = [json.loads(line) for line in open(report)]
        self.assertTrue(line["ok"])
        self.assertEqual(line["image"], {"file": image, "sha256": old_digest})

    def test_a_task_file_replaced_after_the_reading(self):
        image = self.path("task.bin")
        with open(image, "wb") as f:
            f.write(b"\x11" * 64)
        report = self.path("report.jsonl")
        with Sim(self.dir, "--timing", "datasheet") as sim:
            proc = self.start("--report", report, "program", "--task", "bin:0x9000:" + image)
            deadline = time.time() + 60
            while not any(line.startswith("E ") for line in sim.received()) and time.time() < deadline:
                time.sleep(0.005)
            with open(self.path("other.bin"), "wb") as f:
                f.write(b"\x22" * 64)
            os.replace(self.path("other.bin"), image)
            _, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(sim.flash()[0x9000:0x9040], b"\x11" * 64)
        [line] = [json.loads(line) for line in open(report)]
        self.assertEqual(line["tasks"][0]["sha256"], hashlib.sha256(b"\x11" * 64).hexdigest())


class OutputIsInput(ImageCase):
    """An output that is the image, a task's file or another output is
    refused before connecting, naming both, whatever the spelling of its
    path; nothing is written into the input."""

    def test_outputs_that_are_inputs_or_one_another(self):
        image = self.path("same.hex")
        write_hex(image, 0x2000, bytes(range(64)))
        os.link(image, self.path("hard.hex"))
        os.symlink(image, self.path("soft.hex"))
        os.makedirs(self.path("logs"))
        with open(image, "rb") as f:
            before = f.read()
        spelled = os.path.join(self.dir, "logs", "..", "same.hex")
        # (arguments, the output named, what it is said to be)
        cases = [
            (["--log", image, "program", image], "--log " + image, "the image " + image),
            (["--report", image, "program", image], "--report " + image, "the image " + image),
            (["--report", self.path("hard.hex"), "verify", image], "--report " + self.path("hard.hex"), "the image"),
            (["--log", self.path("soft.hex"), "erase", "--for", image], "--log " + self.path("soft.hex"), "--for " + image),
            (["--log", spelled, "program", "--task", "hex:" + image], "--log " + spelled, "--task hex: " + image),
            (["--log", self.path("one"), "--report", self.path("logs/../one"), "verify", image],
             "--report " + self.path("logs/../one"), "--log " + self.path("one")),
            (["--report", self.path("out.hex"), "read", "0x2000", "+16", self.path("out.hex")],
             "the output " + self.path("out.hex"), "--report " + self.path("out.hex")),
        ]
        with Sim(self.dir) as sim:
            for args, output, other in cases:
                with self.subTest(args=args):
                    r = self.run_kvflash(*args)
                    self.assertExit(r, 2)
                    self.assertIn(output + " is the same file as " + other, r.stderr)
            self.assertEqual(sent(sim), [])
        with open(image, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.path("one")))

    def test_a_log_or_report_named_dash_is_a_file(self):
        # --log and --report write a file named "-" (it is not standard
        # output for them): an image of that name is theirs to clash with.
        write_hex(self.path("-"), 0x2000, bytes(range(64)))
        with open(self.path("-"), "rb") as f:
            before = f.read()
        kvflash = os.path.abspath(KVFLASH) if os.sep in KVFLASH else KVFLASH
        with Sim(self.dir) as sim:
            for option, command in (("--log", "program"), ("--report", "verify")):
                with self.subTest(option=option):
                    r = subprocess.run([kvflash, *TARGET, option, "-", command, "./-"], capture_output=True,
                                       text=True, timeout=120, cwd=self.dir)
                    self.assertExit(r, 2)
                    self.assertIn(option + " - is the same file as the image ./-", r.stderr)
            self.assertEqual(sent(sim), [])
        with open(self.path("-"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_log_decode_onto_its_own_log(self):
        log = self.write("x.log", b"\x00" * 16)
        r = self.run_kvflash("log-decode", log, "-o", log, target=False)
        self.assertExit(r, 2)
        self.assertIn("--output " + log + " is the same file as the log " + log, r.stderr)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"\x00" * 16)


@unittest.skipUnless(TOOLS, "needs srec_cat, llvm-objcopy, ld.lld and readelf")
class Forms(ImageCase):
    """ELF and S-record files program and verify exactly what the same image
    as Intel HEX does (the simulated flash compared), and their faults are
    refused with the file and the record or segment."""

    FLASH = bytes((i * 7 + 3) & 0xFF for i in range(0x1234))  # at 0x2000, crossing a sector's end
    DATA = bytes(range(200))  # initialised data: loads at 0x4000, runs at 0x40001000
    RAM = bytes(0xC0 | (i & 0x3F) for i in range(100))  # a RAM segment of its own, at 0x40002000

    def build(self):
        """The image as Intel HEX (physical addresses), and as ELF built from
        the same bytes at their run-time addresses, linked with the data's
        load address apart and a zero-filled .bss."""
        def segments(*placed):
            lines = []
            for address, payload in placed:
                lines.append(hex_record(0, bytes([address >> 24, (address >> 16) & 0xFF]), kind=4))
                for i in range(0, len(payload), 16):
                    lines.append(hex_record((address + i) & 0xFFFF, payload[i:i + 16]))
            return hex_lines(*lines, END)

        hexfile = self.write("fw.hex", segments((0x2000, self.FLASH), (0x4000, self.DATA), (0x40002000, self.RAM)))
        self.write("run.hex", segments((0x2000, self.FLASH), (0x40001000, self.DATA), (0x40002000, self.RAM)))
        self.tool("llvm-objcopy", "-I", "ihex", "-O", "elf32-littlearm", self.path("run.hex"), self.path("fw.o"))
        self.write("fw.ld", "PHDRS { text PT_LOAD; data PT_LOAD; ram PT_LOAD; }\n"
                            "SECTIONS { .sec1 0x2000 : { *(.sec1) } :text\n"
                            "  .sec2 0x40001000 : AT(0x4000) { *(.sec2) } :data\n"
                            "  .bss 0x40001100 (NOLOAD) : { . = . + 256; } :data\n"
                            "  .sec3 0x40002000 : AT(0x40002000) { *(.sec3) } :ram }\n")
        self.tool("ld.lld", "-T", self.path("fw.ld"), self.path("fw.o"), "-o", self.path("fw.elf"))
        return hexfile

    def srec(self, hexfile, name, *options):
        self.tool("srec_cat", hexfile, "-intel", "-o", self.path(name), "-motorola", *options)
        return self.path(name)

    def flash_after(self, *args):
        with Sim(self.dir, flash=bytes(blank_flash())) as sim:
            r = self.run_kvflash("--json", *args)
            self.assertExit(r, 0)
            ops = {o["operation"]: o for o in self.json_objects(r)}
            self.assertTrue(ops["verify"]["identical"])
            again = self.run_kvflash("verify", args[-1])
            self.assertExit(again, 0)
            return sim.flash()

    def test_elf_and_s_records_program_what_the_hex_file_does(self):
        hexfile = self.build()
        readelf = subprocess.run(["readelf", "-lW", self.path("fw.elf")], capture_output=True, text=True).stdout
        self.assertIn("0x40001000 0x00004000 0x000c8 ", readelf)  # the oracle's view of the data segment
        reference = self.flash_after("program", hexfile)
        self.assertEqual(reference[0x2000:0x2000 + len(self.FLASH)], self.FLASH)
        self.assertEqual(reference[0x4000:0x4000 + len(self.DATA)], self.DATA)
        flash_only = self.path("flash.hex")
        write_hex(flash_only, 0x2000, self.FLASH)
        flash_reference = self.flash_after("program", flash_only)
        cases = [
            (self.path("fw.elf"), reference),
            (self.srec(hexfile, "fw.s37", "-address-length=4"), reference),
            (self.srec(flash_only, "fw.s19", "-address-length=2"), flash_reference),
            (self.srec(flash_only, "fw.s28", "-address-length=3"), flash_reference),
        ]
        for path, expected in cases:
            with self.subTest(file=os.path.basename(path)):
                self.assertEqual(self.flash_after("program", path), expected)
        with self.subTest(file="fw.elf on standard input"):
            with Sim(self.dir, flash=bytes(blank_flash())) as sim, open(self.path("fw.elf"), "rb") as f:
                r = self.run_kvflash("program", "-", stdin=f)
                self.assertExit(r, 0)
                self.assertEqual(sim.flash(), reference)

    def test_image_rules_name_the_segment_or_the_record(self):
        self.build()
        self.write("zero.ld", "PHDRS { text PT_LOAD; }\nSECTIONS { .sec1 0x0 : { *(.sec1) } :text }\n")
        self.tool("ld.lld", "-T", self.path("zero.ld"), self.path("fw.o"), "-o", self.path("zero.elf"))
        self.write("other.ld", "PHDRS { text PT_LOAD; }\nSECTIONS { .sec1 0x08000000 : { *(.sec1) } :text }\n")
        self.tool("ld.lld", "-T", self.path("other.ld"), self.path("fw.o"), "-o", self.path("other.elf"))
        window = self.srec(self.write("window.hex", hex_lines(hex_record(0, b"\x40\x00", kind=4),
                                                             hex_record(0x1F0, bytes(32)), END)), "window.s37")
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", self.path("zero.elf"))
            self.assertExit(r, 2)
            self.assertIn("0x00000000-0x0000", r.stderr)
            self.assertIn(self.path("zero.elf") + " segment 0): in the protected first 8 KB", r.stderr)
            self.assertIn("link the image to start at 0x00002000", r.stderr)
            r = self.run_kvflash("program", self.path("other.elf"))
            self.assertExit(r, 2)
            self.assertIn("none of its loadable segments lies in the flash", r.stderr)
            self.assertIn("they load at 0x08000000-", r.stderr)
            r = self.run_kvflash("program", window)
            self.assertExit(r, 2)
            self.assertIn("0x400001F0-0x400001FF (16 bytes, " + window + " line 2): in the bootloader's RAM window", r.stderr)
            self.assertEqual(sent(sim), [])

    def test_bytes_past_the_end_of_flash_are_dropped_one_by_one(self):
        # An S-record that runs past the LPC2364's 128 KB of flash: its bytes
        # in flash are kept (the driver's copy has records that end there),
        # as kvflash's reckoning and its verify say.
        part = self.write("part.hex", hex_lines(hex_record(0, b"\x00\x01", kind=4),
                                                hex_record(0xFFF0, bytes(range(1, 17))), END))
        crossing = self.srec(part, "crossing.s37", "-address-length=4")
        text = open(crossing).read().replace("S3150001FFF0", "S3150001FFF8")
        lines = []
        for line in text.splitlines():
            if line.startswith("S3150001FFF8"):
                body = bytes.fromhex(line[2:-2])
                line = line[:-2] + "%02X" % (~sum(body) & 0xFF)
            lines.append(line)
        self.write("crossing.s37", hex_lines(*lines))
        argv = [KVFLASH, *TARGET[:6], "--device", "LPC2364", "--delay", "0"]
        with Sim(self.dir, device="LPC2364") as sim:
            r = subprocess.run(argv + ["program", crossing], capture_output=True, text=True, timeout=120)
            self.assertExit(r, 2)
            self.assertIn("0x00020000-0x00020007 (8 bytes, " + crossing + " line 2): outside the device's flash and RAM",
                          r.stderr)
            r = subprocess.run(argv + ["--allow-dropped", "program", crossing], capture_output=True, text=True,
                               timeout=120)
            self.assertExit(r, 0)
            self.assertIn("no difference (8 bytes compared", r.stdout)
            self.assertEqual(sim.flash()[0x1FFF8:0x20000], bytes(range(1, 9)))

    def test_faults_are_refused_with_file_and_record(self):
        flash_only = self.path("flash.hex")
        write_hex(flash_only, 0x2000, bytes(range(48)))
        s19 = open(self.srec(flash_only, "good.s19", "-execution-start-address=0x2000",
                             "-address-length=2")).read().splitlines()
        data = [i for i, l in enumerate(s19) if l[:2] in ("S1", "S2", "S3")]
        self.assertEqual([l[:2] for l in s19], ["S0", "S1", "S1", "S5", "S9"])
        first = data[0] + 1  # its line
        bad_checksum = list(s19)
        bad_checksum[data[0]] = s19[data[0]][:-2] + ("00" if s19[data[0]][-2:] != "00" else "01")
        overlap = list(s19)
        record = s19[data[1]]
        changed = bytes.fromhex(record[2:])
        changed = changed[:3] + bytes([changed[3] ^ 1]) + changed[4:-1]
        changed = changed[:1] + bytes([0x20, 0x00]) + changed[3:]  # at 0x2000, over the first record
        overlap.insert(data[1] + 1, "S1" + (changed + bytes([~sum(changed) & 0xFF])).hex().upper())
        overlap = [l for l in overlap if not l.startswith("S5")]
        count = "S503" + "%04X" % 9 + "%02X" % (~(3 + 9) & 0xFF)
        elf = bytearray(b"\x7fELF\x01\x01\x01" + bytes(9) + (2).to_bytes(2, "little") + (40).to_bytes(2, "little") +
                        bytes(32))
        elf64 = bytearray(elf)
        elf64[4] = 2
        x86 = bytearray(elf)
        x86[18] = 3
        cases = [
            ("crc.s19", hex_lines(*bad_checksum), ":%d: record checksum 0x" % first),
            ("cut.s19", hex_lines(*s19[:3]), "the file ends without an S7, S8 or S9 start-address record"),
            ("after.s19", hex_lines(*s19, s19[data[0]]), "a record after the start-address record on line %d" % len(s19)),
            ("late.s19", hex_lines(*s19[:4], s19[data[0]]), ":5: a data record after the count record on line 4"),
            ("count.s19", hex_lines(*s19[:3], count, s19[-1]), ":4: counts 9 data records, the file holds 2 before it"),
            ("type.s19", hex_lines(s19[0], "S4030000FC", *s19[1:]), ":2: record type S4 is not an S-record type"),
            ("short.s19", hex_lines(s19[0], s19[data[0]][:-4], *s19[1:]), ":2: announces"),
            ("overlap.s19", hex_lines(*overlap), ":%d: gives 0x" % (data[1] + 2)),
            ("empty.srec", "", ": is empty; an S-record file ends with"),
            # Content that tells no form: the extension chooses the reader.
            ("junk.s19", "junk\n", ":1: does not start with 'S', so it is not an S-record"),
            ("junk.elf", "junk\n", ": does not start with the ELF magic bytes 7F 45 4C 46"),
            ("x.elf", b"\x7fELF\x02", ": is cut short: an ELF file header is 52 bytes"),
            ("x64.elf", bytes(elf64), "is a 64-bit ELF file"),
            ("x86.elf", bytes(x86), "is an ELF file for machine 3 (x86), not ARM"),
            ("nohead.elf", bytes(elf), "has no program headers"),
        ]
        with Sim(self.dir) as sim:
            for name, data_, expected in cases:
                with self.subTest(file=name):
                    path = self.write(name, data_)
                    for command in (["program", path], ["verify", path], ["--lenient", "program", path]):
                        r = self.run_kvflash(*command)
                        self.assertExit(r, 2)
                        self.assertIn(path + expected if expected[0] == ":" else expected, r.stderr)
                        self.assertNotIn("--lenient", r.stderr.replace("--lenient program", ""))
            self.assertEqual(sent(sim), [])

    def test_a_binary_task_of_an_image_file(self):
        hexfile = self.build()
        s37 = self.srec(hexfile, "fw.s37", "-address-length=4")
        with Sim(self.dir) as sim:
            for path, form in ((self.path("fw.elf"), "an ELF file"), (s37, "S-records")):
                with self.subTest(form=form):
                    r = self.run_kvflash("program", "--task", "bin:0x10000:" + path)
                    self.assertExit(r, 2)
                    self.assertIn(path + " reads as " + form + ", not as a raw binary image", r.stderr)
                    self.assertIn("--task hex:" + path, r.stderr)
                    self.assertIn("--raw-binary", r.stderr)
            self.assertEqual(sent(sim), [])
            r = self.run_kvflash("program", "--raw-binary", "--task", "bin:0x10000:" + self.path("fw.elf"))
            self.assertExit(r, 0)
            self.assertEqual(sim.flash()[0x10000:0x10004], b"\x7fELF")
            r = self.run_kvflash("program", "--task", "hex:" + self.path("fw.elf"))
            self.assertExit(r, 0)
            self.assertEqual(sim.flash()[0x4000:0x4000 + len(self.DATA)], self.DATA)


class Hints(ImageCase):
    """No hint leads to wrong firmware: --lenient never lets through a record
    the driver drops, and an image linked at 0 is told where to link it."""

    def test_lenient_stops_at_a_record_the_driver_drops(self):
        long_record = hex_record(0x3000, bytes(range(95)))
        cases = [
            ("long.hex", hex_lines(hex_record(0x2000, bytes(16)), long_record, END), ":2: a data record of 95 bytes"),
            ("digit.hex", hex_lines(hex_record(0x2000, bytes(16))[:-4] + "G0" + hex_record(0x2000, bytes(16))[-2:], END),
             ":1: holds a character that is not a hexadecimal digit"),
            ("type.hex", hex_lines(hex_record(0x2000, bytes(16)), hex_record(0x3000, bytes(4), kind=7), END),
             ":2: record type 0x07"),
            ("headless.hex", hex_lines(hex_record(0x2000, bytes(16)), hex_record(0x3000, bytes(16))[1:], END),
             ":2: does not start with ':'"),
        ]
        with Sim(self.dir) as sim:
            for name, text, expected in cases:
                with self.subTest(file=name):
                    path = self.write(name, text)
                    r = self.run_kvflash("--lenient", "program", path)
                    self.assertExit(r, 2)
                    self.assertIn(path + expected, r.stderr)
                    self.assertRegex(r.stderr, "--lenient does not let this through: the driver (drops this record|"
                                               "skips the line and its data with it)")
            self.assertEqual(sent(sim), [])
            self.assertEqual(sim.flash()[0x3000:0x3010], b"\xff" * 16)
            # A stray line of text is what --lenient lets through, as the driver skips it.
            path = self.write("stray.hex", hex_lines("made by hand", hex_record(0x3000, bytes(16)), END))
            r = self.run_kvflash("--lenient", "program", path)
            self.assertExit(r, 0)
            self.assertIn("--lenient let through: " + path + ":1: does not start with ':'", r.stderr)
            self.assertEqual(sim.flash()[0x3000:0x3010], bytes(16))

    def test_hints_are_offered_only_where_they_are_safe(self):
        good = hex_record(0x2000, bytes(range(16)))
        cases = [
            ("crc.hex", hex_lines(good[:-2] + "00", END), "--lenient programs the record as it stands"),
            ("noend.hex", hex_lines(good), "if the file is whole, --lenient programs it"),
            ("long.hex", hex_lines(hex_record(0x3000, bytes(95)), END), None),
        ]
        with Sim(self.dir):
            for name, text, hint in cases:
                with self.subTest(file=name):
                    r = self.run_kvflash("program", self.write(name, text))
                    self.assertExit(r, 2)
                    if hint is None:
                        self.assertNotIn("--lenient", r.stderr)
                    else:
                        self.assertIn(hint, r.stderr)

    def test_an_image_linked_at_zero_is_told_to_link_at_0x2000(self):
        path = self.path("at0.hex")
        write_hex(path, 0, bytes(range(256)) * 40)
        with Sim(self.dir) as sim:
            r = self.run_kvflash("program", path)
            self.assertExit(r, 2)
            self.assertIn("link the image to start at 0x00002000", r.stderr)
            self.assertIn("--allow-dropped programs the rest and leaves these bytes out", r.stderr)
            self.assertEqual(sent(sim), [])


class StandardInputStream(ImageCase):
    """Standard input is read as a stream: checked as it comes, bounded, and
    ended by a signal within moments, leaving no temporary file."""

    def setUp(self):
        super().setUp()
        self.tmp_dir = self.path("tmp")
        os.makedirs(self.tmp_dir)
        self.env = dict(os.environ, TMPDIR=self.tmp_dir)

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmp_dir), [], "a temporary file was left behind")
        super().tearDown()

    def ended(self, proc):
        """Standard error of a run whose standard input is still open, once it
        has ended by itself (it is killed after a generous wait)."""
        try:
            proc.wait(timeout=30)
        finally:
            proc.kill()
            proc.stdin.close()
        return proc.stderr.read().decode()

    def test_an_endless_stream_is_refused(self):
        with Sim(self.dir) as sim:
            with open("/dev/zero", "rb") as zero:
                proc = self.start("program", "-", stdin=zero, env=self.env)
                try:
                    _, err = proc.communicate(timeout=60)
                finally:
                    proc.kill()
            self.assertEqual(proc.returncode, 2, err)
            self.assertIn("(standard input):1: byte 0x00 is not text", err)
            # Sound records without end, strictly and leniently: the bound.
            record = (hex_record(0x2000, bytes(range(32))) + "\n").encode()
            for lenient in ([], ["--lenient"]):
                with self.subTest(lenient=lenient):
                    proc = self.start(*lenient, "program", "-", stdin=subprocess.PIPE, env=self.env)
                    try:
                        while True:
                            proc.stdin.write(record * 2048)
                    except OSError:
                        pass
                    try:
                        proc.stdin.close()
                    except OSError:
                        pass
                    proc.wait(timeout=60)
                    err = proc.stderr.read().decode()
                    self.assertEqual(proc.returncode, 2, err)
                    self.assertIn("(standard input): more than ", err)
                    self.assertIn("many times the flash and RAM of the largest part", err)
            self.assertEqual(sent(sim), [])

    def test_a_standard_input_that_gives_no_bytes_at_all(self):
        # A folder given as standard input (sh: program - < folder) fails on
        # its first read: it is named as unreadable, not as a reading that
        # failed part way through.
        folder = os.open(self.dir, os.O_RDONLY)
        try:
            with Sim(self.dir) as sim:
                proc = self.start("program", "-", stdin=folder, env=self.env)
                _, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 2, err)
                self.assertIn("(standard input): cannot be read (is it closed, or a folder?)", err)
                self.assertNotIn("part way through", err)
                self.assertEqual(sent(sim), [])
        finally:
            os.close(folder)

    def test_the_first_line_that_starts_no_record_ends_the_reading(self):
        with Sim(self.dir) as sim:
            proc = self.start("program", "-", stdin=subprocess.PIPE, env=self.env)
            proc.stdin.write((hex_record(0x2000, bytes(16)) + "\nnot a record").encode())
            proc.stdin.flush()
            # The stream stays open: the refusal does not wait for its end.
            err = self.ended(proc)
            self.assertEqual(proc.returncode, 2, err)
            self.assertIn("(standard input):2: does not start with ':'", err)
            self.assertEqual(sent(sim), [])

    def test_signals_end_the_reading(self):
        with Sim(self.dir) as sim:
            for sig, code, name in ((signal.SIGTERM, 143, "SIGTERM"), (signal.SIGINT, 130, "Ctrl-C")):
                with self.subTest(signal=name):
                    proc = self.start("program", "-", stdin=subprocess.PIPE, env=self.env)
                    proc.stdin.write((hex_record(0x2000, bytes(16)) + "\n").encode())
                    proc.stdin.flush()
                    time.sleep(0.3)
                    proc.send_signal(sig)
                    err = self.ended(proc)
                    self.assertEqual(proc.returncode, code, err)
                    self.assertIn("(standard input): cancelled with " + name + " while it was read", err)
            self.assertEqual(sent(sim), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
