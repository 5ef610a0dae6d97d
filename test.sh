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

# Further stages (fuzzing, sanitizers, the Windows DLL under Wine, ...), in
# order. Their packages come first, while the package registry is reachable;
# each stage then runs in a network namespace of its own, so that its
# simulated targets on fixed loopback addresses never meet another run's.
kv_need_packages $KV_FUZZ_PACKAGES $KV_VALGRIND_PACKAGES $KV_INSTALL_PACKAGES $KV_PYTHON_PACKAGES
kv_need_packages --i386 $KV_WINDOWS_PACKAGES
for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage" .sh)"
  kv_isolated bash "$stage"
done
echo "== all tests passed"
