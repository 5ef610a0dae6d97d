#!/usr/bin/env bash
# The Python package kestrovan:
#   - its type hints checked by mypy --strict;
#   - its pytest suite against lpcsim processes on loopback (a run that
#     collects no test fails the stage);
#   - its wheel and sdist built offline (build/python), the wheel installed
#     with pip --no-index into a fresh virtual environment, and a short
#     station script run from there that programs, verifies and reads back
#     an image, with lpcsim's flash file compared with the image.
# Needs the Linux build (build/, or KV_BUILD).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages $KV_PYTHON_PACKAGES

root=$PWD
build=${KV_BUILD:-$root/build}
# Debian's Python, which the packages above serve.
python=${KV_PYTHON:-/usr/bin/python3}
started=$(date +%s)
step() { echo "-- $* ($(( $(date +%s) - started )) s)"; }

tmp=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step "library, lpcsim, wheel and sdist"
cmake --build "$build" -j "$(kv_jobs)" --target KestrovanARMEthernet lpcsim >/dev/null
cmake --build "$build" --target kv_python_dist >"$tmp/dist.log" 2>&1 || { cat "$tmp/dist.log"; exit 1; }
ls "$build"/python/kestrovan-*.whl "$build"/python/kestrovan-*.tar.gz

step "type check (mypy --strict)"
# As on Linux and as on Windows, where the library is found and loaded otherwise.
(cd python && "$python" -m mypy --strict --cache-dir "$tmp/mypy" kestrovan &&
  "$python" -m mypy --strict --platform win32 --cache-dir "$tmp/mypy-win32" kestrovan)

step "pytest against lpcsim"
library=$build/src/libKestrovanARMEthernet.so.2
status=0
KESTROVAN_LIBRARY=$library KV_LPCSIM=$build/tools/lpcsim/lpcsim KV_BUILD=$build \
  "$python" -m pytest -q -p no:cacheprovider python/tests || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no test" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi

step "the wheel in a fresh virtual environment, offline"
"$python" -m venv "$tmp/venv"
"$tmp/venv/bin/pip" install --no-index --quiet "$build"/python/kestrovan-*.whl
"$tmp/venv/bin/python" -c 'import kestrovan, sys; assert kestrovan.__file__.startswith(sys.prefix), kestrovan.__file__'

step "a station script from the virtual environment against lpcsim"
sim_ip=127.0.0.80
"$build/tools/lpcsim/lpcsim" --listen "$sim_ip" --flash "$tmp/flash.bin" >"$tmp/lpcsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 500); do grep -q listening "$tmp/lpcsim.out" && break; sleep 0.01; done
cat >"$tmp/station.py" <<'PY'
import sys, kestrovan
image, serial = sys.argv[1], b"SN-0000080"
with kestrovan.Board(ip=sys.argv[2], mac="00:00:00:00:00:00", interface="lo", device="LPC2378") as board:
    print(board.info())
    summary = board.program(image, tasks=[kestrovan.Bytes(0x7C000, serial)], verify=True)
    board.verify(image)
    assert board.read(0x7C000, len(serial)) == serial
    blinky = board.read(0x2000, 0x68)
    print(summary, blinky[:8].hex())
PY
(cd "$tmp" && KESTROVAN_LIBRARY=$library "$tmp/venv/bin/python" station.py "$root/examples/blinky.hex" "$sim_ip")
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
# What the board must hold: blank flash, the image (by srec_cat) and the serial.
printf 'SN-0000080' >"$tmp/serial.bin"
srec_cat -generate 0 0x7E000 -constant 0xFF -exclude 0x2000 0x2068 -exclude 0x7C000 0x7C00A \
  "$root/examples/blinky.hex" -intel "$tmp/serial.bin" -binary -offset 0x7C000 \
  -o "$tmp/expected.bin" -binary
cmp "$tmp/expected.bin" "$tmp/flash.bin"
echo "the flash file holds the image and the serial, and nothing else"

step "the README's station example from the virtual environment"
rm -f "$tmp/flash.bin"
"$build/tools/lpcsim/lpcsim" --listen "$sim_ip" --flash "$tmp/flash.bin" >"$tmp/lpcsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 500); do grep -q listening "$tmp/lpcsim.out" && break; sleep 0.01; done
awk '$0 == "<!-- python-station -->" { found = 1; next }
     found && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' README.md >"$tmp/readme-station.py"
cp examples/blinky.hex "$tmp/"
(cd "$tmp" && KESTROVAN_LIBRARY=$library "$tmp/venv/bin/python" readme-station.py "$sim_ip" 00:00:00:00:00:00 lo SN-2026-0001) \
  | tee "$tmp/station.out"
grep -q "PASS SN-2026-0001" "$tmp/station.out"
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
cmp -n 16 -i 0x7C000:0 "$tmp/flash.bin" <(printf 'SN-2026-0001\0\0\0\0')

step "done"
