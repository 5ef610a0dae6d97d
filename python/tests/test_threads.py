"""Boards from several threads of one process: the second board refused,
the library never unloaded under a call, calls on one board one at a time.
Each run is a process of its own, so that a crash or a hang fails the test
instead of taking pytest with it."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from conftest import HERE, own_ip

WORKER = textwrap.dedent("""
    import sys, time
    from concurrent.futures import ThreadPoolExecutor
    import kestrovan

    threads, flash = int(sys.argv[1]), open(sys.argv[2], "rb").read()
    ips = sys.argv[3:]

    def board(ip):
        return kestrovan.Board(ip=ip, mac="00:00:00:00:00:00", interface="lo", device="LPC2378")

    def station(ip):
        # Until this thread has the driver: the first target reports another
        # part, so its connect fails and closes the library while the other
        # threads try theirs.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with board(ip) as b:
                    return "read ok" if b.read(0x2000, 256) == flash[0x2000:0x2100] else "read wrong"
            except kestrovan.BadInput as e:
                if "one board per process" not in e.text:
                    return "refused: " + e.text.split(" (")[0]
                time.sleep(0.001)
        return "never connected"

    with ThreadPoolExecutor(threads) as pool:
        print(sorted(pool.map(station, ips[:threads])))

    # One board, read from every thread at once.
    def chunk(b, i):
        a = 0x2000 + 0x400 * i
        return b.read(a, 0x400) == flash[a:a + 0x400]

    with board(ips[1]) as b, ThreadPoolExecutor(threads) as pool:
        print(all(pool.map(lambda i: chunk(b, i), range(4 * threads))))
""")


@pytest.mark.parametrize("threads", [2, 4])
def test_boards_from_threads_never_crash_or_hang(start_sim, tmp_path, threads):
    data = random.Random(7).randbytes(0x7E000)
    sims = []
    for i in range(threads):
        # Each target starts with the same flash; the first is another part.
        (tmp_path / ("flash-%s.bin" % own_ip(2 + i))).write_bytes(data)
        sims.append(start_sim(2 + i, *(["--device", "LPC2468"] if i == 0 else [])))
    reference = tmp_path / "reference.bin"
    reference.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    expected = [str(sorted(["read ok"] * (threads - 1) + ["refused: the board reports an LPC2468"])), "True"]
    for run in range(8):
        try:
            r = subprocess.run([sys.executable, "-c", WORKER, str(threads), str(reference), *(s.ip for s in sims)],
                               env=env, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("run %d with %d threads hung" % (run, threads))
        assert r.returncode == 0, "run %d with %d threads: exit %d\n%s" % (run, threads, r.returncode, r.stderr)
        assert r.stdout.splitlines() == expected, r.stdout
