#!/usr/bin/env bash
# The Python package kestrovan, what only this stage can do (its pytest
# suite runs in the CTest suite):
#   - its type hints and the README's station example checked by mypy
#     --strict, for Linux and for win32;
#   - its sdist and Linux wheel (with the library inside) built offline
#     (build/python), and the win32 wheel with the DLL of the Windows build
#     (build/python-win32), their contents checked;
#   - the Linux wheel installed with pip --no-index into a fresh virtual
#     environment, without KESTROVAN_LIBRARY: a short station script and the
#     README's station example run from there against lpcsim, with lpcsim's
#     flash file compared with the image.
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
wheel=$(ls "$build"/python/kestrovan-*-py3-none-linux_*.whl)
sdist=$(ls "$build"/python/kestrovan-*.tar.gz)
echo "$wheel"; echo "$sdist"
unzip -l "$wheel" >"$tmp/wheel.txt"
for f in kestrovan/libKestrovanARMEthernet.so.2 kestrovan/py.typed kestrovan/station.py dist-info/LICENSE; do
  grep -q "$f\$" "$tmp/wheel.txt" || { echo "the wheel lacks $f" >&2; exit 1; }
done
tar tzf "$sdist" >"$tmp/sdist.txt"
grep -q '/LICENSE$' "$tmp/sdist.txt" || { echo "the sdist lacks LICENSE" >&2; exit 1; }
unzip -p "$wheel" '*/METADATA' >"$tmp/metadata"
for field in "License: MIT" "Author-email: The KestrovanARMEthernet authors" "Project-URL: Homepage" \
             "Classifier: License :: OSI Approved :: MIT License"; do
  grep -q "^$field" "$tmp/metadata" || { echo "the metadata lacks '$field'" >&2; exit 1; }
done

step "the win32 wheel with the DLL of the Windows build"
if command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then
  # The Windows stage's build tree: the DLL and the wheel that carries it.
  cmake -S . -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$build/windows" -j "$(kv_jobs)" --target KestrovanARMEthernet >/dev/null
  cmake --build "$build/windows" --target kv_python_dist >"$tmp/win32.log" 2>&1 || { cat "$tmp/win32.log"; exit 1; }
  win_wheel=$(ls "$build"/windows/python/kestrovan-*-py3-none-win32.whl)
  echo "$win_wheel"
  unzip -l "$win_wheel" >"$tmp/win32.txt"
  grep -q 'kestrovan/KestrovanARMEthernet.dll$' "$tmp/win32.txt" || { echo "the win32 wheel lacks the DLL" >&2; exit 1; }
  if grep -q '\.so' "$tmp/win32.txt"; then echo "the win32 wheel holds a Linux library" >&2; exit 1; fi
  unzip -p "$win_wheel" kestrovan/KestrovanARMEthernet.dll >"$tmp/wheel.dll"
  kind=$(file -b "$tmp/wheel.dll")
  case $kind in *"PE32 executable (DLL)"*"Intel 80386"*) echo "the DLL: $kind" ;; *) echo "not a 32-bit DLL: $kind" >&2; exit 1 ;; esac
  # Debian has no Windows Python, 32-bit or not: the wheel is not loaded
  # under Wine here.
  echo "note: no 32-bit Windows Python here; the win32 wheel's DLL is not loaded under Wine"
else
  echo "note: no Windows build and no mingw-w64 here; no win32 wheel"
fi

step "type check (mypy --strict), the package and the README's station example"
awk '$0 == "<!-- python-station -->" { found = 1; next }
     found && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' README.md >"$tmp/readme-station.py"
# As on Linux and as on Windows, where the library is found and loaded otherwise.
(cd python && for platform in linux win32; do
  "$python" -m mypy --strict --platform "$platform" --cache-dir "$tmp/mypy-$platform" kestrovan
  MYPYPATH=$root/python "$python" -m mypy --strict --platform "$platform" --cache-dir "$tmp/mypy-$platform" \
    "$tmp/readme-station.py"
done)

step "the wheel in a fresh virtual environment, offline, without KESTROVAN_LIBRARY"
unset KESTROVAN_LIBRARY
"$python" -m venv "$tmp/venv"
"$tmp/venv/bin/pip" install --no-index --quiet "$wheel"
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
    print(board.info(), board._lib.path if board._lib else None)
    summary = board.program(image, tasks=[kestrovan.Bytes(0x7C000, serial)], verify=True)
    board.verify(image)
    assert board.read(0x7C000, len(serial)) == serial
    blinky = board.read(0x2000, 0x68)
    print(summary, blinky[:8].hex())
PY
(cd "$tmp" && "$tmp/venv/bin/python" station.py "$root/examples/blinky.hex" "$sim_ip")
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
cp examples/blinky.hex "$tmp/"
(cd "$tmp" && "$tmp/venv/bin/python" readme-station.py "$sim_ip" 00:00:00:00:00:00 lo SN-2026-0001) \
  | tee "$tmp/station.out"
grep -q "PASS SN-2026-0001" "$tmp/station.out"
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
cmp -n 16 -i 0x7C000:0 "$tmp/flash.bin" <(printf 'SN-2026-0001\0\0\0\0')

step "done"
