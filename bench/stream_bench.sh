#!/usr/bin/env bash
# Streams against curl on one emulator started with --no-auth (so only the
# clients differ), the files and the emulator's root on /dev/shm when it has
# room: cat of a 1 GiB object to /dev/null (-w 5, parallel ranges) against
# `curl -o /dev/null` (target: ratio at most 1.0), with get -w 5 of the same
# object beside it for the memory; and put - of 1 GiB from a pipe (-w 5,
# parallel parts) against `curl -T -` from the same pipe (target: at most
# 0.6). Every put row starts on a fresh emulator root. Prints median times,
# tesk ÷ curl ratios and tesk's peak RSS.
#
#   bash bench/stream_bench.sh   (BUILD_DIR defaults to build-stream-bench; RUNS=3, SIZE_MIB=1024)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-stream-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
RSS_LIMIT_KIB=$((90 * 1024))
# The object, tesk's copy, the emulator's copies and its multipart files.
if [ "$(df -k --output=avail /dev/shm 2>/dev/null | tail -1)" -gt $((SIZE_MIB * 1024 * 5)) ]; then
  export BENCH_TMPDIR=/dev/shm
fi

. bench/lib.sh
bench_build tesk nimbra-emulator
echo "files in $tmp"
export HOME="$tmp/home" USERPROFILE="$tmp/home"
mkdir -p "$HOME"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$tmp/big.bin"
want=$(md5sum <"$tmp/big.bin" | cut -d' ' -f1)
same() { [ "$(md5sum <"$1" | cut -d' ' -f1)" = "$want" ] || { echo "FAIL: $1 differs from the source" >&2; exit 1; }; }

fresh() {
  bench_fresh_emulator
  "$BIN/tesk" login bench op pass >/dev/null
}

fresh
cp "$tmp/big.bin" "$tmp/root/bench/big.bin"
: >"$tmp/t_cat" && : >"$tmp/c_cat" && : >"$tmp/r_cat" && : >"$tmp/t_get" && : >"$tmp/r_get"
for run in $(seq "$RUNS"); do
  seconds_of curl -sS --fail -o /dev/null "$url/bench/big.bin" >>"$tmp/c_cat"
  read -r s k <<<"$(measure "$BIN/tesk" cat -w 5 /big.bin)"
  echo "$s" >>"$tmp/t_cat" && echo "$k" >>"$tmp/r_cat"
  rm -f "$tmp/got.bin"
  read -r s k <<<"$(measure "$BIN/tesk" get -w 5 /big.bin "$tmp/got.bin")"
  echo "$s" >>"$tmp/t_get" && echo "$k" >>"$tmp/r_get"
done
"$BIN/tesk" cat /big.bin >"$tmp/cat.out" && same "$tmp/cat.out" && rm -f "$tmp/cat.out" "$tmp/got.bin"

# put - from a pipe: the reading side is the same cat for both.
: >"$tmp/t_put" && : >"$tmp/c_put" && : >"$tmp/r_put"
for run in $(seq "$RUNS"); do
  fresh
  seconds_of bash -c 'cat "$1" | curl -sS --fail -H "Expect:" -T - "$2"' _ "$tmp/big.bin" "$url/bench/curl.bin" >>"$tmp/c_put"
  same "$tmp/root/bench/curl.bin"
  fresh
  t0=$(date +%s.%N)
  cat "$tmp/big.bin" | /usr/bin/time -f %M -o "$tmp/put.rss" "$BIN/tesk" put -w 5 - /in.bin
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$tmp/t_put"
  tail -1 "$tmp/put.rss" >>"$tmp/r_put"
  same "$tmp/root/bench/in.bin"
done

echo "medians of $RUNS runs, ${SIZE_MIB} MiB"
report "cat -w 5 > /dev/null" "$(cat "$tmp/t_cat")" "$(cat "$tmp/c_cat")" "$(cat "$tmp/r_cat")"
RATIO_TARGET=9 report "  get -w 5 (memory beside it)" "$(cat "$tmp/t_get")" "$(cat "$tmp/c_cat")" "$(cat "$tmp/r_get")"
RATIO_TARGET=0.6 report "put -w 5 - from a pipe" "$(cat "$tmp/t_put")" "$(cat "$tmp/c_put")" "$(cat "$tmp/r_put")"
exit "$status"
