#!/usr/bin/env bash
# Builds the project (Release, into build/) and starts the stand-in host with
# the plug-in on a demo session. The plug-in reads its settings from the
# host's settings file (see README.md); with none, it listens on port 8808
# and serves build/bin/wendal_www_root/. Options are passed on to wendal-host
# (for example --tracks 16, --ini FILE, --quiet).
set -euo pipefail
cd "$(dirname "$0")"
# What the build needs: installed as root when missing (as ./test.sh does),
# otherwise named.
if command -v dpkg >/dev/null; then
  . tools/packages.sh
  need_packages run.sh cmake g++ make || exit 1
else
  missing=()
  for tool in cmake c++ make; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "run.sh: missing programs: ${missing[*]} (install them with the system's package manager)" >&2
    exit 1
  fi
fi
# The host prints a QR code of each address when built with libqrencode; as
# root it is installed when missing, otherwise the addresses come alone.
. tools/packages.sh
want_packages run.sh "the addresses are listed without QR codes" libqrencode-dev || true
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWENDAL_TESTS=OFF -DWENDAL_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
if [ ! -x build/bin/wendal-host ]; then
  echo "run.sh: the stand-in host (build/bin/wendal-host) is not built." >&2
  exit 1
fi
if [ ! -f build/bin/libwendal_www.so ]; then
  echo "run.sh: the plug-in (build/bin/libwendal_www.so) is not built yet." >&2
  exit 1
fi
exec build/bin/wendal-host --plugin build/bin/libwendal_www.so "$@"
