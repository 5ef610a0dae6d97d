#!/usr/bin/env bash
# The unit and integration suites and the short fault soak once more, built
# with AddressSanitizer and UndefinedBehaviorSanitizer (driver, library,
# lpcsim and tests alike). Every sanitized process, the lpcsim servers and the
# soak's workers included, writes its reports into one folder; a report from
# any of them fails the stage, even when the process that made it was not the
# one a test looked at.
#
#   KV_ASAN_BUILD   build folder (default build/asan)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES

build="${KV_ASAN_BUILD:-build/asan}"

echo "== sanitizer build ($build)"
# Unoptimised: on a two-core machine it builds in a third of the time, and the
# suites spend their time waiting on the network, not computing.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=address,undefined >/dev/null
# What the suites below run; the benchmarks and tools they do not use stay unbuilt.
targets=(kv_unit_tests kv_integration_tests KestrovanARMEthernet lpcsim kv_soak)
# The list is read whole first: grep -q stops at the first match, and under
# pipefail the writer it leaves behind would fail the test.
known=$(ninja -C "$build" -t targets all 2>/dev/null)
for t in kv_test_child kvlog kv_python_catalogue_module; do
  if grep -q "^$t:" <<<"$known"; then targets+=("$t"); fi
done
cmake --build "$build" -j "$(kv_jobs)" --target "${targets[@]}"

reports="$(cd "$build" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="log_path=$reports/lsan"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(kv_jobs)" --timeout 600 -L 'unit|integration|soak' || status=1

if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitizers: no report"
exit "$status"
