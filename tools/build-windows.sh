#!/usr/bin/env bash
# Cross-compiles the two Windows plug-ins with mingw-w64:
#   build-win64/bin/wendal_www64.dll   (64-bit)
#   build-win32/bin/wendal_www.dll     (32-bit)
# each with its default web root and the stand-in host wendal-host.exe
# beside it, checks that each DLL exports WendalPluginEntry and nothing else
# and needs no DLL beyond the system's, and, when wine is there, runs the
# Windows test programs under it (wine prefix: build-wine/prefix).
#
#   tools/build-windows.sh [--no-wine] [--require-wine] [--debug]
#
# --require-wine: a missing wine, or a test program that wine cannot start,
# is a failure rather than a note.
#
# Installs mingw-w64 with apt-get when it is missing (as root). wine is not
# installed here: tools/test-windows.sh installs it and also runs the
# end-to-end suite against both stand-in hosts.
set -euo pipefail
cd "$(dirname "$0")/.."

run_wine=1
require_wine=0
build_type=Release
for arg in "$@"; do
  case "$arg" in
  --no-wine) run_wine=0 ;;
  --require-wine) require_wine=1 ;;
  --debug) build_type=Debug ;;
  *)
    echo "usage: tools/build-windows.sh [--no-wine] [--require-wine] [--debug]" >&2
    exit 2
    ;;
  esac
done

# The posix flavour of the compilers: their C++ runtime has std::thread.
. tools/packages.sh
need_packages --no-recommends build-windows.sh \
  g++-mingw-w64-x86-64-posix/x86_64-w64-mingw32-g++-posix \
  g++-mingw-w64-i686-posix/i686-w64-mingw32-g++-posix \
  binutils-mingw-w64-x86-64/x86_64-w64-mingw32-objdump binutils-mingw-w64-i686/i686-w64-mingw32-objdump \
  cmake/cmake make/make || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

# check_dll <objdump> <dll>: exactly one export, WendalPluginEntry, and no
# import but the system's own DLLs (the C++ and thread runtimes are linked in).
check_dll() {
  local objdump=$1 dll=$2
  local dump exports imports
  dump=$("$objdump" -p "$dll")
  exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
  if [ "$exports" != "WendalPluginEntry" ]; then
    echo "build-windows.sh: $dll exports:" >&2
    printf '  %s\n' "${exports:-(nothing)}" >&2
    echo "  (want WendalPluginEntry alone)" >&2
    return 1
  fi
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' ')
  for i in $imports; do
    case "${i,,}" in
    kernel32.dll | user32.dll | wsock32.dll | msvcrt.dll) ;;
    *)
      echo "build-windows.sh: $dll needs $i, which Windows does not carry" >&2
      return 1
      ;;
    esac
  done
  echo "build-windows.sh: $dll exports WendalPluginEntry alone; imports: $imports"
}

# run_test <prefix> <exe>: runs one test program under wine; its last line
# must be its own PASSED line. 0 passed, 1 failed, 2 wine could not run it.
run_test() {
  local prefix=$1 exe=$2 out rc=0
  # The programs write text-mode output: CR LF line ends.
  out=$(WINEPREFIX="$prefix" WINEDEBUG=-all timeout 300 wine "$exe" 2>&1 | tr -d '\r') || rc=$?
  printf '%s\n' "$out" | sed 's/^/  /'
  if [ $rc = 0 ] && printf '%s\n' "$out" | tail -n 1 | grep -q '^PASSED: 0 failure(s)$'; then
    return 0
  fi
  # Not a line of the program's own: wine itself did not start it.
  if ! printf '%s\n' "$out" | grep -q '^\(ok\|FAIL\)  '; then return 2; fi
  return 1
}

failed=0
wine_prefix=$PWD/build-wine/prefix
for target in win64:x86_64:wendal_www64.dll win32:i686:wendal_www.dll; do
  IFS=: read -r dir arch dll <<<"$target"
  build=build-$dir
  echo "build-windows.sh: building $build/bin/$dll"
  cmake --no-warn-unused-cli -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
  cmake --build "$build" -j "$jobs"
  check_dll "$arch-w64-mingw32-objdump" "$build/bin/$dll" || failed=1

  if [ $run_wine = 1 ]; then
    if ! command -v wine >/dev/null 2>&1; then
      echo "build-windows.sh: wine not found: the Windows tests of $build are not run" >&2
      [ $require_wine = 1 ] && failed=1
      continue
    fi
    # A wine prefix of our own, created on first use (that takes a while).
    mkdir -p "$(dirname "$wine_prefix")"
    for t in test_fileread_win test_readiness_win test_plugin_dll; do
      echo "build-windows.sh: wine $build/bin/$t.exe"
      rc=0
      run_test "$wine_prefix" "$build/bin/$t.exe" || rc=$?
      case $rc in
      0) ;;
      2)
        echo "build-windows.sh: wine could not run $t.exe ($arch; 32-bit needs wine32:i386)" >&2
        [ $require_wine = 1 ] && failed=1
        ;;
      *)
        echo "build-windows.sh: $build/bin/$t.exe FAILED" >&2
        failed=1
        ;;
      esac
    done
  fi
done
if [ $run_wine = 1 ] && command -v wineserver >/dev/null 2>&1 && [ -d "$wine_prefix" ]; then
  WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
fi

if [ $failed = 0 ]; then
  echo "build-windows.sh: done: build-win64/bin/wendal_www64.dll, build-win32/bin/wendal_www.dll"
else
  echo "build-windows.sh: FAILED" >&2
fi
exit $failed
