#!/usr/bin/env bash
# Builds and runs every test suite. Installs what the tests need when it is
# missing (apt-get, as root); otherwise names the missing packages.
set -euo pipefail
cd "$(dirname "$0")"

# libqrencode-dev: the QR codes of the addresses wendal-host prints; zbar-tools
# (zbarimg): the tests that read those codes and the page's back.
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 libqrencode-dev zbar-tools)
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

# Optional: the web page tests need node, chromium and playwright-core (npm ci
# in tests/webapp). What cannot be installed only leaves those tests out.
web_missing=()
command -v node >/dev/null 2>&1 || web_missing+=(nodejs)
command -v npm >/dev/null 2>&1 || web_missing+=(npm)
command -v chromium >/dev/null 2>&1 || web_missing+=(chromium)
if [ ${#web_missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "test.sh: installing ${web_missing[*]} (web page tests)"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${web_missing[@]}"; } ||
    echo "test.sh: could not install ${web_missing[*]}" >&2
fi
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  # npm ci when a package of the lock (playwright-core, axe-core) is missing
  # or of another version.
  npm_stale=$(cd tests/webapp && node -e "
    const lock = require('./package-lock.json').packages;
    const stale = Object.keys(require('./package.json').dependencies).some((n) => {
      try { return require('./node_modules/' + n + '/package.json').version !== lock['node_modules/' + n].version; } catch (e) { return true; }
    });
    process.stdout.write(stale ? 'yes' : '');" 2>/dev/null || true)
  if [ -n "$npm_stale" ]; then
    (cd tests/webapp && npm ci --no-audit --no-fund --loglevel=error) || echo "test.sh: npm ci in tests/webapp failed" >&2
  fi
fi
web_absent=()
command -v node >/dev/null 2>&1 || web_absent+=(node)
command -v chromium >/dev/null 2>&1 || web_absent+=(chromium)
[ -f tests/webapp/node_modules/playwright-core/package.json ] || web_absent+=(playwright-core)
if [ ${#web_absent[@]} -gt 0 ]; then
  echo "test.sh: missing for the web page tests: ${web_absent[*]} (they are skipped)" >&2
fi

# Optional: a second locale, so the test that dates ignore the locale has one
# to switch to (it skips itself without).
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && [ "$(id -u)" = 0 ]; then
  { dpkg -s locales >/dev/null 2>&1 ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq locales; }; } &&
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 ||
    echo "test.sh: could not make the de_DE.UTF-8 locale (one date test is skipped)" >&2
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

# The Windows builds: both DLLs and stand-in hosts, their test programs and
# the end-to-end suite against each host, all under wine (installed when
# missing; a package that cannot be installed fails the run).
tools/test-windows.sh build-test

# The Cocoa binding, built against GNUstep and run under an Xvfb of its own.
tools/test-cocoa.sh
