#!/usr/bin/env bash
# Builds the plug-in with its Cocoa binding against GNUstep (build-cocoa/,
# WENDAL_COCOA=ON, under AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs the cocoa_ CTest cases headless, under an Xvfb of
# its own on a free display, which it stops again whatever happens.
#
#   tools/test-cocoa.sh
#
# Installs GNUstep and Xvfb with apt-get when they are missing (as root).
# A package that cannot be installed fails the run, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/skips.sh
skips_begin

. tools/packages.sh
need_packages test-cocoa.sh gobjc++ libgnustep-gui-dev gnustep-make gnustep-back0.29 xvfb || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
build=build-cocoa
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWENDAL_COCOA=ON -DWENDAL_SANITIZE=ON \
  -DWENDAL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target wendal_www wendal-cocoa-host test_cocoa

# Xvfb picks a free display itself and writes its number to the descriptor
# given by -displayfd once it accepts clients.
tmp=$(mktemp -d)
xvfb_pid=
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap 'rc=$?; stop_xvfb; skips_exit $rc' EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 1 100); do
  display=$(tr -d '[:space:]' <"$tmp/display")
  [ -n "$display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "test-cocoa.sh: Xvfb did not start:" >&2
  sed 's/^/  /' "$tmp/xvfb.log" >&2
  exit 1
fi
echo "test-cocoa.sh: Xvfb on display :$display"

# GNUstep keeps its defaults under the home folder: one of its own per run.
mkdir -p "$tmp/home"
DISPLAY=":$display" HOME="$tmp/home" GNUSTEP_USER_ROOT="$tmp/home/GNUstep" \
  ctest --test-dir "$build" -R '^cocoa_' --no-tests=error --output-on-failure -j "$jobs" 2>&1 |
  tee "$build/ctest.log"
skips_from_ctest test-cocoa.sh "$build/ctest.log"
