#!/usr/bin/env python3
"""Many boards at once: one `kvflash --targets` call against 8 lpcsim targets
on 127.0.0.2 to 127.0.0.9 (then 16, to 127.0.0.17), each board programmed with
an image of its own (128 KB of random data from 0x2000) plus its own serial
number, erased first and verified; at send delay 0 and 5 ms. Prints the wall
time of the call against one board programmed alone by a plain kvflash run,
and checks every flash file against its image and serial.

    python3 bench/targets_bench.py [BUILD_DIR] [--counts 8,16] [--delays 0,5]

Run it in a network namespace of its own (it uses port 41825 on 127.0.0.2 to
127.0.0.17), e.g. unshare -n sh -c 'ip link set lo up; python3 bench/targets_bench.py build'.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from intel_hex import write_hex

FLASH_SIZE = 0x7E000  # LPC2378
IMAGE_AT = 0x2000
IMAGE_SIZE = 128 * 1024
SERIAL_AT = 0x7C000


class Targets:
    def __init__(self, lpcsim, workdir, count):
        self.lpcsim, self.dir, self.count = lpcsim, workdir, count
        self.procs = []

    def ip(self, n):
        return "127.0.0.%d" % (n + 1)

    def flash_path(self, n):
        return os.path.join(self.dir, "flash%d.bin" % n)

    def __enter__(self):
        for n in range(1, self.count + 1):
            if os.path.exists(self.flash_path(n)):
                os.remove(self.flash_path(n))
            out = open(os.path.join(self.dir, "lpcsim%d.out" % n), "w")
            proc = subprocess.Popen([self.lpcsim, "--listen", self.ip(n), "--flash", self.flash_path(n)],
                                    stdout=out, stderr=subprocess.STDOUT)
            self.procs.append((proc, out))
        time.sleep(0.3)
        for proc, _ in self.procs:
            if proc.poll() is not None:
                sys.exit("lpcsim did not start (another one on these addresses? run in a namespace of its own)")
        return self

    def __exit__(self, *exc):
        for proc, out in self.procs:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            out.close()


def expected_flash(payload, serial):
    flash = bytearray(b"\xff" * FLASH_SIZE)
    flash[IMAGE_AT:IMAGE_AT + len(payload)] = payload
    flash[SERIAL_AT:SERIAL_AT + 4] = serial.to_bytes(4, "big")
    return bytes(flash)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--counts", default="8,16")
    parser.add_argument("--delays", default="0,5")
    a = parser.parse_args()
    kvflash = os.path.join(a.build, "tools", "kvflash", "kvflash")
    lpcsim = os.path.join(a.build, "tools", "lpcsim", "lpcsim")
    counts = [int(c) for c in a.counts.split(",")]
    delays = [int(d) for d in a.delays.split(",")]
    work = tempfile.mkdtemp(prefix="kv_targets_bench_")
    try:
        most = max(counts)
        payloads = []
        for n in range(1, most + 1):
            rng = random.Random(n)
            payloads.append(bytes(rng.randrange(256) for _ in range(IMAGE_SIZE)))
            write_hex(os.path.join(work, "image%d.hex" % n), IMAGE_AT, payloads[-1])
        serials = [0x5E000000 + n for n in range(1, most + 1)]
        print("each board: erase, program a 128 KB image of its own plus a 4-byte serial, verify (LPC2378 on lpcsim)")
        print("%-7s %-9s %12s %12s %8s  %s" % ("boards", "delay", "wall time", "one board", "ratio", "flash files"))
        for delay in delays:
            common = ["--delay", str(delay), "--quiet"]
            command = ["program", "{image}", "--erase", "--verify", "--task", "bytes:%d:{serial}" % SERIAL_AT]
            # One board alone, a plain kvflash run.
            with Targets(lpcsim, work, 1) as t:
                argv = [kvflash, "--ip", t.ip(1), "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378",
                        *common, "program", os.path.join(work, "image1.hex"), "--erase", "--verify",
                        "--task", "bytes:%d:%08X" % (SERIAL_AT, serials[0])]
                started = time.monotonic()
                r = subprocess.run(argv, capture_output=True, text=True)
                alone = time.monotonic() - started
                with open(t.flash_path(1), "rb") as f:
                    ok = r.returncode == 0 and f.read() == expected_flash(payloads[0], serials[0])
                if not ok:
                    sys.exit("one board alone failed:\n" + r.stderr)
            print("%-7d %-9s %10.2f s %10.2f s %8s  %s" % (1, "%d ms" % delay, alone, alone, "1.00", "1 of 1 identical"))
            for count in counts:
                boards = os.path.join(work, "boards%d.csv" % count)
                with Targets(lpcsim, work, count) as t, open(boards, "w") as f:
                    f.write("ip,mac,if,device,serial,image\n")
                    for n in range(1, count + 1):
                        f.write("%s,00:00:00:00:00:00,lo,LPC2378,%08X,%s\n"
                                % (t.ip(n), serials[n - 1], os.path.join(work, "image%d.hex" % n)))
                    f.close()
                    started = time.monotonic()
                    r = subprocess.run([kvflash, "--targets", boards, *common, *command], capture_output=True, text=True)
                    wall = time.monotonic() - started
                    identical = 0
                    for n in range(1, count + 1):
                        with open(t.flash_path(n), "rb") as ff:
                            identical += ff.read() == expected_flash(payloads[n - 1], serials[n - 1])
                if r.returncode != 0:
                    print(r.stdout + r.stderr)
                print("%-7d %-9s %10.2f s %10.2f s %8.2f  %d of %d identical%s"
                      % (count, "%d ms" % delay, wall, alone, wall / alone, identical, count,
                         "" if r.returncode == 0 else " (exit %d)" % r.returncode))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
