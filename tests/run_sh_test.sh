#!/usr/bin/env bash
# ./run.sh on a machine that lacks its build tools, with the system's
# programs stubbed on a PATH of their own: as root it installs them with
# apt-get and goes on to build and start the host; as anyone else it names
# them and stops; without dpkg it names the missing programs.
# Usage: run_sh_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A copy of the two scripts run.sh uses, so that its build goes nowhere.
mkdir -p "$work/tree/tools"
cp "$src/run.sh" "$work/tree/"
cp "$src/tools/packages.sh" "$work/tree/tools/"

# The few real programs the scripts need, and nothing else of the system.
mkdir -p "$work/base"
for tool in bash dirname grep nproc cat mkdir chmod; do
  real=$(command -v "$tool") || continue
  [ "$real" = "$tool" ] && continue # a shell builtin
  ln -s "$real" "$work/base/$tool"
done

# stubs DIR UID: id says UID; dpkg knows the packages in $work/installed;
# apt-get logs its calls and installs by name; cmake "builds" a host that
# says it ran.
stubs() {
  local dir=$1 uid=$2
  mkdir -p "$dir"
  printf '#!%s\n[ "$1" = -u ] && echo %s\n' "$(command -v bash)" "$uid" >"$dir/id"
  cat >"$dir/dpkg" <<STUB
#!$(command -v bash)
case \$1 in
-s) [ -e "$work/installed/\$2" ] ;;
--print-foreign-architectures) ;;
*) exit 2 ;;
esac
STUB
  cat >"$dir/apt-get" <<STUB
#!$(command -v bash)
echo "apt-get \$*" >>"$work/apt.log"
install=0
for a in "\$@"; do
  case \$a in
  install) install=1 ;;
  -*|update) ;;
  *) [ \$install = 1 ] && mkdir -p "$work/installed" && : >"$work/installed/\$a" ;;
  esac
done
exit 0
STUB
  cat >"$dir/cmake" <<STUB
#!$(command -v bash)
echo "cmake \$*" >>"$work/cmake.log"
mkdir -p build/bin
printf '#!$(command -v bash)\necho "host ran: \$*"\n' >build/bin/wendal-host
chmod +x build/bin/wendal-host
: >build/bin/libwendal_www.so
STUB
  chmod +x "$dir"/*
}

reset() {
  rm -rf "$work/installed" "$work/apt.log" "$work/cmake.log" "$work/tree/build"
}

# As root: everything missing is installed, then the build and the host run.
reset
stubs "$work/root" 0
out=$(PATH="$work/root:$work/base" bash "$work/tree/run.sh" --tracks 3 2>&1)
rc=$?
[ $rc = 0 ] || fail "as root: exit $rc: $out"
grep -q '^run.sh: installing cmake g++ make$' <<<"$out" || fail "as root: no install line: $out"
grep -q '^run.sh: installing libqrencode-dev$' <<<"$out" || fail "as root: qrencode not installed: $out"
grep -q 'install -y cmake g++ make$' "$work/apt.log" 2>/dev/null ||
  fail "as root: apt-get not asked for the three: $(cat "$work/apt.log" 2>/dev/null)"
grep -q 'missing packages' <<<"$out" && fail "as root: named as missing: $out"
grep -q '^cmake --build build' "$work/cmake.log" 2>/dev/null || fail "as root: nothing built"
grep -q '^host ran: --plugin build/bin/libwendal_www.so --tracks 3$' <<<"$out" ||
  fail "as root: the host did not run with the options: $out"

# Not root: the missing packages are named, nothing is installed or built.
reset
stubs "$work/user" 1000
out=$(PATH="$work/user:$work/base" bash "$work/tree/run.sh" 2>&1)
rc=$?
[ $rc = 1 ] || fail "as a user: exit $rc, want 1: $out"
grep -q '^run.sh: missing packages: cmake g++ make (required; install them with apt-get as root)$' <<<"$out" ||
  fail "as a user: the packages are not named: $out"
[ -e "$work/apt.log" ] && fail "as a user: apt-get was called: $(cat "$work/apt.log")"
[ -e "$work/cmake.log" ] && fail "as a user: cmake ran"

# Already there (as a user): nothing to install, the optional one named.
reset
mkdir -p "$work/installed"
: >"$work/installed/cmake"
: >"$work/installed/g++"
: >"$work/installed/make"
out=$(PATH="$work/user:$work/base" bash "$work/tree/run.sh" 2>&1)
rc=$?
[ $rc = 0 ] || fail "installed: exit $rc: $out"
grep -q '^run.sh: missing packages: libqrencode-dev (optional: the addresses are listed without QR codes)$' <<<"$out" ||
  fail "installed: the optional package is not named: $out"
grep -q '^host ran:' <<<"$out" || fail "installed: the host did not run: $out"

# No dpkg (another system): the missing programs are named.
reset
mkdir -p "$work/other"
cp "$work/user/id" "$work/other/"
out=$(PATH="$work/other:$work/base" bash "$work/tree/run.sh" 2>&1)
rc=$?
[ $rc = 1 ] || fail "without dpkg: exit $rc, want 1: $out"
grep -q '^run.sh: missing programs: cmake c++ make' <<<"$out" ||
  fail "without dpkg: the programs are not named: $out"

[ $failures = 0 ] && echo "run.sh: all cases passed"
exit $((failures > 0))
