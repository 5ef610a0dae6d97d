"""lpcsim run as a process for the Python tests: started with its arguments,
its standard output and error (the "listening on" line, the trace, the
summary) in a file, waited for until it listens, stopped with SIGTERM (SIGKILL
if it does not end). The one place that starts lpcsim as a process for the
Python tests (python/tests, tests/kvflash); the C++ one is lpcsim_process.h.

    sim = LpcsimProcess(program, ["--listen", ip, "--flash", path, "--trace"], out_path).start()
    ...
    sim.stop()

or as a context manager (started on entry, stopped on exit).
"""

import json
import os
import signal
import subprocess
import time


def listening_on(listen, *args):
    """The arguments of an lpcsim that listens on listen ("address" or
    "address:port"), followed by args."""
    return ["--listen", listen, *args]


class LpcsimProcess:
    """An lpcsim process, its output in out_path; run by the command that
    wrapper names, when given (such as ["nsenter", "-t", pid, "-n"])."""

    def __init__(self, program, args, out_path, wrapper=()):
        self.program = program
        self.wrapper = list(wrapper)
        self.args = list(args)
        self.out_path = out_path
        self.proc = None
        self._out = None
        self.flash_path = None
        for i, arg in enumerate(self.args[:-1]):
            if arg == "--flash":
                self.flash_path = self.args[i + 1]

    def start(self, timeout=10):
        """Starts it and waits until it listens; RuntimeError with its output
        when it ends or stays silent for timeout seconds instead."""
        self._out = open(self.out_path, "w+")
        self.proc = subprocess.Popen([*self.wrapper, self.program, *self.args], stdout=self._out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while "listening on" not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                text = self.output()
                self.stop()
                raise RuntimeError("lpcsim did not start: " + text)
            time.sleep(0.01)
        return self

    def stop(self, timeout=10):
        """SIGTERM (it prints its summary then) and its exit status; SIGKILL
        (and None) when it has not ended within timeout seconds."""
        status = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                    return None
            status = self.proc.returncode
        if self._out is not None:
            self._out.close()
            self._out = None
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def output(self):
        """What it wrote so far (or in all, once stopped)."""
        with open(self.out_path) as f:
            return f.read()

    def received(self):
        """The command lines it received, in order (from its trace)."""
        lines = []
        for line in self.output().splitlines():
            if line.startswith("rx "):
                text = line.split(" ", 2)[2]
                try:
                    text = json.loads(text)
                except ValueError:
                    pass
                lines.append(text.rstrip("\r\n"))
        return lines

    def flash(self):
        """Its flash file (the value of --flash) as it is now."""
        with open(self.flash_path, "rb") as f:
            return f.read()
