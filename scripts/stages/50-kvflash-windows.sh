#!/usr/bin/env bash
# kvflash for Windows: takes kvflash.exe and the DLL from the Windows build of
# stage 40 (build/windows, which makes both), builds them there when that
# stage has not run, and runs the demo sequence under Wine against a simulated
# target of the Linux build: erase, program with verify, read back and
# compare, info, go, and the exit codes of a wrong argument and a silent target.
#
# KV_WERROR=OFF configures the Windows build with warnings as warnings, as
# -DKV_WERROR=OFF does for the main build.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages --i386 $KV_WINDOWS_PACKAGES libcli11-dev nlohmann-json3-dev srecord

root=$PWD
# KV_WINDOWS_BUILD names another cross build of the driver, KV_LPCSIM another
# build of the simulated target.
win=${KV_WINDOWS_BUILD:-$root/build/windows}
lpcsim=${KV_LPCSIM:-$root/build/tools/lpcsim/lpcsim}
out=$win/kvflash
run=$out/run
started=$(date +%s)
step() { echo "-- $* ($(( $(date +%s) - started )) s)"; }

# The cross build of the whole tree: configured here only when no stage has
# configured it yet, or to apply KV_WERROR; brought up to date for the two
# targets this stage runs, which costs nothing after stage 40.
configure=()
if [ ! -f "$win/CMakeCache.txt" ]; then
  configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
fi
if [ -n "${KV_WERROR:-}" ]; then configure+=("-DKV_WERROR=$KV_WERROR"); fi
if [ "${#configure[@]}" -gt 0 ]; then
  step "configuring the cross build"
  cmake -S . -B "$win" "${configure[@]}" >/dev/null
fi
step "kvflash.exe and the DLL of the cross build"
cmake --build "$win" -j "$(kv_jobs)" --target KestrovanARMEthernet kvflash
mkdir -p "$run"
cp "$win/tools/kvflash/kvflash.exe" "$win/bin/KestrovanARMEthernet.dll" "$run/"

# The same 32-bit Wine prefix as the Windows stage: made once and kept.
. tests/windows/wine.sh
kv_wine_prefix "$win/wineprefix"

# A loopback address of its own, so that no other simulated target answers.
sim_ip=127.0.0.52
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

rm -f "$run/flash.bin" "$run/readback.hex"
# The target answers an LPC2378's identification as kvflash's table has it.
part_id=$(wine "$run/kvflash.exe" devices | tr -d '\r' | awk '$2 == "LPC2378" { print $8 }')
"$lpcsim" --listen "$sim_ip:41825" --part-id "$part_id" --flash "$run/flash.bin" --trace --reset-after 200 >"$run/lpcsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q listening "$run/lpcsim.log" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$run/lpcsim.log" || { cat "$run/lpcsim.log"; echo "lpcsim did not start"; exit 1; }

# Interface 1 is Wine's loopback; the driver's neighbour command is only logged
# when Wine refuses it.
target=(--ip "$sim_ip" --mac 00-00-00-00-00-00 --if 1 --device LPC2378 --delay 0)
kvflash() {
  echo "\$ kvflash.exe $*"
  wine "$run/kvflash.exe" "$@"
}

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}
check() {  # check EXPECTED_EXIT COMMAND...
  local expected=$1 rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" = "$expected" ]; then pass; else fail "exit code $rc, expected $expected"; fi
}

step "the demo sequence under Wine"
check 0 kvflash version
check 0 kvflash "${target[@]}" info
check 0 kvflash "${target[@]}" erase --all
check 0 kvflash "${target[@]}" program examples/blinky.hex
range=$(srec_info examples/blinky.hex -intel | sed -n 's/^Data: *\([0-9A-Fa-f]*\) - \([0-9A-Fa-f]*\)$/0x\1 0x\2/p')
# shellcheck disable=SC2086
check 0 kvflash "${target[@]}" read $range "$(realpath --relative-to="$root" "$run")/readback.hex"
if srec_cmp examples/blinky.hex -intel "$run/readback.hex" -intel; then
  echo "read-back identical"
  pass
else
  fail "the read-back differs from the image"
fi
check 0 kvflash "${target[@]}" go 0x2000
# The simulated target's trace may reach its file a moment after kvflash ends.
for _ in $(seq 100); do
  grep -qF '"G 8192 A' "$run/lpcsim.log" && break
  sleep 0.1
done
if grep -qF '"G 8192 A' "$run/lpcsim.log"; then pass; else fail "lpcsim saw no go to 0x2000"; fi

step "exit codes under Wine"
check 2 kvflash --ip 192.168.0.300 --mac 00-00-00-00-00-00 --if 1 --device LPC2378 info
check 4 kvflash --ip 127.0.0.53 --mac 00-00-00-00-00-00 --if 1 --device LPC2378 --timeouts 4,15 info
printf ':0401000001020304F1\n' >"$run/cut.hex"
check 2 kvflash "${target[@]}" program "$(realpath --relative-to="$root" "$run")/cut.hex"
check 9 kvflash "${target[@]}" program --task "gen:exit 3"

step "the interface under Wine"
# An index that names no interface is refused before anything is sent, with
# the host's interfaces and their addresses.
rc=0
listing=$(wine "$run/kvflash.exe" --ip "$sim_ip" --mac 00-00-00-00-00-00 --if 99 --device LPC2378 info 2>&1) || rc=$?
echo "$listing"
if [ "$rc" = 2 ] && printf '%s' "$listing" | grep -q '^kvflash: --if "99": there is no interface with this index.*1 "[^"]*" (127\.0\.0\.1)'; then
  pass
else
  fail "exit code $rc, or the interfaces are not listed with their addresses"
fi
# Two boards behind one card at once: kvflash says what Windows may do with
# their answers (Wine's sockets are Linux's, so both boards answer here).
second_ip=127.0.0.54
"$lpcsim" --listen "$second_ip:41825" --part-id "$part_id" --exit-after-idle 30 >"$run/lpcsim2.log" 2>&1 &
second_pid=$!
printf 'ip,mac,if,device\n%s,00-00-00-00-00-00,1,LPC2378\n%s,00-00-00-00-00-00,1,LPC2378\n' "$sim_ip" "$second_ip" >"$run/boards.csv"
sleep 0.3
rc=0
gang=$(wine "$run/kvflash.exe" --targets "$(realpath --relative-to="$root" "$run")/boards.csv" --delay 0 info 2>&1) || rc=$?
echo "$gang"
kill "$second_pid" 2>/dev/null || true
wait "$second_pid" 2>/dev/null || true
if [ "$rc" = 0 ] && printf '%s' "$gang" | grep -q 'warning: 2 boards behind interface 1 may run at once.*--jobs 1'; then
  pass
else
  fail "exit code $rc, or no warning about two boards behind one card"
fi

echo "kvflash-windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
