#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows forms, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES
echo "== building"
kv_build
# A run that was killed may have left the neighbour entries of simulated
# targets on the loopback interface; an entry with a foreign hardware address
# there stops loopback delivery to that address.
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1; then
  ip -4 neigh show dev lo nud permanent 2>/dev/null | awk '{print $1}' | while read -r a; do
    ip -4 neigh del "$a" dev lo 2>/dev/null || true
  done
fi
echo "== unit and integration tests"
kv_isolated ctest --test-dir build --output-on-failure -j "$(kv_jobs)" --timeout 600

# Further stages (fuzzing, sanitizers, the Windows DLL under Wine, ...), in order.
for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "== all tests passed"
