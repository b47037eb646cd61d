#!/usr/bin/env bash
# The Windows builds and their tests, as ./test.sh runs them:
#   1. installs mingw-w64 and wine (64-bit, and wine32:i386 for the 32-bit
#      build) when they are missing (apt-get, as root), and fails naming any
#      package that cannot be installed;
#   2. prepares a wine prefix of its own, build-wine/prefix;
#   3. builds both Windows configurations and runs their test programs
#      under wine (tools/build-windows.sh --require-wine);
#   4. runs the end-to-end suite of the Linux build against each
#      wendal-host.exe under wine.
#
#   tools/test-windows.sh [LINUX_BUILD_DIR]   (default build-test)
#
# The end-to-end program is built in LINUX_BUILD_DIR (configured as test.sh
# configures build-test when it is not there yet). wineserver is stopped at
# the end, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/skips.sh
skips_begin

linux_build=${1:-build-test}
say() { echo "test-windows.sh: $*"; }
fail() {
  echo "test-windows.sh: $*" >&2
  exit 1
}

# ---- 1. packages --------------------------------------------------------------
. tools/packages.sh
need_packages --no-recommends test-windows.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 wine32:i386 || exit 1

# ---- 2. the wine prefix ---------------------------------------------------------
export WINEPREFIX=$PWD/build-wine/prefix
export WINEDEBUG=-all
# No .NET or HTML engine in the prefix: nothing here needs them, and their
# installers would want a download.
export WINEDLLOVERRIDES="mscoree=;mshtml="
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap 'rc=$?; stop_wineserver; skips_exit $rc' EXIT
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || fail "wineboot could not create $WINEPREFIX"
fi
# The stand-in host has a real (hidden) window: without a display, wine
# needs its null graphics driver for it.
if [ ! -f "$WINEPREFIX/.wendal-null-driver" ]; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
    fail "could not set the null graphics driver in $WINEPREFIX"
  wineserver -w
  touch "$WINEPREFIX/.wendal-null-driver"
fi

# ---- 3. both builds and their test programs -----------------------------------
tools/build-windows.sh --require-wine

# ---- 4. the end-to-end suite against both hosts ----------------------------------
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Debug -DWENDAL_SANITIZE=ON >/dev/null
fi
cmake --build "$linux_build" -j "$(nproc 2>/dev/null || echo 2)" --target test_e2e
e2e=$linux_build/bin/test_e2e
[ -x "$e2e" ] || fail "$e2e was not built"

wine_path=$(command -v wine)
# One wineserver for every host the suite starts (each would otherwise wait
# for a new one).
wineserver -p
failed=0
# Cases of behaviour that Windows does not have (ports that need privilege).
posix_only=E2E.PrivilegedPortIsNotPermitted
for target in win64:wendal_www64.dll win32:wendal_www.dll; do
  IFS=: read -r dir dll <<<"$target"
  bin=$PWD/build-$dir/bin
  say "end-to-end suite against $bin/wendal-host.exe under wine"
  if ! WENDAL_E2E_LAUNCHER=$wine_path WENDAL_E2E_HOST=$bin/wendal-host.exe \
    WENDAL_E2E_PLUGIN=$bin/$dll WENDAL_E2E_DEFAULT_ROOT=$bin/wendal_www_root \
    WENDAL_E2E_REFUSING_PLUGIN=$bin/test_refusing_plugin.dll \
    timeout 600 "$e2e" --gtest_brief=1 --gtest_filter="-$posix_only" 2>&1 | tee "build-$dir/e2e.log"; then
    echo "test-windows.sh: the end-to-end suite FAILED against build-$dir/bin/wendal-host.exe" >&2
    failed=1
  fi
  skips_from_gtest "test-windows.sh (build-$dir)" "build-$dir/e2e.log"
done

[ $failed = 0 ] || fail "FAILED"
say "passed: both Windows builds, their test programs and the end-to-end suite under wine"
