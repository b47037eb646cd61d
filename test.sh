#!/usr/bin/env bash
# Builds and runs every test suite. Installs what the tests need when it is
# missing (apt-get, as root); otherwise names the missing packages.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "test.sh: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "test.sh: missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The resolver hands cache entries between two threads: its suite also runs
# under ThreadSanitizer, in a build of its own.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DWENDAL_TSAN=ON -DWENDAL_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
if [ -n "$(ctest --test-dir build-tsan -N -L tsan | grep 'Test *#' || true)" ]; then
  ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs"
fi

# The main test build: every suite under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DWENDAL_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"
