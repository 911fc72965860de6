#!/usr/bin/env bash
# 2,000 small uploads from 10 threads through the client library, next to
# curl sending the same uploads over 10 parallel connections, and the number
# of connections the library opened as the emulator's log counts them (at
# most one per thread). Then the listing of the 2,000 objects.
#
#   bash bench/small_puts_bench.sh      (BUILD_DIR defaults to build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
THREADS=${THREADS:-10}
COUNT=${COUNT:-2000}
RUNS=${RUNS:-5}

. bench/lib.sh
bench_build nimbra-emulator small_puts_bench

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

for i in $(seq "$COUNT"); do echo "small object $i" >"$tmp/f$i"; done
: >"$tmp/curl.cfg"
for i in $(seq "$COUNT"); do printf 'upload-file = "%s"\nurl = "%s"\noutput = /dev/null\n' "$tmp/f$i" "URL/curl/o$i" >>"$tmp/curl.cfg"; done

status=0
lib_put=() lib_list=() curl_put=()
for run in $(seq "$RUNS"); do
  rm -rf "$tmp/root"
  bench_start_emulator --log "$tmp/log.jsonl"
  hostport=${url#http://}
  out=$("$BIN/small_puts_bench" "$hostport" bench op pass "$THREADS" "$COUNT")
  lib_put+=("$(field put_seconds "$out")")
  lib_list+=("$(field list_seconds "$out")")
  conns=$(grep '"method":"PUT"' "$tmp/log.jsonl" | grep '"target":"/bench/small/' | sed -n 's/.*"conn":\([0-9]*\).*/\1/p' | sort -u | wc -l)
  if [ "$conns" -gt "$THREADS" ]; then
    echo "FAIL: run $run opened $conns connections for $THREADS threads"
    status=1
  fi
  start=$(date +%s.%N)
  sed "s|URL|$url|" "$tmp/curl.cfg" | curl -sS --no-progress-meter --parallel --parallel-max "$THREADS" -H "Expect:" -K -
  curl_put+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')")
  kill "$emu_pid"; wait "$emu_pid" 2>/dev/null || true; emu_pid=""
done
lp=$(printf '%s\n' "${lib_put[@]}" | median)
cp=$(printf '%s\n' "${curl_put[@]}" | median)
ll=$(printf '%s\n' "${lib_list[@]}" | median)
printf '%d puts, %d threads, median of %d runs: library %s s, curl %s s, library/curl %s; connections %d (last run)\n' \
  "$COUNT" "$THREADS" "$RUNS" "$lp" "$cp" "$(awk -v a="$lp" -v b="$cp" 'BEGIN { printf "%.2f", a / b }')" "$conns"
printf 'listing of %d objects in pages of 1000: median %s s\n' "$COUNT" "$ll"
exit $status
