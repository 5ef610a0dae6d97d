#!/usr/bin/env bash
# The Windows form of the driver: cross-builds the 32-bit DLL and its test
# programs into build/windows, checks the DLL's export table and imports,
# and runs the test programs under Wine against a simulated target of the
# Linux build (build/tools/lpcsim/lpcsim, made by the stage before).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages --i386 $KV_WINDOWS_PACKAGES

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
# Windows calls the handler around the host's callback only if the DLL's
# flags and safe handler table allow it.
python3 tests/windows/check_seh.py "$bin/KestrovanARMEthernet.dll" i686-w64-mingw32-nm

# The DLL as a packager may build it with clang on the same mingw-w64 files,
# warnings as errors: built and its tables checked, where clang is at hand.
if command -v clang++ >/dev/null 2>&1; then
  step "the DLL built with clang"
  cmake -S . -B "$root/build/windows-clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON \
    -DKV_MINGW_CLANG=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  # The GNU linker notes typeinfo names that clang and GCC's libstdc++ lay
  # out differently ("duplicate section ... has different size"): harmless,
  # and left out when the build's output is shown.
  clang_log=$root/build/windows-clang/build.log
  if ! cmake --build "$root/build/windows-clang" -j "$(kv_jobs)" --target KestrovanARMEthernet >"$clang_log" 2>&1; then
    grep -v 'duplicate section' "$clang_log"
    echo "the clang build of the DLL failed"
    exit 1
  fi
  tests/windows/check_exports.sh "$root/build/windows-clang/bin/KestrovanARMEthernet.dll" \
    src/interface/KestrovanARMEthernet.def i686-w64-mingw32-objdump
  python3 tests/windows/check_seh.py "$root/build/windows-clang/bin/KestrovanARMEthernet.dll" i686-w64-mingw32-nm
else
  echo "note: no clang here; the clang form of the DLL is not built"
fi

# Wine: a 32-bit prefix of our own inside the build tree, made once and kept.
. tests/windows/wine.sh
kv_wine_prefix "$out/wineprefix"

# KV_LPCSIM names another build of the simulated target.
lpcsim=${KV_LPCSIM:-$root/build/tools/lpcsim/lpcsim}
part_id=385940773   # 0x1700FD25, the LPC2378's published identification
boot_version=3.4
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# start_lpcsim NAME ARGS...: starts a simulated target, its output in
# build/windows/NAME.log, and waits for it to listen.
start_lpcsim() {
  local log=$out/$1.log
  shift
  "$lpcsim" --device 7003 --part-id "$part_id" --boot-version "$boot_version" "$@" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q listening "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "lpcsim $* did not start:"
  cat "$log"
  return 1
}

status=0
step "platform layer under Wine"
wine "$bin/kvwplatform.exe" || status=1
wine "$bin/kvwtargets.exe" || status=1

host_args=()
if [ -x "$lpcsim" ]; then
  # Loopback addresses of this stage's own, apart from the default one that
  # other test runs on this machine may be using.
  # It is back at its bootloader 100 ms after a go, before the start-of-code
  # scenario even ends, so that the scenarios after it can connect again.
  start_lpcsim lpcsim --listen 127.0.0.66 --reset-after 100
  # A second target that also answers from another address.
  start_lpcsim lpcsim-stray --listen 127.0.0.68 --stray
  host_args=(--target 127.0.0.66 --stray-target 127.0.0.68 --part-id "$part_id" --boot-version "$boot_version")
elif [ -e tools/lpcsim/CMakeLists.txt ]; then
  echo "lpcsim is part of the tree but was not built: $lpcsim"
  exit 1
else
  echo "note: no simulated target in this tree yet; the scenarios that need one are skipped"
fi

step "host scenarios under Wine"
wine "$bin/kvwhost.exe" "${host_args[@]}" || status=1

step "done"
exit $status
