#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows forms, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES
echo "== building"
kv_build
echo "== unit and integration tests"
ctest --test-dir build --output-on-failure -j "$(kv_jobs)" --timeout 600

# Further stages (fuzzing, sanitizers, the Windows DLL under Wine, ...), in order.
for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "== all tests passed"
