#!/usr/bin/env bash
# The full demonstration: installs what is missing, builds, starts a simulated
# LPC2378 (lpcsim) on 127.0.0.2 and, with kvflash, shows the target's
# identification, refuses a broken hex file, erases all but the protected
# first 8 KB, programs the example image (erased and verified by default),
# reads it back and compares, refuses a read-only output file, runs a
# generator with a hostile value from a board file, and starts the image. lpcsim is stopped on
# every way out.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES
kv_need_packages libcli11-dev nlohmann-json3-dev
# The demo builds only what it runs: the driver, lpcsim and kvflash.
BUILD=${KV_BUILD_DIR:-build}
echo "== building in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(kv_jobs)" --target KestrovanARMEthernet lpcsim kvflash >/dev/null

KVFLASH=$BUILD/tools/kvflash/kvflash
LPCSIM=$BUILD/tools/lpcsim/lpcsim
IMAGE=examples/blinky.hex

work=$(mktemp -d "${TMPDIR:-/tmp}/kvflash-demo.XXXXXX")
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }
run() {
  echo "\$ kvflash $*"
  "$KVFLASH" "$@"
}

step "starting lpcsim, a simulated LPC2378, on 127.0.0.2:41825 (its flash kept in a temporary file)"
# Two programs bound to one address and port would share its datagrams.
if command -v ss >/dev/null 2>&1 && ss -Huan "src 127.0.0.2:41825" 2>/dev/null | grep -q .; then
  echo "something already listens on 127.0.0.2:41825 (an lpcsim left running?):" >&2
  ss -Huanp "src 127.0.0.2:41825" >&2 || true
  exit 1
fi
# It answers the identification of an LPC2378 as kvflash's table of published
# part ids has it.
part_id=$("$KVFLASH" devices | awk '$2 == "LPC2378" { print $8 }')
"$LPCSIM" --listen 127.0.0.2:41825 --part-id "$part_id" --flash "$work/flash.bin" --trace --reset-after 500 >"$work/lpcsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q listening "$work/lpcsim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/lpcsim.out" >&2; echo "lpcsim did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q listening "$work/lpcsim.out" || { echo "lpcsim did not start in time" >&2; exit 1; }

# The target, as a person would give it on every command. lpcsim on the
# loopback interface needs no real MAC address; a board has its own (e.g.
# 00:1A:F1:01:02:03).
# lpcsim needs no pause between datagrams; on a board kvflash's default
# (--delay auto) finds the pace, at most 50 ms.
export KVFLASH_IP=127.0.0.2 KVFLASH_MAC=00:00:00:00:00:00 KVFLASH_IF=lo KVFLASH_DEVICE=LPC2378 KVFLASH_DELAY=5

step "the driver, loaded as a host application loads it"
run version

step "the devices the driver knows"
run devices

step "the target: kvflash names the part the board reports and holds it against --device"
run info

step "a hex file with a wrong record checksum is refused before anything is sent"
sed -E '2s/[0-9A-Fa-f]{2}(\r?)$/00\1/' "$IMAGE" >"$work/broken.hex"
if run program "$work/broken.hex"; then
  echo "kvflash programmed a broken file" >&2
  exit 1
fi

step "erase --all keeps the protected first 8 KB (sectors 0 and 1, the board's bootloader)"
run erase --all

step "blank-check: the protected sectors are not checked"
run blank-check 0-3

step "program the example image: kvflash erases the sectors it writes and verifies afterwards"
run program "$IMAGE"

step "read the image's range back and compare it with the file"
range=$(srec_info "$IMAGE" -intel | sed -n 's/^Data: *\([0-9A-Fa-f]*\) - \([0-9A-Fa-f]*\)$/0x\1 0x\2/p')
[ -n "$range" ] || { echo "cannot find the image's range" >&2; exit 1; }
# shellcheck disable=SC2086
run read $range "$work/readback.hex"
srec_cmp "$IMAGE" -intel "$work/readback.hex" -intel
echo "read-back identical to $IMAGE ($range)"

step "an output file that you may not write is refused before anything is read"
mkdir -m 777 "$work/out" && chmod 755 "$work"
echo "kept" >"$work/out/readonly.hex"
chmod 444 "$work/out/readonly.hex"
# root may write any file; the refusal is that of an ordinary user, as with cp.
as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 &&
   setpriv --reuid=nobody --regid=nogroup --clear-groups "$KVFLASH" version >/dev/null 2>&1; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  echo "(as the user nobody)"
fi
echo "\$ kvflash read 0x2000 +256 $work/out/readonly.hex"
rc=0
"${as_user[@]}" "$KVFLASH" read 0x2000 +256 "$work/out/readonly.hex" || rc=$?
if [ "$(id -u)" -eq 0 ] && [ ${#as_user[@]} -eq 0 ]; then
  echo "(run as root without setpriv: root may write any file, as cp may)"
elif [ "$rc" -ne 7 ]; then
  echo "kvflash did not refuse the read-only file (exit $rc)" >&2
  exit 1
fi
echo "exit $rc; readonly.hex still holds: $(cat "$work/out/readonly.hex")"

step "a board file's values are data: a serial of \$(touch ...) reaches the generator as one argument and runs nothing"
cat >"$work/serial-hex.sh" <<'GEN'
#!/bin/sh
# A generator: records the arguments it got, writes one byte at 0x7000.
printf '%d argument(s): [%s]\n' "$#" "$*" >"$(dirname "$0")/generator-got.txt"
printf ':0170000055%02X\n:00000001FF\n' $(( (0x100 - (1 + 0x70 + 0x55) % 0x100) % 0x100 ))
GEN
chmod +x "$work/serial-hex.sh"
printf 'ip,mac,if,device,serial\n127.0.0.2,00:00:00:00:00:00,lo,LPC2378,"A-1; $(touch %s)"\n' "$work/pwned" >"$work/boards.csv"
cat "$work/boards.csv"
(
  unset KVFLASH_IP KVFLASH_MAC KVFLASH_IF KVFLASH_DEVICE
  run --targets "$work/boards.csv" program --no-verify --task "gen:$work/serial-hex.sh {serial}"
)
echo "the generator got $(cat "$work/generator-got.txt")"
if [ -e "$work/pwned" ]; then
  echo "a value of the board file ran as a command" >&2
  exit 1
fi
echo "and $work/pwned was not created"

step "start the image at 0x2000 in ARM mode"
run go 0x2000
sleep 0.2
grep -F '"G 8192 A' "$work/lpcsim.out" | sed 's/^/lpcsim: /'

step "stopping lpcsim"
stop_sim
tail -n 1 "$work/lpcsim.out"
echo
echo "== demo done: the image was programmed, verified and read back identical"
