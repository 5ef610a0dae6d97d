"""The simulated target's UU codec against Python's binascii.

Usage: uu_oracle_test.py LPCSIM_UU_TOOL
"""
import binascii
import random
import subprocess
import sys


def cases():
    rng = random.Random(41825)
    yield b""
    for n in range(1, 46):
        yield bytes(n)                       # all zero: grave accents
        yield b"\xff" * n
        yield bytes([0x20 + (i % 64) for i in range(n)])
        for _ in range(8):
            yield bytes(rng.choice((0, 0, rng.randrange(256))) for _ in range(n))


def main():
    data = list(cases())
    requests = []
    for d in data:
        requests.append("E " + d.hex())
        backtick = binascii.b2a_uu(d, backtick=True).rstrip(b"\n").decode()
        space = binascii.b2a_uu(d).rstrip(b"\n").decode()
        requests.append("D " + backtick)
        requests.append("D " + space)
        requests.append("D " + space.rstrip(" ") if len(space.rstrip(" ")) > 0 else "D " + space)
    run = subprocess.run([sys.argv[1]], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         check=True)
    answers = run.stdout.split("\n")
    failures = 0
    for i, d in enumerate(data):
        encoded, from_backtick, from_space, from_stripped = answers[4 * i:4 * i + 4]
        expected = binascii.b2a_uu(d, backtick=True).rstrip(b"\n").decode()
        checks = [
            ("encode", encoded, expected),
            ("binascii decodes ours", binascii.a2b_uu(encoded).hex(), d.hex()),
            ("decode backtick form", from_backtick, d.hex()),
            ("decode space form", from_space, d.hex()),
            ("decode space form without trailing blanks", from_stripped, d.hex()),
        ]
        for name, got, want in checks:
            if got != want:
                failures += 1
                print(f"{name}: {d.hex()!r}: got {got!r}, want {want!r}")
    print(f"{len(data)} byte strings, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
