#!/usr/bin/env bash
# Runs every libFuzzer target of wendal_fuzz for SECONDS seconds each (60 by
# default) and fails on any crash, leak, time-out or sanitizer report.
# Builds with clang into build-fuzz/; as root it installs clang and the
# compiler runtime (libFuzzer, the sanitizers) with apt-get when missing.
#
# usage: ./fuzz.sh [SECONDS]
# Each target keeps the inputs it found in build-fuzz/corpus/<target>/ (the
# seeds of tests/fuzz/corpus/ are read as well); a failing input is written
# to build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")"

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

. tools/packages.sh
need_packages fuzz.sh cmake make clang libclang-rt-14-dev libgtest-dev libgmock-dev

jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DWENDAL_FUZZ=ON \
  -DWENDAL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target wendal_fuzz

targets=(http codec command trackattr ring)
mkdir -p build-fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/fuzz-$t.log"
  echo "fuzz.sh: $t for ${seconds} s"
  # Leaks are reported at exit and by libFuzzer after each new input; a
  # sanitizer report aborts the run. Either way the exit code is not 0.
  if WENDAL_FUZZ_ONLY=$t ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-fuzz/bin/wendal_fuzz -dict=tests/fuzz/fuzz.dict -max_len=16384 \
    -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" \
    "build-fuzz/corpus/$t" tests/fuzz/corpus >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz.sh: $t passed: ${runs:-?} inputs, $(( ${runs:-0} / seconds )) per second"
  else
    failed+=("$t")
    echo "fuzz.sh: $t FAILED (see $log):" >&2
    grep -E 'ERROR|fuzz check failed|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: every target passed"
