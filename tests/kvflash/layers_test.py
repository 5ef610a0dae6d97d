#!/usr/bin/env python3
"""kvflash's folders stand in layers: each includes only the folders after it
in LAYERS (and its own), never one before it. A folder that is not in the
list fails too, so that a new one is given its place."""
import pathlib
import re
import sys

LAYERS = ["targets", "commands", "board", "input", "output", "settings", "system"]
# settings/ and system/ stand side by side at the bottom: neither includes the other.
SIDE_BY_SIDE = {("settings", "system"), ("system", "settings")}


def main():
    root = pathlib.Path(sys.argv[1])
    failures = []
    folders = sorted(p.name for p in root.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in LAYERS:
            failures.append("%s/ has no place in the layers %s" % (folder, LAYERS))
            continue
        for source in sorted((root / folder).iterdir()):
            for number, line in enumerate(source.read_text().splitlines(), 1):
                m = re.match(r'#include "([a-z_]+)/', line)
                if not m or m.group(1) not in LAYERS or m.group(1) == folder:
                    continue
                other = m.group(1)
                if LAYERS.index(other) < LAYERS.index(folder) or (folder, other) in SIDE_BY_SIDE:
                    failures.append("%s/%s:%d includes %s/, which stands above it or beside it" %
                                    (folder, source.name, number, other))
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("kvflash: %d folders, no include runs upward" % len(folders))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
