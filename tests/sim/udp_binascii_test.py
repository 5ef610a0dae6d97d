"""A host written with Python's binascii programs and reads back the lpcsim
server over UDP: an independent client and codec.

Usage: udp_binascii_test.py LPCSIM
"""
import binascii
import os
import random
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lpcsim_process import LpcsimProcess, listening_on  # noqa: E402

# A loopback address of this process's own, so that test runs of other build
# folders at the same time (also on port 41825) do not meet it.
TARGET = ("127.%d.%d.12" % (10 + os.getpid() % 200, os.getpid() // 200 % 250), 41825)


class Host:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(2)

    def send(self, line):
        self.sock.sendto(line.encode("latin-1") + b"\r\n", TARGET)

    def line(self):
        data, source = self.sock.recvfrom(2048)
        assert source == TARGET, source
        assert data.endswith(b"\r\n"), data
        return data[:-2].decode("latin-1")

    def ask(self, line, count=1):
        self.send(line)
        return [self.line() for _ in range(count)]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "flash.bin")
        server = LpcsimProcess(sys.argv[1], listening_on("%s:%d" % TARGET, "--flash", image),
                               os.path.join(scratch, "lpcsim.out"))
        with server:
            check(server.output().startswith("listening on %s:%d" % TARGET), "not listening")
            host = Host()
            check(host.ask("?") == ["Synchronized"], "handshake")
            check(host.ask("Synchronized") == ["OK"], "handshake word")
            check(host.ask("O 40523") == ["0"], "unlock")

            rng = random.Random(5)
            data = bytes(rng.choice((0, rng.randrange(256))) for _ in range(1024))  # zeros: grave accents
            for block in range(0, 1024, 512):
                chunk = data[block:block + 512]
                check(host.ask(f"W {0x40001000 + block} {len(chunk)}") == ["0"], "W")
                for off in range(0, len(chunk), 45):
                    host.send(binascii.b2a_uu(chunk[off:off + 45], backtick=True).rstrip(b"\n").decode())
                check(host.ask(str(sum(chunk))) == ["OK"], "write checksum")
            check(host.ask("P 9 9") == ["0"], "prepare")
            check(host.ask(f"C {0x10000} {0x40001000} 1024") == ["0"], "copy")

            answer = host.ask(f"R {0x10000} 1024", 1 + 21)  # "0", 20 lines, checksum
            check(answer[0] == "0", "R")
            first = b"".join(binascii.a2b_uu(l) for l in answer[1:21])
            check(int(answer[21]) == sum(first), "first read checksum")
            host.send("OK")
            rest = [host.line() for _ in range(4)]  # 124 bytes: 3 lines, checksum
            second = b"".join(binascii.a2b_uu(l) for l in rest[:3])
            check(int(rest[3]) == sum(second), "second read checksum")
            host.send("OK")
            check(first + second == data, "read back differs")
            with open(image, "rb") as f:
                f.seek(0x10000)
                check(f.read(1024) == data, "flash image file differs")
        out = server.output()
        check("bytes written 1024, read 1024" in out, out)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
