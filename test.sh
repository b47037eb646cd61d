#!/usr/bin/env bash
# Builds and runs every test suite. Installs what the tests need when it is
# missing (apt-get, as root); otherwise names the missing packages.
set -euo pipefail
cd "$(dirname "$0")"
# What cannot run is named at the end; under CI=true it fails the run.
source tools/skips.sh
skips_begin
trap 'skips_exit $?' EXIT

# libqrencode-dev: the QR codes of the addresses wendal-host prints; zbar-tools
# (zbarimg): the tests that read those codes and the page's back.
. tools/packages.sh
need_packages test.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 \
  libqrencode-dev zbar-tools || exit 1

# Optional: the web page tests need node, chromium and playwright-core (npm ci
# in tests/webapp). What cannot be installed leaves those tests out, which is
# named at the end (and fails the run under CI=true).
want_packages test.sh "the web page tests are skipped" nodejs/node npm/npm chromium/chromium || true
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
    (cd tests/webapp && npm ci --no-audit --no-fund --loglevel=error) || skip test.sh "npm ci in tests/webapp failed"
  fi
fi
web_absent=()
command -v node >/dev/null 2>&1 || web_absent+=(node)
command -v chromium >/dev/null 2>&1 || web_absent+=(chromium)
[ -f tests/webapp/node_modules/playwright-core/package.json ] || web_absent+=(playwright-core)
if [ ${#web_absent[@]} -gt 0 ]; then
  skip test.sh "the web page tests: ${web_absent[*]} missing"
fi

# Optional: a second locale, so the test that dates ignore the locale has one
# to switch to (it skips itself without).
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && [ "$(id -u)" = 0 ]; then
  { want_packages test.sh "one date test is skipped" locales &&
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1; } ||
    skip test.sh "could not make the de_DE.UTF-8 locale (the test that dates ignore the locale)"
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The resolver hands cache entries between two threads: its suite also runs
# under ThreadSanitizer, in a build of its own.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DWENDAL_TSAN=ON -DWENDAL_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
if [ -n "$(ctest --test-dir build-tsan -N -L tsan | grep 'Test *#' || true)" ]; then
  ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs" 2>&1 | tee build-tsan/ctest.log
  skips_from_ctest "test.sh (build-tsan)" build-tsan/ctest.log
else
  skip test.sh "no test carries the tsan label: the ThreadSanitizer step ran nothing"
fi

# The main test build: every suite under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DWENDAL_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" 2>&1 | tee build-test/ctest.log
skips_from_ctest "test.sh (build-test)" build-test/ctest.log

# The Windows builds: both DLLs and stand-in hosts, their test programs and
# the end-to-end suite against each host, all under wine (installed when
# missing; a package that cannot be installed fails the run).
tools/test-windows.sh build-test

# The Cocoa binding, built against GNUstep and run under an Xvfb of its own.
tools/test-cocoa.sh
