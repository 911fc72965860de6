#!/usr/bin/env bash
# Listing throughput of tesk against one emulator (started with --no-auth),
# as entries per second and as a time ratio against a plain client that
# fetches the same pages one after the other on one kept-alive connection
# (bench/ls_baseline.py), with tesk's peak RSS:
#
#   tree     over 100,000 entries in 1,000 directories             (ratio target <= 1.0, RSS <= 32 MiB)
#   ls       of one directory of 100,000 entries                   (ratio target <= 1.0, RSS <= 32 MiB,
#                                                                   streamed)
# Times are medians of RUNS (3).
#
#   bash bench/ls_bench.sh        (BUILD_DIR defaults to build-ls-bench; DIRS, PER_DIR, FLAT, RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-ls-bench}
DIRS=${DIRS:-1000}
PER_DIR=${PER_DIR:-100}
FLAT=${FLAT:-100000}
RUNS=${RUNS:-3}
RSS_LIMIT_KIB=$((32 * 1024))
total=$((DIRS * PER_DIR))

. bench/lib.sh
bench_build tesk nimbra-emulator
bench_start_emulator
hostport=${url#http://}

echo "seeding $total entries in $DIRS directories and $FLAT in one"
python3 - "$tmp/root/bench" "$DIRS" "$PER_DIR" "$FLAT" <<'PY'
import os, sys
root, dirs, per, flat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(dirs):
    dd = os.path.join(root, "tree", "d%04d" % d)
    os.makedirs(dd)
    for f in range(per):
        open(os.path.join(dd, "f%03d" % f), "w").close()
os.makedirs(os.path.join(root, "flat"))
for f in range(flat):
    open(os.path.join(root, "flat", "f%06d" % f), "w").close()
PY

export USERPROFILE="$tmp/profile" HOME="$tmp/profile" TESK_ENDPOINT="$url"
mkdir -p "$USERPROFILE"
"$BIN/tesk" login bench op pass >/dev/null

# Seconds of one run of a command, output discarded.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Peak RSS in KiB of one run.
peak_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}
check_count() {
  local got
  got=$("$@" | wc -l)
  [ "$got" -eq "$want" ] || { echo "FAIL: $* gave $got lines, want $want"; exit 1; }
}

report() {  # name entries tesk-times... -- baseline-times... rss
  local name=$1 entries=$2
  shift 2
  local t=() b=()
  while [ "$1" != "--" ]; do t+=("$1"); shift; done
  shift
  while [ $# -gt 1 ]; do b+=("$1"); shift; done
  local rss=$1 mt mb
  mt=$(median "${t[@]}")
  mb=$(median "${b[@]}")
  printf '%-34s tesk %7.3f s (%8.0f entries/s)  baseline %7.3f s  ratio %.2f' "$name" "$mt" \
    "$(awk -v n="$entries" -v s="$mt" 'BEGIN { print n / s }')" "$mb" "$(awk -v a="$mt" -v b="$mb" 'BEGIN { print a / b }')"
  if [ -n "$rss" ]; then printf '  peak RSS %d KiB (%.1f MiB)' "$rss" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"; fi
  printf '\n'
}

want=$((total + DIRS + 3))  # entries, directories, root line, blank line, summary
check_count "$BIN/tesk" tree /tree
want=$FLAT
check_count "$BIN/tesk" ls /flat

tree_t=() tree_b=() ls_t=() ls_b=() pwd_t=()
for ((i = 0; i < RUNS; i++)); do
  pwd_t+=("$(seconds "$BIN/tesk" pwd)")
  tree_t+=("$(seconds "$BIN/tesk" tree /tree)")
  tree_b+=("$(seconds python3 bench/ls_baseline.py "$hostport" bench --tree /tree)")
  ls_t+=("$(seconds "$BIN/tesk" ls /flat)")
  ls_b+=("$(seconds python3 bench/ls_baseline.py "$hostport" bench /flat)")
done
tree_rss=$(peak_rss "$BIN/tesk" tree /tree)
ls_rss=$(peak_rss "$BIN/tesk" ls /flat)

echo "medians of $RUNS runs:"
report "tree, $((total + DIRS)) entries" "$((total + DIRS))" "${tree_t[@]}" -- "${tree_b[@]}" "$tree_rss"
report "ls, one directory of $FLAT entries" "$FLAT" "${ls_t[@]}" -- "${ls_b[@]}" "$ls_rss"
printf 'start-up and login check of one run (tesk pwd): %s s\n' "$(median "${pwd_t[@]}")"
status=0
for r in "$tree_rss" "$ls_rss"; do
  if [ "$r" -gt "$RSS_LIMIT_KIB" ]; then echo "FAIL: peak RSS $r KiB above $RSS_LIMIT_KIB KiB"; status=1; fi
done
exit $status
