#!/usr/bin/env bash
# tesk put against curl on one emulator (signature checks off, so only the
# clients differ): a 1 GiB file with -w 5 (parts over five connections)
# against `curl -T`, the same with --checksum, and a directory of 2,000
# files of 64 KiB with -w 10 against 10 curl processes side by side, each
# sending its share of the files over one kept-alive connection (the fair
# anchor); curl --parallel --parallel-max 10, the earlier anchor, which
# stalls on loopback uploads, is printed beside it. Every row starts on a
# fresh emulator root. Prints the median times of RUNS runs, the tesk/curl
# ratios (target at most 0.5 for the large file, 1.0 otherwise), the slowest
# run of the many-files row against its median (target at most 1.5) and
# tesk's peak RSS (target at most 96 MiB for the large file: six 10 MiB part
# buffers; 48 MiB for the directory).
#
#   bash bench/put_bench.sh        (BUILD_DIR defaults to build-bench, RUNS to 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-2000}
PROCS=${PROCS:-10}
RSS_LIMIT_KIB=$((48 * 1024))

. bench/lib.sh
bench_build nimbra-emulator tesk

echo "preparing a ${SIZE_MIB} MiB file and ${FILES} files of 64 KiB"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/big.bin"
mkdir -p "$tmp/dir"
head -c "$((FILES * 65536))" /dev/urandom | split -b 65536 -a 4 -d - "$tmp/dir/f"

export USERPROFILE="$tmp/profile" HOME="$tmp/profile"
mkdir -p "$USERPROFILE"
bench_fresh_emulator
"$BIN/tesk" login bench op pass >/dev/null

# curl's list of uploads for the directory, as a config file (2,000 pairs
# would not fit a command line).
curl_list() {  # remote-prefix
  for f in "$tmp"/dir/*; do
    printf 'upload-file = "%s"\nurl = "%s/bench/%s/%s"\n' "$f" "$url" "$1" "${f##*/}"
  done >"$tmp/curl.cfg"
}
stored() {  # remote dir
  local n
  n=$(find "$tmp/root/bench/$1" -type f | wc -l)
  [ "$n" -eq "$FILES" ] || { echo "FAIL: $n of $FILES files stored in $1"; exit 1; }
}

declare -a big_t big_rss big_curl sum_t sum_rss dir_t dir_rss dir_procs dir_par
for i in $(seq "$RUNS"); do
  bench_fresh_emulator
  sync
  r=$(measure "$BIN/tesk" put -w 5 "$tmp/big.bin" "/big.bin")
  read -r s m <<<"$r"; big_t+=("$s"); big_rss+=("$m")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/big.bin" || { echo "FAIL: stored file differs"; exit 1; }
  bench_fresh_emulator
  sync
  r=$(measure "$BIN/tesk" put -w 5 --checksum "$tmp/big.bin" "/sum.bin")
  read -r s m <<<"$r"; sum_t+=("$s"); sum_rss+=("$m")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/sum.bin" || { echo "FAIL: stored file differs"; exit 1; }
  bench_fresh_emulator
  sync
  s=$(seconds_of curl -sS --fail -H "Expect:" -T "$tmp/big.bin" "$url/bench/curl-big.bin"); big_curl+=("$s")

  bench_fresh_emulator
  r=$(measure "$BIN/tesk" put -w 10 "$tmp/dir" "/dir")
  read -r s m <<<"$r"; dir_t+=("$s"); dir_rss+=("$m")
  stored dir
  bench_fresh_emulator
  curl_list curl-dir
  s=$(curl_procs "$PROCS" "$tmp/curl.cfg" 2); dir_procs+=("$s")
  stored curl-dir
  bench_fresh_emulator
  curl_list curl-dir
  s=$(seconds_of curl -sS --fail -H "Expect:" --parallel --parallel-max 10 -K "$tmp/curl.cfg"); dir_par+=("$s")
  stored curl-dir
done

echo "medians of $RUNS runs"
RSS_LIMIT_KIB=$((96 * 1024)) RATIO_TARGET=0.5 report "put -w 5 ${SIZE_MIB} MiB file" "${big_t[*]}" "${big_curl[*]}" "${big_rss[*]}"
RSS_LIMIT_KIB=$((96 * 1024)) RATIO_TARGET=0.5 report "  the same, --checksum" "${sum_t[*]}" "${big_curl[*]}" "${sum_rss[*]}"
report "put ${FILES} x 64 KiB, -w 10" "${dir_t[*]}" "${dir_procs[*]}" "${dir_rss[*]}"
printf '%-28s    (anchor: %d curl processes, one connection each)\n' "" "$PROCS"
par=$(tr ' ' '\n' <<<"${dir_par[*]}" | median)
tm=$(tr ' ' '\n' <<<"${dir_t[*]}" | median)
printf '%-28s tesk %6.2f s  curl --parallel-max 10 %6.2f s  tesk/curl %.2f  (the earlier anchor)\n' \
  "  beside it" "$tm" "$par" "$(awk -v a="$tm" -v b="$par" 'BEGIN { print a / b }')"
# Steadiness: the slowest run of the row against the row's median.
spread() { tr ' ' '\n' <<<"$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[NR] / v[int((NR + 1) / 2)] }'; }
printf 'many-files runs: tesk %s (slowest/median %s)  curl processes %s (%s); target at most 1.5\n' \
  "${dir_t[*]}" "$(spread "${dir_t[*]}")" "${dir_procs[*]}" "$(spread "${dir_procs[*]}")"
exit $status
