#!/usr/bin/env bash
# The Windows form of the driver: cross-builds the 32-bit DLL and its test
# programs into build/windows, checks the DLL's export table and imports,
# and runs the test programs under Wine against a simulated target of the
# Linux build (build/tools/lpcsim/lpcsim, made by the stage before).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages --i386 g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386

root=$PWD
out=$root/build/windows
bin=$out/bin
started=$(date +%s)
step() { echo "-- $* ($(( $(date +%s) - started )) s)"; }

step "cross build"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$out" -j "$(kv_jobs)"

step "export table"
tests/windows/check_exports.sh "$bin/KestrovanARMEthernet.dll" src/interface/KestrovanARMEthernet.def \
  i686-w64-mingw32-objdump

# Wine: a 32-bit prefix of our own inside the build tree, made once and kept;
# no display, no dialogs, no installers for Mono or Gecko.
export WINEPREFIX=$out/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.kv-ready" ]; then
  step "preparing the Wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || { rm -rf "$WINEPREFIX"; wineboot -i >/dev/null 2>&1; }
  wineserver -w
  touch "$WINEPREFIX/.kv-ready"
fi

# KV_LPCSIM names another build of the simulated target.
lpcsim=${KV_LPCSIM:-$root/build/tools/lpcsim/lpcsim}
part_id=386072373   # 0x1702FF35, the LPC2378's
boot_version=3.4
lpcsim_pid=""
lpcsim_log=$out/lpcsim.log
cleanup() {
  if [ -n "$lpcsim_pid" ]; then
    kill "$lpcsim_pid" 2>/dev/null || true
    wait "$lpcsim_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

status=0
step "platform layer under Wine"
wine "$bin/kvwplatform.exe" || status=1

host_args=()
if [ -x "$lpcsim" ]; then
  "$lpcsim" --device 7003 --part-id "$part_id" --boot-version "$boot_version" >"$lpcsim_log" 2>&1 &
  lpcsim_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$lpcsim_log" 2>/dev/null && break
    kill -0 "$lpcsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q listening "$lpcsim_log" 2>/dev/null; then
    echo "lpcsim did not start:"
    cat "$lpcsim_log"
    exit 1
  fi
  host_args=(--target 127.0.0.2 --part-id "$part_id" --boot-version "$boot_version")
elif [ -e tools/lpcsim/CMakeLists.txt ]; then
  echo "lpcsim is part of the tree but was not built: $lpcsim"
  exit 1
else
  echo "note: no simulated target in this tree yet; the scenarios that need one are skipped"
  host_args=()
fi

step "host scenarios under Wine"
wine "$bin/kvwhost.exe" "${host_args[@]}" || status=1

step "done"
exit $status
