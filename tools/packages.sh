# The scripts' one way of getting the Debian packages they use. Sourced
# (". tools/packages.sh"); WHO, the script's name, starts every message.
#
#   need_packages [--no-recommends] WHO PACKAGE...
#     Required: as root, installs those that are missing with apt-get; returns
#     1, naming them, when any is still missing.
#   want_packages [--no-recommends] WHO WITHOUT PACKAGE...
#     Optional: the same, but what is still missing is named together with
#     WITHOUT (what goes without it), and the result 1 only tells the caller.
#
# A PACKAGE is a package name, or NAME/COMMAND for a package that counts as
# there when COMMAND is on the path (a tool that may have come another way).
# A NAME:i386 package adds the i386 architecture first. Another install's
# package lock is waited for, up to 10 minutes. The messages, on standard
# error, all take one form:
#   WHO: installing NAME...
#   WHO: missing packages: NAME... (required; install them with apt-get as root)
#   WHO: missing packages: NAME... (required; apt-get could not install them)
#   WHO: missing packages: NAME... (optional: WITHOUT)

_packages_present() {
  case $1 in
  */*) command -v "${1#*/}" >/dev/null 2>&1 ;;
  *) dpkg -s "$1" >/dev/null 2>&1 ;;
  esac
}

# _packages_get NO_RECOMMENDS WHO PACKAGE...: tries to install the missing
# ones when it may; leaves the names of those still missing in
# _packages_missing.
_packages_get() {
  local no_recommends=$1 who=$2
  shift 2
  local p todo=() names=()
  for p in "$@"; do
    _packages_present "$p" || todo+=("$p")
  done
  _packages_missing=()
  [ ${#todo[@]} -eq 0 ] && return 0
  for p in "${todo[@]}"; do
    names+=("${p%%/*}")
  done
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    if printf '%s\n' "${names[@]}" | grep -q ':i386$' &&
      ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "$who: adding the i386 architecture" >&2
      dpkg --add-architecture i386 >&2 || true
    fi
    echo "$who: installing ${names[*]}" >&2
    local apt=(apt-get -o DPkg::Lock::Timeout=600 -qq) opts=(-y)
    [ "$no_recommends" = 1 ] && opts+=(--no-install-recommends)
    "${apt[@]}" update >&2 ||
      echo "$who: apt-get update failed; trying with the package lists as they are" >&2
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "${opts[@]}" "${names[@]}" >&2 || true
    for p in "${todo[@]}"; do
      _packages_present "$p" || _packages_missing+=("${p%%/*}")
    done
  else
    _packages_missing=("${names[@]}")
  fi
}

need_packages() {
  local no_recommends=0
  [ "$1" = --no-recommends ] && no_recommends=1 && shift
  local who=$1
  shift
  _packages_get "$no_recommends" "$who" "$@"
  [ ${#_packages_missing[@]} -eq 0 ] && return 0
  local how="install them with apt-get as root"
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && how="apt-get could not install them"
  if printf '%s\n' "${_packages_missing[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    how="$how; the :i386 ones need dpkg --add-architecture i386 first"
  fi
  echo "$who: missing packages: ${_packages_missing[*]} (required; $how)" >&2
  return 1
}

want_packages() {
  local no_recommends=0
  [ "$1" = --no-recommends ] && no_recommends=1 && shift
  local who=$1 without=$2
  shift 2
  _packages_get "$no_recommends" "$who" "$@"
  [ ${#_packages_missing[@]} -eq 0 ] && return 0
  echo "$who: missing packages: ${_packages_missing[*]} (optional: $without)" >&2
  return 1
}
