#!/usr/bin/env bash
# Fuzzing, bounded: every tests/fuzz/fuzz_<name>.cpp is built with clang as a
# libFuzzer binary under AddressSanitizer and UndefinedBehaviorSanitizer and
# run for a fixed time on its seed corpus tests/fuzz/corpus/<name>/ (with the
# dictionary tests/fuzz/<name>.dict when there is one). A crash, an overrun,
# undefined behaviour, a leak or a broken invariant fails the stage; the input
# that did it is left in the build folder under artifacts/<name>/.
#
#   KV_FUZZ_SECONDS   run time of each target (default 20)
#   KV_FUZZ_BUILD     build folder (default build/fuzz)
#
# For a long run by hand: KV_FUZZ_SECONDS=3600 scripts/stages/20-fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

# clang and its runtime libraries (libFuzzer and the sanitizers).
kv_need_packages $KV_BASE_PACKAGES $KV_FUZZ_PACKAGES

seconds="${KV_FUZZ_SECONDS:-20}"
build="${KV_FUZZ_BUILD:-build/fuzz}"

shopt -s nullglob
sources=(tests/fuzz/fuzz_*.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

echo "== fuzz build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKV_FUZZ=ON -DKV_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target kv_fuzz_targets -j "$(kv_jobs)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=0
for source in "${sources[@]}"; do
  name="$(basename "$source" .cpp)"
  name="${name#fuzz_}"
  corpus="tests/fuzz/corpus/$name"
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "fuzz target $name has no seed corpus in $corpus" >&2
    failed=1
    continue
  fi
  # New inputs go to a scratch folder; the seed corpus in the tree stays as it is.
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")

  echo "== fuzz $name (${seconds} s)"
  if "$build/fuzz/fuzz_$name" "${options[@]}" "$work" "$corpus" >"$build/fuzz_$name.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/fuzz_$name.log" || true
  else
    tail -n 60 "$build/fuzz_$name.log" >&2
    echo "fuzz target $name failed; the input is in $artifacts" >&2
    failed=1
  fi
done
exit "$failed"
