#!/usr/bin/env bash
# Builds the project (Release, into build/) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWENDAL_TESTS=OFF -DWENDAL_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
if [ ! -x build/bin/wendal-host ]; then
  echo "run.sh: nothing to run yet: the stand-in host (build/bin/wendal-host) is not built."
  exit 0
fi
exec build/bin/wendal-host "$@"
