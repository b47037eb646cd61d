# need_packages WHO PACKAGE...: installs the Debian packages that are missing
# (apt-get, as root), or names them and fails. Sourced by the scripts at the
# top of the tree; WHO starts their messages.
need_packages() {
  local who=$1
  shift
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "$who: installing ${missing[*]}" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  else
    echo "$who: missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    return 1
  fi
}
