"""run_boards: four boards at once, a process each, one of them failing."""

import pytest

import kestrovan
from conftest import BLINKY, connect, round_trip


def flash(board, serial, *, progress):
    board.program(BLINKY, tasks=[kestrovan.Bytes(0x7C000, serial)], progress=progress)
    return board.read(0x7C000, len(serial))


# spawn is Windows' way: the boards, the work and the results go by pickle.
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_four_boards_one_failing(start_sim, context):
    # The third target refuses every copy into flash.
    sims = [start_sim(2 + i, *(["--refuse", "C=9"] if i == 2 else [])) for i in range(4)]
    seen = {}

    def progress(index, p):
        seen.setdefault(index, set()).add(p.operation)

    jobs = [(connect(s), b"SN-%d" % i) for i, s in enumerate(sims)]
    results = kestrovan.run_boards(flash, jobs, at_once=4, progress=progress, context=context)
    assert [(r.index, r.ip, r.ok) for r in results] == [(i, s.ip, i != 2) for i, s in enumerate(sims)], results
    assert [r.value for r in results] == [b"SN-0", b"SN-1", None, b"SN-3"]
    error = results[2].error
    assert isinstance(error, kestrovan.Refused) and (error.return_code, error.ip) == (9, sims[2].ip)
    round_trip(error)
    for i, s in enumerate(sims):
        if i != 2:
            assert s.flash()[0x7C000:0x7C004] == b"SN-%d" % i
    # The failing board was refused at its first copy, after its erase.
    assert seen[0] == {"erase", "program", "verify"} and seen[2] == {"erase"}


def crash(board, *, progress):
    import os

    os._exit(3)


def test_a_process_that_dies_is_that_boards_result(start_sim):
    sims = [start_sim(2), start_sim(3)]
    results = kestrovan.run_boards(crash, [connect(sims[0])], at_once=1)
    assert "ended without a result (exit code 3)" in str(results[0].error)
    results = kestrovan.run_boards(lambda b, *, progress: b.info().device, [connect(s) for s in sims], at_once=1)
    assert [r.value for r in results] == ["LPC2378", "LPC2378"]
