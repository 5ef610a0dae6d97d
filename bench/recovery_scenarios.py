#!/usr/bin/env python3
"""How kvflash, with its defaults, comes through the link faults that used to
make a run crawl or end: each scenario runs kvflash against lpcsim over UDP a
few times and judges every run from lpcsim's flash file and the file read,
not from the exit code alone:

  right         exit 0 (blank-check: exit 10, some sectors hold data) and the
                flash, the file read and every sector's answer as expected;
  failed        a non-zero exit (or, for blank-check, a wrong answer on the
                safe side): the failure was reported;
  contradicted  exit 0 with the flash or the file read wrong, or a sector
                holding data reported blank;
  stopped       kvflash still running after --timeout seconds.

Prints a Markdown table (scenario, runs, right, failed, contradicted,
stopped, median time, time of the same work on a clean link) and, for every
run that was not right, the command lines, the last lines kvflash printed and
where its decoded debug log is. Exits with 1 when a run was contradicted.

Run it in a network namespace of its own (the targets listen on 127.0.0.10
and up, port 41825):

    unshare -n sh -c 'ip link set lo up; python3 bench/recovery_scenarios.py build'
    ... python3 bench/recovery_scenarios.py build --quick --jobs 4
    ... python3 bench/recovery_scenarios.py build --scenarios reset-200ms,jitter-read
    ... python3 bench/recovery_scenarios.py build --only reset-200ms:1 --keep DIR

--list names the scenarios and their runs.
"""
import argparse
import concurrent.futures
import json
import os
import queue
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from confirm_table import FLASH_SIZE, SECTOR_FIRST, SECTORS, first_data, last_line, sector_of
from intel_hex import write_hex

FIRST_ADDRESS = 10  # the targets listen on 127.0.0.10, .11, ...
READ_AT = 0x9000
CHECK_SECTORS = range(2, 14)
MIX27 = ["--reorder", "0.005", "--reorder-in", "0.005", "--late-duplicate", "0.015:0.5-60",
         "--late-duplicate-in", "0.015:0.5-60", "--drop", "0.01"]
ALL3 = ["--drop", "0.03", "--duplicate", "0.03", "--duplicate-in", "0.03", "--reorder", "0.03",
        "--reorder-in", "0.03", "--late-duplicate", "0.03:0.5-500", "--late-duplicate-in", "0.03:0.5-500"]
# A late copy of one command the host sent: rare enough that, for the seeds
# chosen, the erase is the only datagram copied.
LATE_ERASE_P = 0.0001
LATE_ERASE_MS = (300, 1000)
RECEIVE_SIDE = ["--rx-queue", "4", "--line-time", "300"]


class Scenario:
    """One row: an operation on a size of data, lpcsim faults for each run
    (a function of the run's number and of what a clean run of the same work
    looked like), kvflash options beyond its defaults, and the clean work
    it is compared with."""

    def __init__(self, name, operation, size, runs, quick_runs, faults, kvflash=(), timing=(), trace=False,
                 settle=0.3, quick=True, what=""):
        self.name, self.operation, self.size = name, operation, size
        self.runs, self.quick_runs = runs, quick_runs
        self.faults, self.kvflash, self.timing = faults, list(kvflash), list(timing)
        self.trace, self.settle, self.quick, self.what = trace, settle, quick, what


def seeded(faults):
    return lambda run, clean: ["--seed", str(run), *faults]


