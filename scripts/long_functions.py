#!/usr/bin/env python3
"""Lists the C++ functions of the given folders that are longer than LIMIT
lines: a definition whose signature starts at column 0 (or one indentation
in, a class member) and ends with "{", measured to the brace that closes it
at the same indentation. A reading aid, not a check.
    python3 scripts/long_functions.py 120 src tools"""
import pathlib
import re
import sys

CONTROL = re.compile(r"^\s*(namespace|struct|class|enum|if|for|while|switch|else|do|catch|try|return|\}|const auto|auto)\b")


def main():
    limit = int(sys.argv[1])
    files = []
    for root in sys.argv[2:]:
        path = pathlib.Path(root)
        files += sorted(path.rglob("*.cpp")) if path.is_dir() else [path]
    for path in files:
        lines = path.read_text().split("\n")
        for i, line in enumerate(lines):
            if not line.rstrip().endswith("{") or ")" not in line:
                continue
            k = i  # back to the signature's first line
            while k > 0 and lines[k - 1].strip() and not re.search(r"[;{}]\s*$", lines[k - 1]) \
                    and not lines[k - 1].lstrip().startswith(("//", "#")):
                k -= 1
            first = lines[k]
            indent = re.match(r"^(\s*)", first).group(1)
            if len(indent) > 4 or CONTROL.match(first) or "(" not in first or "=" in first.split("(")[0]:
                continue
            for j in range(i + 1, len(lines)):
                if lines[j] == indent + "}":
                    if j - k + 1 > limit:
                        print("%4d %s:%d %s" % (j - k + 1, path, k + 1, first.strip()[:80]))
                    break


if __name__ == "__main__":
    main()
