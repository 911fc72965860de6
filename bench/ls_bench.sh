#!/usr/bin/env bash
# Listing throughput of tesk against one emulator (started with --no-auth)
# over 100,000 entries in 1,000 directories, as entries per second and as a
# time ratio against a plain client that fetches the same pages one after
# the other on one kept-alive connection (bench/ls_baseline.py), with
# tesk's peak RSS.
#
#   tree     the whole tree in one run, median of RUNS (3)        (ratio target <= 1.0, RSS <= 32 MiB)
#   ls -r    of each directory, one run of tesk per directory,    (each run pays its start-up and
#            the loop timed once (it takes minutes)               login check, which the emulator
#                                                                 answers by walking the bucket)
#
#   bash bench/ls_bench.sh        (BUILD_DIR defaults to build-ls-bench; DIRS, PER_DIR, LOOP_DIRS, RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-ls-bench}
DIRS=${DIRS:-1000}
PER_DIR=${PER_DIR:-100}
LOOP_DIRS=${LOOP_DIRS:-$DIRS}
RUNS=${RUNS:-3}
RSS_LIMIT_KIB=$((32 * 1024))
total=$((DIRS * PER_DIR))

. bench/lib.sh
bench_build tesk nimbra-emulator
bench_start_emulator
hostport=${url#http://}

echo "seeding $total entries in $DIRS directories"
python3 - "$tmp/root/bench" "$DIRS" "$PER_DIR" <<'PY'
import os, sys
root, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    dd = os.path.join(root, "tree", "d%04d" % d)
    os.makedirs(dd)
    for f in range(per):
        open(os.path.join(dd, "f%03d" % f), "w").close()
PY

export USERPROFILE="$tmp/profile" HOME="$tmp/profile" TESK_ENDPOINT="$url"
mkdir -p "$USERPROFILE"
"$BIN/tesk" login bench op pass >/dev/null
loop_dirs() { for ((d = 0; d < LOOP_DIRS && d < DIRS; d++)); do printf '/tree/d%04d\n' "$d"; done; }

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

tesk_loop() { loop_dirs | while read -r d; do "$BIN/tesk" ls -r "$d"; done; }
baseline_loop() { python3 bench/ls_baseline.py "$hostport" bench --desc $(loop_dirs); }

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
want=$PER_DIR
check_count "$BIN/tesk" ls -r /tree/d0000
loop_n=$(loop_dirs | wc -l)

tree_t=() tree_b=() loop_t=() loop_b=() pwd_t=()
for ((i = 0; i < RUNS; i++)); do
  pwd_t+=("$(seconds "$BIN/tesk" pwd)")
  tree_t+=("$(seconds "$BIN/tesk" tree /tree)")
  tree_b+=("$(seconds python3 bench/ls_baseline.py "$hostport" bench --tree /tree)")
done
loop_t+=("$(seconds tesk_loop)")
loop_b+=("$(seconds baseline_loop)")
tree_rss=$(peak_rss "$BIN/tesk" tree /tree)
ls_rss=$(peak_rss "$BIN/tesk" ls -r /tree/d0000)

echo "medians of $RUNS runs (the ls -r loop: one run):"
report "tree, $((total + DIRS)) entries, 1 run" "$((total + DIRS))" "${tree_t[@]}" -- "${tree_b[@]}" "$tree_rss"
report "ls -r, $loop_n dirs, 1 run each" "$((loop_n * PER_DIR))" "${loop_t[@]}" -- "${loop_b[@]}" "$ls_rss"
printf 'start-up and login check of one run (tesk pwd): %s s\n' "$(median "${pwd_t[@]}")"
status=0
for r in "$tree_rss" "$ls_rss"; do
  if [ "$r" -gt "$RSS_LIMIT_KIB" ]; then echo "FAIL: peak RSS $r KiB above $RSS_LIMIT_KIB KiB"; status=1; fi
done
exit $status