def at_fraction(option, down):
    """A fault after a quarter, half and three quarters of the datagrams of a
    clean run of the same work: one position per run."""
    def faults(run, clean):
        n = max(1, clean["datagrams_in"] * (1 + (run - 1) % 3) // 4)
        return [option, "%d:%s" % (n, down)]
    return faults


def late_erase(run, clean):
    return ["--seed", str(clean["erase_seeds"][run - 1]), "--late-duplicate-in",
            "%g:%d-%d" % (LATE_ERASE_P, *LATE_ERASE_MS)]


SCENARIOS = [
    Scenario("late-erase", "program", 256 * 1024, 5, 2, late_erase, timing=["--timing", "datasheet"], trace=True,
             settle=1.2, what="a late copy of the erase command, 300-1000 ms after it, while the program writes "
             "(256 KB, lpcsim --timing datasheet)"),
    Scenario("reorder-3%", "program", 64 * 1024, 3, 1, seeded(["--reorder", "0.03", "--reorder-in", "0.03"]),
             what="3 % reordering both ways"),
    Scenario("reset-200ms", "program", 64 * 1024, 3, 1, at_fraction("--reset-at", "200"),
             what="a reset after 1/4, 1/2 or 3/4 of the program's datagrams, down 200 ms"),
    Scenario("reset-3s", "program", 64 * 1024, 3, 1, at_fraction("--reset-at", "3000"),
             what="a reset after 1/4, 1/2 or 3/4 of the program's datagrams, down 3 s"),
    Scenario("outage-program", "program", 64 * 1024, 2, 1, at_fraction("--outage", "25"),
             what="a 25 s outage after 1/4 or 1/2 of the program's datagrams"),
    Scenario("outage-read", "read", 64 * 1024, 2, 1, at_fraction("--outage", "25"),
             what="a 25 s outage after 1/4 or 1/2 of the read's datagrams"),
    Scenario("jitter-program", "program", 16 * 1024, 3, 1, seeded(["--jitter", "300"]),
             what="answers delayed 0-300 ms at random (16 KB)"),
    Scenario("jitter-read", "read", 16 * 1024, 3, 1, seeded(["--jitter", "300"]),
             what="answers delayed 0-300 ms at random (16 KB)"),
    Scenario("jitter-blank", "blank-check", 0, 3, 1, seeded(["--jitter", "300"]),
             what="answers delayed 0-300 ms at random (sectors 2-13)"),
    Scenario("all-3%", "program", 64 * 1024, 3, 1, seeded(ALL3), quick=False,
             what="every fault kind at 3 % at once: " + " ".join(ALL3)),
    Scenario("mix27-program", "program", 64 * 1024, 10, 3, seeded(MIX27), what=" ".join(MIX27)),
    Scenario("mix27-read", "read", 64 * 1024, 10, 3, seeded(MIX27), what=" ".join(MIX27)),
    Scenario("rxq-auto", "program", 64 * 1024, 1, 1, seeded(RECEIVE_SIDE),
             what="kvflash --delay auto against " + " ".join(RECEIVE_SIDE)),
    Scenario("rxq-delay0", "program", 64 * 1024, 1, 1, seeded(RECEIVE_SIDE), kvflash=["--delay", "0"],
             what="kvflash --delay 0 against " + " ".join(RECEIVE_SIDE) +
             "; its clean time is rxq-auto's run"),
]
BY_NAME = {s.name: s for s in SCENARIOS}


# --- what a run starts from and must end with -----------------------------

def old_flash(operation):
    """Random bytes (never 0xFF) below 0x28000 but the protection word; for
    blank-check a mix of blank sectors and sectors whose data is one byte, the
    last word or everything."""
    rng = random.Random("recovery-" + operation)
    flash = bytearray(b"\xff" * FLASH_SIZE)
    if operation != "blank-check":
        flash[0:0x28000] = bytes(rng.randrange(255) for _ in range(0x28000))
        flash[0x1FC:0x200] = b"\xff\xff\xff\xff"
        return bytes(flash)
    for sector, offset, data in [(2, 0, bytes(rng.randrange(255) for _ in range(SECTORS[2]))),
                                 (3, SECTORS[3] - 1, b"\x00"), (5, 0x123, b"\xfe"),
                                 (8, SECTORS[8] - 4, b"\x12\x34\x56\x78"), (13, 0, b"\x7f")]:
        at = SECTOR_FIRST[sector] + offset
        flash[at:at + len(data)] = data
    return bytes(flash)


def payload(size):
    return random.Random("recovery-image-%d" % size).randbytes(size)


def expected_flash(operation, size):
    flash = bytearray(old_flash(operation))
    if operation == "program":
        for s in range(sector_of(0x2000), sector_of(0x2000 + size - 1) + 1):
            flash[SECTOR_FIRST[s]:SECTOR_FIRST[s] + SECTORS[s]] = b"\xff" * SECTORS[s]
        flash[0x2000:0x2000 + size] = payload(size)
    return bytes(flash)


def kvflash_operation(operation, size, work):
    if operation == "program":
        return ["program", os.path.join(work, "image.hex")]
    if operation == "read":
        return ["read", "0x%X" % READ_AT, "+0x%X" % size, os.path.join(work, "read.bin")]
    return ["--json", "blank-check", "%d-%d" % (CHECK_SECTORS[0], CHECK_SECTORS[-1])]


def judge(operation, size, code, output, flash, work):
    """(verdict, note) of one run."""
    old = old_flash(operation)
    if operation == "blank-check":
        answers = {}
        for line in output.splitlines():
            try:
                o = json.loads(line)
            except ValueError:
                continue
            if isinstance(o, dict) and o.get("operation") == "blank-check" and o.get("ok") and o.get("checked"):
                answers[o["sector"]] = None if o["blank"] else int(o["location"], 16)
        false_blank = [s for s, at in answers.items() if at is None and first_data(old, s) is not None]
        wrong = [s for s, at in answers.items() if at != first_data(old, s)]
        if false_blank:
            return "contradicted", "sector(s) %s holding data reported blank (exit %d)" % (false_blank, code)
        if code == 0:
            return "contradicted", "exit 0, yet sectors hold data"
        if code == 10 and not wrong and sorted(answers) == list(CHECK_SECTORS) and flash == old:
            return "right", ""
        note = "exit %d" % code + ("" if code == 10 else ": " + last_line(output))
        if wrong:
            note += ", wrong answer (safe side) for sector(s) %s" % wrong
        if flash != old:
            note += ", flash changed"
        return "failed", note
    expected = expected_flash(operation, size)
    if code != 0:
        return "failed", "exit %d%s: %s" % (code, "" if flash == expected else " (flash not as expected)",
                                            last_line(output))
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
        want = old[READ_AT:READ_AT + size]
        if got != want:
            if got is None or len(got) != len(want):
                problems.append("read file missing or of the wrong size")
            else:
                bad = [i for i in range(len(want)) if got[i] != want[i]]
                problems.append("read file differs at %d bytes, first at 0x%X" % (len(bad), READ_AT + bad[0]))
    return ("contradicted", "; ".join(problems)) if problems else ("right", "")


# --- one run ----------------------------------------------------------------

def one_run(build, scenario, lpcsim_faults, kvflash_extra, address, work, timeout, trace):
    """lpcsim with the faults at address, kvflash with its defaults and the
    scenario's options, the verdict from the flash file. Returns a dict."""
    lpcsim = os.path.join(build, "tools", "lpcsim", "lpcsim")
    kvflash = os.path.join(build, "tools", "kvflash", "kvflash")
    os.makedirs(work, exist_ok=True)
    flash_path = os.path.join(work, "flash.bin")
    with open(flash_path, "wb") as f:
        f.write(old_flash(scenario.operation))
    if scenario.operation == "program":
        write_hex(os.path.join(work, "image.hex"), 0x2000, payload(scenario.size))
    for name in ("read.bin", "driver.log"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))
    sim_argv = [lpcsim, "--listen", address, "--flash", flash_path, *scenario.timing, *lpcsim_faults,
                *(["--trace"] if trace else [])]
    sim_out_path = os.path.join(work, "lpcsim.out")
    sim_out = open(sim_out_path, "w")
    sim = subprocess.Popen(sim_argv, stdout=sim_out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(sim_out_path) as f:
            if "listening on" in f.read(4096):
                break
        if sim.poll() is not None:
            break
        time.sleep(0.02)
    if sim.poll() is not None:
        sim_out.close()
        with open(sim_out_path) as f:
            return {"verdict": "setup", "note": "lpcsim did not start: " + f.read().strip()[-300:]}
    log_path = os.path.join(work, "driver.log")
    argv = [kvflash, "--ip", address, "--mac", "00:00:00:00:00:00", "--if", "lo", "--device", "LPC2378", "-q",
            "--log", log_path, *kvflash_extra, *kvflash_operation(scenario.operation, scenario.size, work)]
    started = time.monotonic()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        code, output = r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        code = None
        output = "".join(x.decode(errors="replace") if isinstance(x, bytes) else (x or "")
                         for x in (e.stdout, e.stderr))
    wall = time.monotonic() - started
    with open(flash_path, "rb") as f:
        at_exit = f.read()
    time.sleep(scenario.settle)  # late copies still on their way reach the target
    sim.send_signal(signal.SIGTERM)
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait()
    sim_out.close()
    with open(flash_path, "rb") as f:
        flash = f.read()
    with open(sim_out_path, errors="replace") as f:
        sim_text = f.read()
    with open(os.path.join(work, "kvflash.out"), "w") as f:
        f.write(output)
    m = re.search(r"datagrams in (\d+)", sim_text)
    injected = re.search(r"faults injected (\d+)", sim_text)
    result = {"code": code, "wall": wall, "output": output, "datagrams_in": int(m.group(1)) if m else 0,
              "injected": int(injected.group(1)) if injected else 0, "sim_argv": sim_argv, "argv": argv,
              "trace": sim_text if trace else ""}
    if code is None:
        result.update(verdict="stopped", note="kvflash still running after %d s, stopped" % timeout)
    else:
        verdict, note = judge(scenario.operation, scenario.size, code, output, flash, work)
        if flash != at_exit:
            note += " (the flash changed after kvflash exited)"
        result.update(verdict=verdict, note=note)
    return result


def copied_erase(trace):
    """Whether the late copies of the trace were exactly one, of the erase,
    handled while kvflash still talked to the target."""
    lines = [l for l in trace.splitlines() if l.startswith("rx ")]
    copies = [i for i, l in enumerate(lines) if "(late copy)" in l]
    if len(copies) != 1 or not lines[copies[0]].split('"', 1)[-1].startswith("E "):
        return False, "late copies: %s" % ([lines[i][:60] for i in copies] or "none")
    if copies[0] == len(lines) - 1:
        return False, "the erase's copy came after kvflash's last datagram"
    return True, ""


# --- seeds whose one late copy is the erase ----------------------------------

MASK = (1 << 64) - 1


class SplitMix:
    """lpcsim's fault generator, as its server draws it."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def unit(self):
        return (self.next() >> 11) * 2.0 ** -53


def erase_seeds(erase_index, datagrams, count):
    """Seeds for which lpcsim's server copies the erase_index-th datagram it
    handles (1-based) and no other of the first datagrams + 500: its draws are
    one per datagram handled and one for the copy's delay."""
    seeds = []
    seed = 0
    while len(seeds) < count:
        seed += 1
        g = SplitMix(seed ^ 0x6C617465)
        if any(g.unit() < LATE_ERASE_P for _ in range(erase_index - 1)) or g.unit() >= LATE_ERASE_P:
            continue
        g.next()  # the delay
        if all(g.unit() >= LATE_ERASE_P for _ in range(datagrams + 500)):
            seeds.append(seed)
    return seeds


# --- the table --------------------------------------------------------------

def plan(scenarios, quick):
    return [(s, run) for s in scenarios for run in range(1, (s.quick_runs if quick else s.runs) + 1)]


def commit_of(root):
    try:
        r = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return r.stdout.strip() + (" (with local changes)" if dirty else "") if r.returncode == 0 else "?"
    except OSError:
        return "?"


def shell_line(argv, work):
    return " ".join(a.replace(work, "$WORK") if " " not in a else "'%s'" % a.replace(work, "$WORK") for a in argv)


def main():
    parser = argparse.ArgumentParser(description="kvflash's defaults through link faults, judged by the flash")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--quick", action="store_true", help="fewer runs per scenario, and not all-3%% (which "
                        "may take many minutes) unless --scenarios names it")
    parser.add_argument("--jobs", type=int, default=1, help="runs at once, each target on its own loopback address")
    parser.add_argument("--scenarios", help="comma-separated subset (see --list)")
    parser.add_argument("--only", metavar="SCENARIO:RUN", help="one run, with kvflash's output")
    parser.add_argument("--keep", metavar="DIR", help="with --only: keep the run's files in DIR")
    parser.add_argument("--logs", metavar="DIR", help="keep the files of every run that was not right in "
                        "DIR/SCENARIO-RUN (default: a new temporary directory, named at the end)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds before a kvflash run is stopped")
    parser.add_argument("--list", action="store_true", help="the scenarios and their runs")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    if a.list:
        for s in SCENARIOS:
            quick = "%d with --quick" % s.quick_runs if s.quick else "not with --quick"
            print("%-15s %-11s %4d KB  %2d runs (%s)  %s" % (s.name, s.operation, s.size // 1024, s.runs, quick,
                                                            s.what))
        return 0
    only = None
    if a.only:
        name, _, run = a.only.partition(":")
        if name not in BY_NAME or not run.isdigit():
            sys.exit("--only SCENARIO:RUN, SCENARIO one of " + ", ".join(BY_NAME))
        only = (BY_NAME[name], int(run))
        scenarios = [only[0]]
    elif a.scenarios:
        scenarios = []
        for name in a.scenarios.split(","):
            if name not in BY_NAME:
                sys.exit("unknown scenario %s (one of %s)" % (name, ", ".join(BY_NAME)))
            scenarios.append(BY_NAME[name])
    else:
        # --quick leaves out what may take many minutes, unless named.
        scenarios = [s for s in SCENARIOS if s.quick or not a.quick]
    if any(s.name == "rxq-delay0" for s in scenarios) and BY_NAME["rxq-auto"] not in scenarios:
        scenarios = scenarios + [BY_NAME["rxq-auto"]]

    scratch = tempfile.mkdtemp(prefix="kv_recovery_")
    addresses = queue.Queue()
    for k in range(max(1, a.jobs)):
        addresses.put("127.0.0.%d" % (FIRST_ADDRESS + k))
    lock = threading.Lock()
    counter = [0]

    def run_on_an_address(scenario, faults, extra, keep=None, trace=False):
        address = addresses.get()
        try:
            with lock:
                counter[0] += 1
                work = keep or os.path.join(scratch, "run%d" % counter[0])
            return one_run(build, scenario, faults, extra, address, work, a.timeout, trace or scenario.trace), work
        finally:
            addresses.put(address)

    started = time.monotonic()
    commit = commit_of(root)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs))
    # The clean work of each scenario: twice, the faster counts; its
    # datagrams place the resets and outages, its trace the erase.
    clean = {}
    futures = {}
    for s in scenarios:
        key = (s.operation, s.size, tuple(s.timing))
        if key not in futures:
            futures[key] = [pool.submit(run_on_an_address, s, [], [], None, s.trace) for _ in range(2)]
        clean[s.name] = key
    clean_results = {}
    for key, fs in futures.items():
        results = [f.result()[0] for f in fs]
        bad = [r for r in results if r["verdict"] != "right"]
        if bad:
            sys.exit("a clean run of %s was not right: %s %s\n%s" % (key[0], bad[0]["verdict"], bad[0].get("note", ""),
                                                                     bad[0].get("output", "")[-2000:]))
        best = min(results, key=lambda r: r["wall"])
        info = {"wall": best["wall"], "datagrams_in": best["datagrams_in"]}
        rx = [l for l in best["trace"].splitlines() if l.startswith("rx ")]
        erase = [i for i, l in enumerate(rx, 1) if l.split('"', 1)[-1].startswith("E ")]
        info["erase_index"] = erase[0] if erase else 0
        clean_results[key] = info
    for s in scenarios:
        info = clean_results[clean[s.name]]
        if s.name == "late-erase":
            if not info["erase_index"]:
                sys.exit("a clean program sent no erase command")
            info["erase_seeds"] = erase_seeds(info["erase_index"], info["datagrams_in"],
                                              max(s.runs, only[1] if only else 0))

    if only:
        s, run = only
        info = clean_results[clean[s.name]]
        keep = os.path.abspath(a.keep) if a.keep else None
        r, work = run_on_an_address(s, s.faults(run, info), s.kvflash, keep)
        if s.name == "late-erase" and r["verdict"] in ("right", "failed"):
            happened, why = copied_erase(r["trace"])
            if not happened:
                r["note"] += " (not as planned: %s)" % why
        print(r.get("output", ""))
        print("lpcsim " + shell_line(r.get("sim_argv", [])[1:], work))
        print("kvflash " + shell_line(r.get("argv", [])[1:], work))
        print("%s run %d: %s, exit %s, %.2f s (clean %.2f s), %s" % (s.name, run, r["verdict"], r.get("code"),
                                                                     r.get("wall", 0), info["wall"], r.get("note", "")))
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)
        return 1 if r["verdict"] == "contradicted" else 0

    jobs = plan(scenarios, a.quick)
    # The long ones first, so that the last to end are short.
    order = {"outage-program": 0, "outage-read": 0, "all-3%": 1, "rxq-delay0": 1, "jitter-program": 2}
    jobs.sort(key=lambda j: (order.get(j[0].name, 3), j[1]))
    futures = {}
    for s, run in jobs:
        info = clean_results[clean[s.name]]
        futures[pool.submit(run_on_an_address, s, s.faults(run, info), s.kvflash)] = (s, run)
    results = []
    for done, f in enumerate(concurrent.futures.as_completed(futures), 1):
        s, run = futures[f]
        r, work = f.result()
        r.update(scenario=s.name, run=run, work=work)
        if s.name == "late-erase" and r["verdict"] in ("right", "failed"):
            happened, why = copied_erase(r["trace"])
            if not happened:
                r["verdict"] = "not as planned"
                r["note"] = why
        results.append(r)
        print("[%d/%d] %s run %d: %s, %.1f s %s" % (done, len(jobs), s.name, run, r["verdict"], r.get("wall", 0),
                                                    r.get("note", "")), file=sys.stderr, flush=True)
    pool.shutdown()

    logs = os.path.abspath(a.logs) if a.logs else None
    notes = sorted((r for r in results if r["verdict"] != "right"), key=lambda r: (r["scenario"], r["run"]))
    if notes and not logs:
        logs = tempfile.mkdtemp(prefix="kv_recovery_logs_")
    for r in notes:
        dest = os.path.join(logs, "%s-%d" % (r["scenario"], r["run"]))
        shutil.copytree(r["work"], dest, dirs_exist_ok=True)
        decoded = os.path.join(dest, "driver.txt")
        kvflash = os.path.join(build, "tools", "kvflash", "kvflash")
        if os.path.exists(os.path.join(dest, "driver.log")):
            subprocess.run([kvflash, "log-decode", os.path.join(dest, "driver.log"), "-o", decoded],
                           capture_output=True)
        r["logs"] = dest

    print("kvflash with its defaults against lpcsim (LPC2378) over UDP, commit %s; %s, %d at a time; %.0f s in all"
          % (commit, "--quick" if a.quick else "all runs", max(1, a.jobs), time.monotonic() - started))
    print()
    print("| scenario | operation | runs | right | failed (reported) | contradicted | stopped | median time | "
          "time clean |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for s in scenarios:
        cell = [r for r in results if r["scenario"] == s.name]
        if not cell:
            continue
        count = lambda v: sum(r["verdict"] == v for r in cell)
        other = len(cell) - count("right") - count("failed") - count("contradicted") - count("stopped")
        walls = [r["wall"] for r in cell if "wall" in r]
        clean_wall = clean_results[clean[s.name]]["wall"]
        if s.name == "rxq-delay0":
            autos = [r["wall"] for r in results if r["scenario"] == "rxq-auto" and "wall" in r]
            clean_wall = statistics.median(autos) if autos else clean_wall
        print("| %s | %s %s | %d | %d | %d | %d%s | %d | %s | %.2f s |" % (
            s.name, s.operation, "%d KB" % (s.size // 1024) if s.size else "2-13", len(cell), count("right"),
            count("failed"), count("contradicted"), " (+%d not judged)" % other if other else "", count("stopped"),
            "%.2f s" % statistics.median(walls) if walls else "-", clean_wall))
    print()
    for s in scenarios:
        print("- %s: %s" % (s.name, s.what))
    if notes:
        print()
        print("Runs that were not right (files, with the decoded debug log driver.txt, in %s):" % logs)
        for r in notes:
            print()
            print("- %s run %d: %s, %.1f s, %s" % (r["scenario"], r["run"], r["verdict"], r.get("wall", 0),
                                                   r.get("note", "")))
            if "argv" in r:
                print("    lpcsim " + shell_line(r["sim_argv"][1:], r["work"]))
                print("    kvflash " + shell_line(r["argv"][1:], r["work"]))
            for line in r.get("output", "").strip().splitlines()[-6:]:
                print("    | " + line)
            print("    files: %s" % r["logs"])
        print()
        print("Reproduce one run: unshare -n sh -c 'ip link set lo up; python3 bench/recovery_scenarios.py %s "
              "--only SCENARIO:RUN --keep DIR'" % a.build)
    shutil.rmtree(scratch, ignore_errors=True)
    return 1 if any(r["verdict"] == "contradicted" for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
