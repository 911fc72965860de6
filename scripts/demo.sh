#!/usr/bin/env bash
# A short tesk session against a local nimbra-emulator: builds if needed,
# starts the emulator on a free port with a temporary root and profile, runs
# the commands, stops the emulator. Exits 0 only if every step worked.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh tesk nimbra-emulator >/dev/null
TESK="$PWD/build/bin/tesk"
EMULATOR="$PWD/build/bin/nimbra-emulator"

work="$(mktemp -d /tmp/tesk-demo-XXXXXX)"
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/profile" "$work/local"
mkfifo "$work/emu.out"
"$EMULATOR" --listen 127.0.0.1:0 --root "$work/root" --log "$work/requests.log" \
  --user demo:operator:password >"$work/emu.out" 2>"$work/emu.err" &
emu_pid=$!
# The first line names the address; keep the pipe drained afterwards.
exec 3<"$work/emu.out"
if ! IFS= read -r -t 20 first <&3; then
  echo "demo: the emulator did not start" >&2
  cat "$work/emu.err" >&2 || true
  exit 1
fi
cat <&3 >/dev/null &
case "$first" in
  "listening on "*) url="${first#listening on }" ;;
  *) echo "demo: unexpected emulator output: $first" >&2; exit 1 ;;
esac
echo "emulator at $url"

export TESK_ENDPOINT="$url"
# The emulator is on this machine: no proxy of the environment between.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
export USERPROFILE="$work/profile"
export HOME="$work/profile"
unset TESK_PURGE_ENDPOINT
cd "$work/local"

# step ARGS...: runs tesk, shows its output, stops the demo when it fails.
step() {
  echo "\$ tesk $*"
  if ! out="$("$TESK" "$@")"; then
    echo "demo: 'tesk $*' failed" >&2
    exit 1
  fi
  [ -z "$out" ] || printf '%s\n' "$out"
  last="$out"
}
# expect TEXT: the last step printed exactly TEXT.
expect() {
  if [ "$last" != "$1" ]; then
    printf "demo: expected '%s', got '%s'\n" "$1" "$last" >&2
    exit 1
  fi
}

step login demo operator password
expect "Welcome to demo, operator!"
step sessions
expect "> demo"
step mkdir photos/2024 notes
step cd photos
expect "/photos"
step cd 2024/
step pwd
expect "/photos/2024/"
step cd ..
step info
case "$last" in
  "ServiceName:   demo"*"CurrentDir:    /photos"*) ;;
  *) echo "demo: unexpected info output" >&2; exit 1 ;;
esac
step auth demo operator password
auth="$last"
step --auth "$auth" pwd
expect "/"

step cd /

# The main job: a small directory up, browsed, and back down, byte for byte.
mkdir -p album/2024
printf 'first photo\n' >album/one.jpg
head -c 300000 /dev/urandom >album/2024/two.raw
: >album/2024/empty.txt
step put album /photos
step ls /photos/album
case "$last" in
  *"one.jpg"*) ;;
  *) echo "demo: ls does not show the uploaded file" >&2; exit 1 ;;
esac
step tree /photos
case "$last" in
  *"directories, 3 files") ;;
  *) echo "demo: unexpected tree summary" >&2; exit 1 ;;
esac
mkdir back
step get /photos/album back
if ! diff -r album back/album; then
  echo "demo: the downloaded directory differs from the uploaded one" >&2
  exit 1
fi
echo "(the directory came back byte for byte)"

# One-way sync, twice: the second run finds everything unchanged.
mkdir -p tree/docs
echo "hello" >tree/hello.txt
echo "notes" >tree/docs/notes.txt
step sync tree /backup
case "$last" in
  *"|           0 |       4 |         0 |              0 |         0 |           0 |"*) ;;
  *) echo "demo: the first sync did not send everything" >&2; exit 1 ;;
esac
step sync tree /backup
case "$last" in
  *"|           4 |       0 |         0 |              0 |         0 |           0 |"*) ;;
  *) echo "demo: the second sync was not all EXISTS" >&2; exit 1 ;;
esac
step get-db "$PWD/tree/hello.txt" /backup/hello.txt
case "$last" in
  *'"isdir": "false"'*'"items": null'*) ;;
  *) echo "demo: get-db did not show the file's record" >&2; exit 1 ;;
esac

# On the service itself: a copy and a move (no byte through the client),
# the sizes below a directory, the local tree checked against its copy, and
# an object's bytes on standard output.
step cp /photos/album /photos/copy
step du -s /photos/copy
expect "$(printf '300012\t3\t/photos/copy')"
step check album /photos/copy
step mv /photos/copy /photos/moved
step cat /photos/moved/one.jpg
expect "first photo"
step rm -a /photos/moved

step rm -a /photos/album
step logout
expect "Goodbye operator/demo ~~"

echo "demo: every step worked"
