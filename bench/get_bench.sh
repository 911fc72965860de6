#!/usr/bin/env bash
# get against curl on one emulator started with --no-auth (so only the
# clients differ): a 1 GiB object (-w 5) against `curl -o`, and a directory
# of 2,000 files of 64 KiB (-w 10) against 10 curl processes side by side,
# each fetching its share of the files over one kept-alive connection (the
# fair anchor); curl --parallel --parallel-max 10, the earlier anchor, is
# printed beside it. Before every run of the 1 GiB row the target is
# removed and the page cache written back, for tesk and curl alike. The
# 1 GiB get runs once more with --checksum, beside md5sum of the same file
# (the digest's own cost, which bounds that row).
# Prints median times, tesk ÷ curl ratios and tesk's peak RSS. Targets:
# ratios at most 1.0, peak RSS at most 80 MiB.
#
#   bash bench/get_bench.sh      (BUILD_DIR defaults to build-get-bench; RUNS=3,
#                                 SIZE_MIB=1024, FILES=2000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-get-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-2000}
PROCS=${PROCS:-10}
RSS_TARGET_KIB=$((80 * 1024))

. bench/lib.sh
bench_build tesk nimbra-emulator
bench_start_emulator

export HOME="$tmp/home" USERPROFILE="$tmp/home" TESK_ENDPOINT="$url"
mkdir -p "$HOME"
"$BIN/tesk" login bench op pass >/dev/null

echo "preparing a ${SIZE_MIB} MiB object and ${FILES} files of 64 KiB"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$tmp/root/bench/big.bin"
mkdir -p "$tmp/root/bench/dir"
head -c $((FILES * 65536)) /dev/urandom | split -a 4 -d -b 65536 - "$tmp/root/bench/dir/f"
big_md5=$(md5sum <"$tmp/root/bench/big.bin" | cut -d' ' -f1)
dir_md5=$(cd "$tmp/root/bench/dir" && md5sum f* | md5sum | cut -d' ' -f1)
# The emulator digests an object put on its disk behind its back when it is
# first asked for it: asked here, so that neither program's first run pays.
curl -sS --fail -I -o /dev/null "$url/bench/big.bin"
: >"$tmp/urls"
for f in "$tmp/root/bench/dir"/f*; do
  n=${f##*/}
  printf 'url = "%s/bench/dir/%s"\noutput = "%s/curl-dir/%s"\n' "$url" "$n" "$tmp" "$n" >>"$tmp/urls"
done

check_big() { [ "$(md5sum <"$1" | cut -d' ' -f1)" = "$big_md5" ] || { echo "FAIL: $1 differs from the object" >&2; exit 1; }; }
check_dir() {
  [ "$(cd "$1" && md5sum f* | md5sum | cut -d' ' -f1)" = "$dir_md5" ] || { echo "FAIL: $1 differs from the directory" >&2; exit 1; }
}

: >"$tmp/curl_big" && : >"$tmp/tesk_big" && : >"$tmp/curl_dir" && : >"$tmp/tesk_dir" && : >"$tmp/rss_big" && : >"$tmp/rss_dir"
: >"$tmp/par_dir" && : >"$tmp/tesk_sum" && : >"$tmp/rss_sum" && : >"$tmp/md5sum"
# A fresh file and an overwritten one cost differently in the page cache:
# every run writes a new file with nothing of the last one left to flush.
fresh_target() { rm -rf "$1" && sync; }
big_curl() {
  fresh_target "$tmp/big.curl"
  seconds_of curl -sS --fail -o "$tmp/big.curl" "$url/bench/big.bin" >>"$tmp/curl_big"
  check_big "$tmp/big.curl"
}
big_tesk() {
  fresh_target "$tmp/big.tesk"
  r=$(measure "$BIN/tesk" get -w 5 /big.bin "$tmp/big.tesk")
  read -r s k <<<"$r"
  echo "$s" >>"$tmp/tesk_big" && echo "$k" >>"$tmp/rss_big"
  check_big "$tmp/big.tesk"
}
big_sum() {
  fresh_target "$tmp/big.sum"
  r=$(measure "$BIN/tesk" get -w 5 --checksum /big.bin "$tmp/big.sum")
  read -r s k <<<"$r"
  echo "$s" >>"$tmp/tesk_sum" && echo "$k" >>"$tmp/rss_sum"
  check_big "$tmp/big.sum"
  seconds_of md5sum "$tmp/big.sum" >>"$tmp/md5sum"
}
dir_curl() {
  fresh_target "$tmp/curl-dir" && mkdir -p "$tmp/curl-dir"
  curl_procs "$PROCS" "$tmp/urls" 2 >>"$tmp/curl_dir"
  check_dir "$tmp/curl-dir"
  fresh_target "$tmp/curl-dir" && mkdir -p "$tmp/curl-dir"
  seconds_of curl -sS --fail --parallel --parallel-max 10 -K "$tmp/urls" >>"$tmp/par_dir"
  check_dir "$tmp/curl-dir"
}
dir_tesk() {
  fresh_target "$tmp/tesk-dir"
  r=$(measure "$BIN/tesk" get -w 10 /dir "$tmp/tesk-dir")
  read -r s k <<<"$r"
  echo "$s" >>"$tmp/tesk_dir" && echo "$k" >>"$tmp/rss_dir"
  check_dir "$tmp/tesk-dir"
}
# The order alternates from run to run, so that neither client always
# meets the page cache as the other one left it.
for run in $(seq "$RUNS"); do
  if [ $((run % 2)) -eq 1 ]; then
    big_curl && big_tesk && big_sum && dir_curl && dir_tesk
  else
    big_sum && big_tesk && big_curl && dir_tesk && dir_curl
  fi
  echo "run $run done"
done
rm -f "$tmp/big.curl" "$tmp/big.tesk" "$tmp/big.sum"

row() {  # name curl-file tesk-file rss-file
  local c t r
  c=$(median <"$2")
  t=$(median <"$3")
  r=$(sort -n "$4" | tail -1)
  printf '%-34s curl %6.2f s  tesk %6.2f s  tesk/curl %5.2f  tesk peak RSS %6.1f MiB\n' "$1" "$c" "$t" \
    "$(awk -v a="$t" -v b="$c" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$(awk -v k="$r" 'BEGIN { print k / 1024 }')"
}
echo "medians of $RUNS runs"
row "get ${SIZE_MIB} MiB object (-w 5)" "$tmp/curl_big" "$tmp/tesk_big" "$tmp/rss_big"
row "  the same, --checksum" "$tmp/curl_big" "$tmp/tesk_sum" "$tmp/rss_sum"
printf '%-34s %6.2f s (the digest alone, from the page cache)\n' "  md5sum of the file" "$(median <"$tmp/md5sum")"
row "get ${FILES} x 64 KiB (-w 10)" "$tmp/curl_dir" "$tmp/tesk_dir" "$tmp/rss_dir"
echo "  (anchor: $PROCS curl processes, one connection each; beside it the earlier anchor:)"
row "  against curl --parallel-max 10" "$tmp/par_dir" "$tmp/tesk_dir" "$tmp/rss_dir"
peak=$(cat "$tmp/rss_big" "$tmp/rss_sum" "$tmp/rss_dir" | sort -n | tail -1)
if [ "$peak" -gt "$RSS_TARGET_KIB" ]; then echo "above target: get peak RSS $peak KiB > $RSS_TARGET_KIB KiB"; fi
