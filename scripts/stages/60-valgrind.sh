#!/usr/bin/env bash
# One integration cycle under valgrind's memcheck: kv_soak loads the built
# library as a host does and runs connect, erase, program, verify and
# read-back against a fault-free lpcsim, then the connect and signature query
# of its probe, and unloads the library. Any invalid access, use of
# uninitialised memory, or memory definitely or indirectly lost, in the
# soak's parent or in its worker (which holds the driver), fails the stage.
#
#   KV_VALGRIND_BUILD   build folder with kv_soak (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES $KV_VALGRIND_PACKAGES

build="${KV_VALGRIND_BUILD:-build}"
if [ ! -x "$build/tests/kv_soak" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(kv_jobs)" --target kv_soak
fi

logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
status=0
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --log-file="$logs/memcheck.%p" \
  "$build/tests/kv_soak" --cycles 1 --seed 1 --no-specials || status=1

checked=0
for f in "$logs"/memcheck.*; do
  # The lpcsim processes the worker starts leave a log that ends at their
  # exec: they run untraced.
  grep -q "ERROR SUMMARY" "$f" || continue
  checked=$((checked + 1))
  echo "$(basename "$f"): $(grep -h "ERROR SUMMARY" "$f" | sed 's/^==[0-9]*== //')"
  if ! grep -q "ERROR SUMMARY: 0 errors" "$f"; then
    cat "$f" >&2
    status=1
  fi
done
# The parent, the isolation probe (where namespaces exist) and the worker.
if [ "$checked" -lt 2 ]; then
  echo "valgrind: expected the soak's parent and worker to be checked, found $checked" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "valgrind: no error, no leak"
exit "$status"
