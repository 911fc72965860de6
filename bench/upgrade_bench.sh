#!/usr/bin/env bash
# Self-upgrade of a copy of tesk to a large published executable served by
# the emulator's --www, next to curl fetching the same file: the median of
# RUNS runs each, and tesk's peak resident memory (limit 32 MiB), which shows
# that the download is streamed and the digest computed without holding it.
#
#   bash bench/upgrade_bench.sh       (BUILD_DIR defaults to build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-512}
RUNS=${RUNS:-3}
RSS_LIMIT_KIB=$((32 * 1024))

. bench/lib.sh
bench_build nimbra-emulator tesk

name=tesk-linux-amd64-v9.9.9
mkdir -p "$tmp/www/softwares/tesk" "$tmp/inst"
echo "preparing a ${SIZE_MIB} MiB executable"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/www/softwares/tesk/$name"
(cd "$tmp/www/softwares/tesk" && sha256sum "$name" >"$name.sha256")
echo v9.9.9 >"$tmp/www/VERSION"

bench_start_emulator --www "$tmp/www"
export TESK_VERSION_URL="$url/_www/VERSION" TESK_DOWNLOAD_URL="$url/_www"
export USERPROFILE="$tmp/inst" HOME="$tmp/inst"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

curl_s=() tesk_s=() rss=()
for _ in $(seq "$RUNS"); do
  sync
  curl_s+=("$(curl -sS -o "$tmp/curl.out" -w '%{time_total}' "$url/_www/softwares/tesk/$name")")
  rm -f "$tmp/curl.out"
  cp "$BIN/tesk" "$tmp/inst/tesk"
  sync
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$tmp/time.txt" "$tmp/inst/tesk" upgrade >/dev/null
  end=$(date +%s.%N)
  tesk_s+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  rss+=("$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$tmp/time.txt")")
  cmp -s "$tmp/inst/tesk" "$tmp/www/softwares/tesk/$name" || { echo "FAIL: installed file differs"; exit 1; }
done

c=$(printf '%s\n' "${curl_s[@]}" | median)
t=$(printf '%s\n' "${tesk_s[@]}" | median)
r=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
printf 'curl GET          %s s (median of %d)\n' "$c" "$RUNS"
printf 'tesk upgrade      %s s (median of %d; download, fsync, SHA-256, rename)\n' "$t" "$RUNS"
printf 'curl/tesk         %s\n' "$(awk -v a="$c" -v b="$t" 'BEGIN { printf "%.2f", a / b }')"
printf 'tesk peak RSS     %d KiB (%.1f MiB), limit %d KiB\n' "$r" "$(awk -v k="$r" 'BEGIN { print k / 1024 }')" "$RSS_LIMIT_KIB"
if [ "$r" -ge "$RSS_LIMIT_KIB" ]; then
  echo "FAIL: peak RSS above the limit"
  exit 1
fi
