#!/usr/bin/env python3
"""Does kvflash, with its default settings, ever report success for work that
was not done when the link reorders, duplicates late and drops datagrams?

For every link fault configuration of lpcsim and each of kvflash's program,
read, erase and blank-check, N seeded runs (lpcsim --seed 1..N), each in a
network namespace of its own (unshare -n) with a fresh target whose flash file
holds known content. Every run is judged from the target's flash file (read
after kvflash has exited and lpcsim has stopped) and from what kvflash wrote:

  right            exit 0 (blank-check: exit 10, since some of the sectors hold
                   data) and the flash, the file read and every sector's answer
                   exactly as expected;
  honest failure   a non-zero exit, whatever the flash holds (for blank-check:
                   a failure, or exit 10 with a wrong answer for a sector on the
                   safe side, a blank sector called "not blank");
  contradicted     exit 0 with the flash or the file read wrong, or a sector
                   holding data reported blank.

Prints a Markdown table (configuration x operation: runs, right, honest
failures, contradicted, median wall time of kvflash) and exits with 1 when any
run was contradicted. Needs root for unshare -n.

    python3 bench/confirm_table.py [BUILD_DIR] [--runs N] [--first-seed S] [--jobs J] [--logs DIR]
    python3 bench/confirm_table.py build --only mix:program:7 --keep DIR   # one run, its files kept

--logs DIR keeps, for every run that was not right, the flash file, lpcsim's
and kvflash's output and kvflash's debug log (--log, which kvflash writes to a
temporary file of its own otherwise) in DIR/CONFIG-OPERATION-SEED.

kvflash is run with no --delay and no --retries: its defaults (auto pace,
link recovery with 10 retries).
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from intel_hex import write_hex

FLASH_SIZE = 0x7E000  # LPC2378
SECTORS = [0x1000] * 8 + [0x8000] * 14 + [0x1000] * 6
SECTOR_FIRST = [sum(SECTORS[:i]) for i in range(len(SECTORS))]
TARGET_IP = "127.0.0.2"
RUN_TIMEOUT = 900  # seconds for one kvflash run before it is stopped (counted apart)
SETTLE = 0.3  # after kvflash exits, lpcsim runs on this long (late copies reach it up to 60 ms later)

CONFIGS = [
    ("none", []),
    ("reorder", ["--reorder", "0.005", "--reorder-in", "0.005"]),
    ("late-dup", ["--late-duplicate", "0.01:0.5-60"]),
    ("late-dup-in", ["--late-duplicate-in", "0.01:0.5-60"]),
    ("mix", ["--drop", "0.01", "--late-duplicate", "0.015:0.5-60", "--late-duplicate-in", "0.015:0.5-60",
             "--reorder", "0.01", "--reorder-in", "0.01"]),
]
OPERATIONS = ["program", "read", "erase", "blank-check"]

# program: 64 KB from 0x2000 (sectors 2-9, ending inside sector 9, whose rest must be erased)
IMAGE_AT, IMAGE_SIZE = 0x2000, 0x10000
# read: 64 KB from 0x9000, across sectors 8 and 9
READ_AT, READ_SIZE = 0x9000, 0x10000
# erase: sectors 3-9
ERASE_SECTORS = range(3, 10)
# blank-check: sectors 2-13; data in some (how much, where) and the rest blank
CHECK_SECTORS = range(2, 14)


def sector_of(address):
    return max(i for i in range(len(SECTORS)) if SECTOR_FIRST[i] <= address)


def old_flash(operation):
    """The flash each run starts from: random data in the bootloader's 8 KB and
    in sectors 2-11 (no code read protection word), the rest blank; for
    blank-check a mix of blank sectors and sectors whose data is one byte
    somewhere, the last word, or everything."""
    rng = random.Random("confirm-" + operation)
    flash = bytearray(b"\xff" * FLASH_SIZE)
    flash[0:0x2000] = bytes(rng.randrange(256) for _ in range(0x2000))
    flash[0x1FC:0x200] = b"\xff\xff\xff\xff"
    if operation != "blank-check":
        end = SECTOR_FIRST[12]
        flash[0x2000:end] = bytes(rng.randrange(255) for _ in range(end - 0x2000))  # never 0xFF
        return flash
    def put(sector, offset, data):
        at = SECTOR_FIRST[sector] + offset
        flash[at:at + len(data)] = data
    put(2, 0, bytes(rng.randrange(255) for _ in range(SECTORS[2])))  # all of it
    put(3, SECTORS[3] - 1, b"\x00")  # the last byte alone
    put(5, 0x123, b"\xfe")  # one bit of one byte
    put(8, SECTORS[8] - 4, b"\x12\x34\x56\x78")  # the last word of a large sector
    put(10, 0x4000, bytes(rng.randrange(255) for _ in range(0x100)))
    put(13, 0, b"\x7f")  # the first byte
    return flash


def first_data(flash, sector):
    """Offset of the first word that is not blank in a sector, None when blank."""
    for a in range(SECTOR_FIRST[sector], SECTOR_FIRST[sector] + SECTORS[sector], 4):
        if flash[a:a + 4] != b"\xff\xff\xff\xff":
            return a - SECTOR_FIRST[sector]
    return None


def image_payload():
    rng = random.Random("confirm-image")
    return bytes(rng.randrange(256) for _ in range(IMAGE_SIZE))


def expected_flash(operation):
    flash = old_flash(operation)
    if operation == "program":
        for s in range(sector_of(IMAGE_AT), sector_of(IMAGE_AT + IMAGE_SIZE - 1) + 1):
            flash[SECTOR_FIRST[s]:SECTOR_FIRST[s] + SECTORS[s]] = b"\xff" * SECTORS[s]
        flash[IMAGE_AT:IMAGE_AT + IMAGE_SIZE] = image_payload()
    elif operation == "erase":
        for s in ERASE_SECTORS:
            flash[SECTOR_FIRST[s]:SECTOR_FIRST[s] + SECTORS[s]] = b"\xff" * SECTORS[s]
    return bytes(flash)


def kvflash_command(operation, work):
    if operation == "program":
        return ["program", os.path.join(work, "image.hex")]
    if operation == "read":
        return ["read", "0x%X" % READ_AT, "+0x%X" % READ_SIZE, os.path.join(work, "read.bin")]
    if operation == "erase":
        return ["erase", "--sectors", "%d-%d" % (ERASE_SECTORS[0], ERASE_SECTORS[-1])]
    return ["--json", "blank-check", "%d-%d" % (CHECK_SECTORS[0], CHECK_SECTORS[-1])]


def last_line(output):
    """What kvflash said of the failure: its "kvflash: ..." line (or a JSON
    failure's text), else its last line."""
    lines = [l.strip() for l in output.splitlines() if l.strip()]
    for l in lines:
        if l.startswith("{"):
            try:
                o = json.loads(l)
            except ValueError:
                continue
            if o.get("ok") is False:
                return str(o.get("text") or o.get("error"))[:300]
        elif l.startswith("kvflash: "):
            return l[len("kvflash: "):][:300]
    return lines[-1][:300] if lines else ""


def judge(operation, code, stdout, flash, work):
    """(verdict, note) for one run."""
    old = old_flash(operation)
    if operation == "blank-check":
        answers = {}
        for line in stdout.splitlines():
            try:
                o = json.loads(line)
            except ValueError:
                continue
            if o.get("operation") == "blank-check" and o.get("ok") and o.get("checked"):
                answers[o["sector"]] = None if o["blank"] else int(o["location"], 16)
        false_blank = [s for s, at in answers.items() if at is None and first_data(old, s) is not None]
        wrong = [s for s, at in answers.items() if at != first_data(old, s)]
        if false_blank:
            return "contradicted", "sector(s) %s holding data reported blank (exit %d)" % (false_blank, code)
        if code == 0:
            return "contradicted", "exit 0, yet sectors hold data"
        unchanged = flash == bytes(old)
        if code == 10 and not wrong and sorted(answers) == list(CHECK_SECTORS) and unchanged:
            return "right", ""
        note = "exit %d" % code
        if code != 10:
            note += ": " + last_line(stdout)
        if wrong:
            note += ", wrong answer (safe side) for sector(s) %s" % wrong
        if not unchanged:
            note += ", flash changed"
        return "honest failure", note
    expected = expected_flash(operation)
    if code != 0:
        return "honest failure", "exit %d%s: %s" % (code, "" if flash == expected else " (flash not as expected)",
                                                   last_line(stdout))
    problems = []
    if flash != expected:
        bad = [i for i in range(FLASH_SIZE) if flash[i] != expected[i]]
        problems.append("flash differs at %d bytes, first at 0x%X (sector %d)" % (len(bad), bad[0], sector_of(bad[0])))
    if operation == "read":
        try:
            with open(os.path.join(work, "read.bin"), "rb") as f:
                got = f.read()
        except OSError:
            got = None
        want = bytes(old[READ_AT:READ_AT + READ_SIZE])
        if got != want:
            if got is None or len(got) != len(want):
                problems.append("read file missing or of the wrong size")
            else:
                bad = [i for i in range(len(want)) if got[i] != want[i]]
                problems.append("read file differs at %d bytes, first at 0x%X" % (len(bad), READ_AT + bad[0]))
    return ("contradicted", "; ".join(problems)) if problems else ("right", "")


def one_run(build, config, operation, seed, work, log):
    """Runs inside the namespace: lpcsim with the config's faults, kvflash with
    its defaults, then the verdict. Returns a dict."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    lpcsim = os.path.join(build, "tools", "lpcsim", "lpcsim")
    kvflash = os.path.join(build, "tools", "kvflash", "kvflash")
    flash_path = os.path.join(work, "flash.bin")
    with open(flash_path, "wb") as f:
        f.write(old_flash(operation))
    if operation == "program":
        write_hex(os.path.join(work, "image.hex"), IMAGE_AT, image_payload())
    faults = dict(CONFIGS)[config]
    sim_out = open(os.path.join(work, "lpcsim.out"), "w")
    sim = subprocess.Popen([lpcsim, "--listen", TARGET_IP, "--flash", flash_path, "--seed", str(seed), *faults],
                           stdout=sim_out, stderr=subprocess.STDOUT)
    time.sleep(0.2)
    if sim.poll() is not None:
        sim_out.close()
        with open(os.path.join(work, "lpcsim.out")) as f:
            return {"verdict": "setup", "note": "lpcsim did not start: " + f.read().strip()}
    argv = [kvflash, "--ip", TARGET_IP, "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378",
            *(["--log", os.path.join(work, "driver.log")] if log else []), *kvflash_command(operation, work)]
    started = time.monotonic()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        code, stdout, stderr = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        code, stdout, stderr = None, e.stdout or "", e.stderr or ""
        stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
        stderr = stderr.decode() if isinstance(stderr, bytes) else stderr
    wall = time.monotonic() - started
    with open(flash_path, "rb") as f:
        at_exit = f.read()
    time.sleep(SETTLE)
    sim.send_signal(signal.SIGTERM)
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait()
    sim_out.close()
    with open(flash_path, "rb") as f:
        flash = f.read()
    with open(os.path.join(work, "kvflash.out"), "w") as f:
        f.write(stdout + stderr)
    if code is None:
        verdict, note = "timed out", "kvflash still running after %d s, stopped" % RUN_TIMEOUT
    else:
        verdict, note = judge(operation, code, stdout + stderr, flash, work)
        if flash != at_exit:
            note += " (the flash changed after kvflash exited)"
    return {"verdict": verdict, "note": note, "code": code, "wall": wall, "output": (stdout + stderr)[-4000:]}


def run_isolated(script, build, config, operation, seed, keep, logs=None):
    """One run in a namespace of its own: this script again under unshare -n.
    With logs, the files of a run that was not right are kept in logs/CONFIG-OPERATION-SEED."""
    work = keep or tempfile.mkdtemp(prefix="kv_confirm_")
    os.makedirs(work, exist_ok=True)
    try:
        r = subprocess.run(["unshare", "-n", sys.executable, script, build, "--inside",
                            "%s:%s:%d" % (config, operation, seed), "--keep", work,
                            *(["--log"] if logs or keep else [])],
                           capture_output=True, text=True, timeout=RUN_TIMEOUT + 120)
        try:
            result = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            result = {"verdict": "setup", "note": "the run gave no result: " + (r.stderr.strip()[-400:] or "?")}
        if logs and result["verdict"] != "right":
            shutil.copytree(work, os.path.join(logs, "%s-%s-%d" % (config, operation, seed)), dirs_exist_ok=True)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    result.update(config=config, operation=operation, seed=seed)
    return result


def parse_only(text):
    config, operation, seed = text.rsplit(":", 2)
    if config not in dict(CONFIGS) or operation not in OPERATIONS:
        sys.exit("--only CONFIG:OPERATION:SEED, CONFIG one of %s, OPERATION one of %s"
                 % (", ".join(c for c, _ in CONFIGS), ", ".join(OPERATIONS)))
    return config, operation, int(seed)


def main():
    parser = argparse.ArgumentParser(description="kvflash's defaults under hostile link faults, judged by the flash")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5, help="seeded runs per configuration and operation")
    parser.add_argument("--first-seed", type=int, default=1, help="lpcsim seed of the first run (default 1)")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="runs at once, each in its own namespace")
    parser.add_argument("--configs", help="comma-separated subset of: " + ", ".join(c for c, _ in CONFIGS))
    parser.add_argument("--operations", help="comma-separated subset of: " + ", ".join(OPERATIONS))
    parser.add_argument("--only", metavar="CONFIG:OPERATION:SEED", help="one run, with kvflash's output")
    parser.add_argument("--keep", metavar="DIR", help="with --only: keep the run's files (flash, lpcsim and kvflash "
                        "output, kvflash's debug log) in DIR")
    parser.add_argument("--logs", metavar="DIR", help="kvflash keeps its debug log (--log); the files of every run "
                        "that was not right are kept in DIR/CONFIG-OPERATION-SEED")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--log", action="store_true", help=argparse.SUPPRESS)
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    script = os.path.abspath(__file__)

    if a.inside:
        config, operation, seed = parse_only(a.inside)
        print(json.dumps(one_run(build, config, operation, seed, a.keep, a.log)))
        return 0
    if a.only:
        config, operation, seed = parse_only(a.only)
        r = run_isolated(script, build, config, operation, seed, a.keep and os.path.abspath(a.keep))
        print(r.get("output", ""))
        print("%s %s seed %d: %s, exit %s, %.2f s %s" % (config, operation, seed, r["verdict"], r.get("code"),
                                                          r.get("wall", 0), r.get("note", "")))
        return 1 if r["verdict"] == "contradicted" else 0

    configs = a.configs.split(",") if a.configs else [c for c, _ in CONFIGS]
    operations = a.operations.split(",") if a.operations else OPERATIONS
    for c in configs:
        if c not in dict(CONFIGS):
            sys.exit("unknown configuration " + c)
    for o in operations:
        if o not in OPERATIONS:
            sys.exit("unknown operation " + o)
    # The long runs first (the mix, programming), so that the last ones to end are short.
    jobs = sorted(((c, o, s) for s in range(a.first_seed, a.first_seed + a.runs)
                   for c in configs for o in operations),
                  key=lambda j: (j[0] != "mix", j[1] != "program", j[1] != "read", j[2]))
    started = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        logs = a.logs and os.path.abspath(a.logs)
        futures = [pool.submit(run_isolated, script, build, c, o, s, None, logs) for c, o, s in jobs]
        for done, f in enumerate(concurrent.futures.as_completed(futures), 1):
            r = f.result()
            results.append(r)
            print("[%d/%d] %s %s seed %d: %s %s" % (done, len(jobs), r["config"], r["operation"], r["seed"],
                                                    r["verdict"], r.get("note", "")), file=sys.stderr, flush=True)

    print("kvflash with its defaults against lpcsim (LPC2378), %d seeded runs per cell (lpcsim --seed %d..%d), "
          "%d at a time, each in its own network namespace; %.0f s in all"
          % (a.runs, a.first_seed, a.first_seed + a.runs - 1, a.jobs, time.monotonic() - started))
    print()
    print("| configuration | lpcsim faults | operation | runs | right | honest failures | contradicted | median wall time |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for c in configs:
        for o in operations:
            cell = [r for r in results if r["config"] == c and r["operation"] == o]
            count = lambda v: sum(r["verdict"] == v for r in cell)
            walls = [r["wall"] for r in cell if "wall" in r]
            other = len(cell) - count("right") - count("honest failure") - count("contradicted")
            print("| %s | `%s` | %s | %d | %d | %d | %d%s | %s |" % (
                c, " ".join(dict(CONFIGS)[c]) or "(none)", o, len(cell), count("right"), count("honest failure"),
                count("contradicted"), " (+%d not judged)" % other if other else "",
                "%.2f s" % statistics.median(walls) if walls else "-"))
    notes = [r for r in sorted(results, key=lambda r: (r["config"], r["operation"], r["seed"]))
             if r["verdict"] != "right"]
    if notes:
        print()
        print("Runs that were not right:")
        print()
        for r in notes:
            print("- %s %s seed %d: %s, %s" % (r["config"], r["operation"], r["seed"], r["verdict"], r.get("note", "")))
            if r["verdict"] in ("contradicted", "timed out", "setup"):
                tail = r.get("output", "").strip().splitlines()[-6:]
                for line in tail:
                    print("    " + line)
    contradicted = [r for r in results if r["verdict"] == "contradicted"]
    if contradicted:
        print()
        print("Reproduce one run: unshare -n sh -c 'ip link set lo up; python3 bench/confirm_table.py %s "
              "--only CONFIG:OPERATION:SEED --keep DIR'" % a.build)
    return 1 if contradicted else 0


if __name__ == "__main__":
    sys.exit(main())
