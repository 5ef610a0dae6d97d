#!/usr/bin/env bash
# Runs hosts built against an installed tree and its packages against the
# installed simulated target, and checks that the installed kvflash (beside
# it) loads the installed library with no help from the environment. Called
# by scripts/stages/70-install.sh inside a network namespace of its own.
#   run_hosts.sh BIN_DIR LIB_DIR HOST...
# A HOST ending in .exe runs under Wine (its loopback is interface 1), with
# the Wine prefix of the environment; the others with LIB_DIR on
# LD_LIBRARY_PATH and the loopback interface's index.
set -euo pipefail
bin=$1
libdir=$2
shift 2

work=$(mktemp -d)
sim_ip=127.0.0.74
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

part_id=385940773   # 0x1700FD25, the LPC2378's
"$bin/lpcsim" --listen "$sim_ip" --part-id "$part_id" --boot-version 3.4 >"$work/lpcsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/lpcsim.log" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$work/lpcsim.log" || { cat "$work/lpcsim.log"; echo "the installed lpcsim did not start"; exit 1; }

failed=0
for host in "$@"; do
  case $host in
    *.exe) run=(wine "$host") index=1 ;;
    *) run=(env LD_LIBRARY_PATH="$libdir" "$host") index=$(cat /sys/class/net/lo/ifindex) ;;
  esac
  args=("$sim_ip" 00:00:00:00:00:00 "$index" 7003 0)
  echo "\$ $(basename "$host") ${args[*]}"
  rc=0
  "${run[@]}" "${args[@]}" >"$work/out" 2>&1 || rc=$?
  tr -d '\r' <"$work/out" | tee "$work/lines"
  if [ "$rc" -ne 0 ] || ! grep -qx "part id: $part_id" "$work/lines" ||
     ! grep -qx "bootloader version: 3.4" "$work/lines"; then
    echo "FAILED: $host (exit code $rc)"
    failed=1
  fi
done

echo "\$ kvflash info (installed)"
if LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$bin/kvflash" --ip "$sim_ip" --mac 00:00:00:00:00:00 \
     --if lo --device LPC2378 --delay 0 info; then
  loaded=$(sed -n 's/.*calling init: \(.*libKestrovanARMEthernet\.so.*\)$/\1/p' "$work"/ld.* | head -1)
  echo "kvflash loaded $loaded"
  # The installed library's one real file, whichever of its names was loaded.
  installed=$(find "$libdir" -maxdepth 1 -type f -name 'libKestrovanARMEthernet.so.*')
  if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$installed")" ]; then
    echo "FAILED: the installed kvflash did not load the installed library"
    failed=1
  fi
else
  echo "FAILED: the installed kvflash"
  failed=1
fi
exit $failed
