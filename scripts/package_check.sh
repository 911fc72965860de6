#!/usr/bin/env bash
# What a user installs, checked on a finished build: the install tree
# (stripped programs, compressed man pages, bash completion, README,
# copyright and changelog) and the Debian package (its files and Depends,
# lintian without an error; unpacked, its tesk runs).
#
#   bash scripts/package_check.sh        (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
VERSION=0.3.8
tmp=$(mktemp -d /tmp/tesk-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package check: FAIL: $*" >&2; exit 1; }
# tesk keeps its sessions under USERPROFILE: never the user's own.
export USERPROFILE="$tmp/home" HOME="$tmp/home"
mkdir -p "$HOME"

echo "== install into a temporary prefix"
P="$tmp/prefix"
cmake --install "$BUILD_DIR" --prefix "$P" >/dev/null
for f in bin/tesk bin/nimbra-emulator share/bash-completion/completions/tesk \
  share/man/man1/tesk.1.gz share/man/man1/nimbra-emulator.1.gz share/doc/tesk/README.md \
  share/doc/tesk/copyright share/doc/tesk/changelog.gz; do
  [ -f "$P/$f" ] || fail "$f is not installed"
done
for prog in tesk nimbra-emulator; do
  case "$(file -b "$P/bin/$prog")" in
    *"not stripped"* | *"with debug_info"*) fail "bin/$prog is installed with its debug information" ;;
  esac
done
echo "installed tesk: $(stat -c %s "$P/bin/tesk") bytes, stripped (build tree: $(stat -c %s "$BUILD_DIR/bin/tesk"))"
"$P/bin/tesk" --version | grep -q "^tesk version v$VERSION " || fail "installed tesk --version"
MANWIDTH=100 man -l -P cat "$P/share/man/man1/tesk.1.gz" >"$tmp/tesk.man" 2>/dev/null
for w in "a tool for driving Nimbra Storage" "--quiet" "--debug" "get-db" "max concurrent threads (1-10)" \
  "Move directories or files on the service" "Copy directories or files on the service" \
  "Bytes and files per directory" "Compare a local tree with a remote one" "--size-only" \
  "remove local entries below the target" \
  SYNOPSIS EXAMPLES ENVIRONMENT FILES "EXIT STATUS" \
  TESK_AUTH TESK_ENDPOINT TESK_RETRY_UNIT_MS TESK_IDLE_TIMEOUT TESK_COMPLETION_TIMEOUT TESK_DEBUG \
  https_proxy http_proxy all_proxy no_proxy SSL_CERT_FILE SSL_CERT_DIR NO_COLOR \
  .tesk.cfg .tesk.cfg.lock .tesk.db .tesk.resume.db; do
  grep -q -- "$w" "$tmp/tesk.man" || fail "tesk.1 does not show '$w'"
done
# The description is prose, not the help's own headings again.
sed -n '/^DESCRIPTION/,/^[A-Z]/p' "$tmp/tesk.man" | grep -qE '^ +(NAME|USAGE|VERSION|COMMANDS|GLOBAL OPTIONS):' &&
  fail "tesk.1's DESCRIPTION repeats the help's headings"
MANWIDTH=100 man -l -P cat "$P/share/man/man1/nimbra-emulator.1.gz" 2>/dev/null | grep -q -- "--tls-cert" ||
  fail "nimbra-emulator.1 does not show --tls-cert"

echo "== bash completion"
mkdir -p "$tmp/work/alpha-dir" && : >"$tmp/work/alpha.txt"
# Completes "$@" (the words of a line, the last one being completed).
complete_line() {
  (cd "$tmp/work" && bash --norc --noprofile -c '
    . "$1"; shift
    complete -p tesk >/dev/null || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tesk
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$P/share/bash-completion/completions/tesk" "$@")
}
check_completion() {  # expected-words... -- line words...
  local want=() got
  while [ "$1" != "--" ]; do want+=("$1"); shift; done
  shift
  got=$(complete_line "$@" | tr '\n' ' ')
  [ "$got" = "$(printf '%s ' "${want[@]}")" ] || fail "completing '$*': got '$got', want '${want[*]}'"
}
check_completion login logout -- "$P/bin/tesk" lo
check_completion get get-db -- "$P/bin/tesk" -q get
check_completion --color -- "$P/bin/tesk" ls --co
check_completion alpha-dir alpha.txt -- "$P/bin/tesk" put al
check_completion alpha.txt -- "$P/bin/tesk" --auth xyz sync alpha.
echo "completion: command names, options and local paths"

echo "== Debian package"
rm -f "$BUILD_DIR"/tesk_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb="$BUILD_DIR/tesk_${VERSION}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb -c "$deb" | awk '{ print $6 }' | tee "$tmp/files"
for f in ./usr/bin/tesk ./usr/share/man/man1/tesk.1.gz ./usr/share/bash-completion/completions/tesk \
  ./usr/share/doc/tesk/README.md ./usr/share/doc/tesk/copyright ./usr/share/doc/tesk/changelog.gz; do
  grep -qx -- "$f" "$tmp/files" || fail "the package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*libcurl4*libssl3*) ;; *) fail "Depends was not computed from the binary" ;; esac
# The mount opens libfuse3 at run time: the package names it all the same.
case "$depends" in *"libfuse3-3 (>= 3.12.0)"*) ;; *) fail "Depends lacks libfuse3-3 (>= 3.12.0)" ;; esac
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version"
echo "== lintian"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian_ok=true
lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1 || lintian_ok=false
# Its warning about running as root changes nothing in the check.
grep -v '^running with root privileges' "$tmp/lintian" || true
$lintian_ok || fail "lintian reports an error in $deb"
echo "lintian: no error"
dpkg-deb -x "$deb" "$tmp/unpacked"
"$tmp/unpacked/usr/bin/tesk" --version | tee "$tmp/version"
grep -q "^tesk version v$VERSION " "$tmp/version" || fail "unpacked tesk --version"
"$tmp/unpacked/usr/bin/tesk" help >"$tmp/help"
grep -q "Log in to Nimbra" "$tmp/help" || fail "unpacked tesk help"
echo "package check: OK ($deb)"
