#!/usr/bin/env python3
"""What a fault costs: a 64 KB program (erase, program, verify: kvflash's
defaults) against lpcsim with each fault kind, three seeds each, against a
clean run. Prints per row the time above the clean run divided by the faults
lpcsim injected (milliseconds per fault), and judges every run by lpcsim's
flash file, not by kvflash's exit code alone.

    python3 bench/fault_cost.py [BUILD_DIR] [--seeds 1,2,3] [--rows drop,late,...]

Run it in a network namespace of its own (it uses 127.0.0.2, port 41825), e.g.
unshare -n sh -c 'ip link set lo up; python3 bench/fault_cost.py build'.
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

from intel_hex import write_hex

FLASH_SIZE = 0x7E000  # LPC2378
IMAGE_AT = 0x2000
IMAGE_SIZE = 64 * 1024
IP = "127.0.0.2"

ROWS = {
    "drop": ["--drop", "0.01"],
    "late": ["--late-duplicate", "0.01:0.5-60"],
    "reorder": ["--reorder", "0.01"],
    "mix": ["--reorder", "0.005", "--reorder-in", "0.005", "--late-duplicate", "0.015:0.5-60",
            "--late-duplicate-in", "0.015:0.5-60", "--drop", "0.01"],
    "reorder3": ["--reorder", "0.03"],
    "jitter": ["--jitter", "300"],
    "reset": ["--reset-at", "2000:200", "--reset-at", "6000:3000"],
    "outage": ["--outage", "3000:25"],
    "all3": ["--drop", "0.03", "--duplicate", "0.03", "--duplicate-in", "0.03", "--reorder", "0.03",
             "--reorder-in", "0.03", "--late-duplicate", "0.03:0.5-500", "--late-duplicate-in", "0.03:0.5-500"],
}


def run(kvflash, lpcsim, workdir, hex_path, expected, faults, seed, timeout):
    flash = os.path.join(workdir, "flash.bin")
    if os.path.exists(flash):
        os.remove(flash)
    proc = subprocess.Popen([lpcsim, "--listen", IP, "--flash", flash, "--seed", str(seed), *faults],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(0.2)
    if proc.poll() is not None:
        sys.exit("lpcsim did not start: " + proc.stdout.read())
    argv = [kvflash, "--ip", IP, "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378", "-q",
            "program", hex_path]
    start = time.monotonic()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        code = r.returncode
    except subprocess.TimeoutExpired:
        code = "timeout"
    took = time.monotonic() - start
    proc.send_signal(signal.SIGTERM)
    out = proc.communicate(timeout=10)[0]
    m = re.search(r"faults injected (\d+)", out)
    injected = int(m.group(1)) if m else 0
    with open(flash, "rb") as f:
        right = f.read() == expected
    return took, injected, code, right


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--seeds", default="1,2,3")
    parser.add_argument("--rows", default="drop,late,reorder,mix")
    parser.add_argument("--timeout", type=float, default=600)
    a = parser.parse_args()
    kvflash = os.path.join(a.build, "tools", "kvflash", "kvflash")
    lpcsim = os.path.join(a.build, "tools", "lpcsim", "lpcsim")
    seeds = [int(s) for s in a.seeds.split(",")]
    payload = random.Random(7).randbytes(IMAGE_SIZE)
    expected = bytearray(b"\xff" * FLASH_SIZE)
    expected[IMAGE_AT:IMAGE_AT + IMAGE_SIZE] = payload
    expected = bytes(expected)
    with tempfile.TemporaryDirectory() as workdir:
        hex_path = os.path.join(workdir, "image.hex")
        write_hex(hex_path, IMAGE_AT, payload)
        clean = min(run(kvflash, lpcsim, workdir, hex_path, expected, [], 1, a.timeout)[0] for _ in range(3))
        print("clean: %.3f s" % clean)
        print("%-8s %4s %8s %7s %9s %5s %5s" % ("faults", "seed", "time s", "faults", "ms/fault", "exit", "flash"))
        for row in a.rows.split(","):
            for seed in seeds:
                took, injected, code, right = run(kvflash, lpcsim, workdir, hex_path, expected, ROWS[row], seed,
                                                  a.timeout)
                per = (took - clean) * 1000 / injected if injected else float("nan")
                print("%-8s %4d %8.3f %7d %9.1f %5s %5s" % (row, seed, took, injected, per, code,
                                                            "right" if right else "WRONG"), flush=True)


if __name__ == "__main__":
    main()
