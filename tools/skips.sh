# shellcheck shell=bash
# What a test run could not run, named at its end. Where every test must run
# (CI=true, as CI runs) each skip fails the run. Sourced by test.sh,
# tools/test-windows.sh and tools/test-cocoa.sh; the outermost of them in a
# run keeps the list, in the file that WENDAL_SKIPS names for the others.

skips_ci() {
  [ "${CI:-}" = true ]
}

# skips_begin: starts the run's list, unless an outer script keeps one.
skips_begin() {
  if [ -n "${WENDAL_SKIPS:-}" ] && [ -f "$WENDAL_SKIPS" ]; then
    skips_owner=0
  else
    WENDAL_SKIPS=$(mktemp "${TMPDIR:-/tmp}/wendal-skips.XXXXXX")
    export WENDAL_SKIPS
    skips_owner=1
  fi
}

# skip WHO REASON...: notes that something did not run, and why.
skip() {
  local who=$1
  shift
  echo "$who: $*" >>"$WENDAL_SKIPS"
  echo "$who: skipped: $*" >&2
}

# skips_from_ctest WHO LOG: notes the tests that a ctest run whose output is
# in LOG reports as not run (skipped or disabled).
skips_from_ctest() {
  local who=$1 log=$2 line
  while IFS= read -r line; do
    skip "$who" "test $line"
  done < <(awk '/^The following tests did not run:/ { list = 1; next }
    list && !/^[ \t]*[0-9]+ - / { list = 0 }
    list { sub(/^[ \t]*[0-9]+ - /, ""); print }' "$log")
}

# skips_from_gtest WHO LOG: the same for a GoogleTest program's output; in
# its brief form, which names no skipped test, the count.
skips_from_gtest() {
  local who=$1 log=$2 line names count
  names=$(sed -n 's/^\[  SKIPPED \] \([A-Za-z_][A-Za-z0-9_]*\.[A-Za-z0-9_/]*\).*/\1/p' "$log" | sort -u)
  if [ -n "$names" ]; then
    while IFS= read -r line; do
      skip "$who" "test $line (Skipped)"
    done <<<"$names"
    return 0
  fi
  count=$(sed -n 's/^\[  SKIPPED \] \([0-9][0-9]*\) tests\{0,1\}\.$/\1/p' "$log" | head -n 1)
  if [ -n "$count" ]; then skip "$who" "$count test(s) skipped (the reasons are in $log)"; fi
  return 0
}

# skips_exit STATUS: for the scripts' EXIT trap. The outermost script names
# every skip of the run; under CI=true a skip makes the status 1. Exits with
# the status.
skips_exit() {
  local rc=$1 n=0 line
  if [ "${skips_owner:-0}" = 1 ] && [ -f "$WENDAL_SKIPS" ]; then
    n=$(wc -l <"$WENDAL_SKIPS")
    if [ "$n" -gt 0 ]; then
      echo "---- skipped: $n (not run, so not tested) ----" >&2
      while IFS= read -r line; do
        echo "skipped: $line" >&2
      done <"$WENDAL_SKIPS"
      if skips_ci; then
        echo "FAILED: CI=true, where every test must run; install what is missing (the lines above)" >&2
        rc=1
      fi
    fi
    rm -f "$WENDAL_SKIPS"
  fi
  exit "$rc"
}
