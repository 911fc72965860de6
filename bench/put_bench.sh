#!/usr/bin/env bash
# tesk put against curl on one emulator (signature checks off, so only the
# clients differ): a 1 GiB file with -w 5 (parts over five connections)
# against `curl -T`, the same with --checksum, and a directory of 2,000
# files of 64 KiB with -w 10 against curl sending the same files with
# --parallel --parallel-max 10. Prints the median times of RUNS runs, the
# tesk/curl ratios (target at most 0.5 for the large file, 1.0 otherwise) and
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
RSS_LIMIT_KIB=$((48 * 1024))

. bench/lib.sh
bench_build nimbra-emulator tesk

echo "preparing a ${SIZE_MIB} MiB file and ${FILES} files of 64 KiB"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/big.bin"
mkdir -p "$tmp/dir"
head -c "$((FILES * 65536))" /dev/urandom | split -b 65536 -a 4 -d - "$tmp/dir/f"

bench_start_emulator
export USERPROFILE="$tmp/profile" HOME="$tmp/profile" TESK_ENDPOINT="$url"
mkdir -p "$USERPROFILE"
"$BIN/tesk" login bench op pass >/dev/null

# curl's list of uploads for the directory, as a config file (2,000 pairs
# would not fit a command line).
curl_list() {  # remote-prefix
  for f in "$tmp"/dir/*; do
    printf 'upload-file = "%s"\nurl = "%s/bench/%s/%s"\n' "$f" "$url" "$1" "${f##*/}"
  done >"$tmp/curl.cfg"
}

declare -a big_t big_rss big_curl sum_t sum_rss dir_t dir_rss dir_curl
for i in $(seq "$RUNS"); do
  sync
  read -r s m < <(timed "$BIN/tesk" put -w 5 "$tmp/big.bin" "/big-$i.bin"); big_t+=("$s"); big_rss+=("$m")
  read -r s _ < <(timed curl -sS -o /dev/null -H "Expect:" -T "$tmp/big.bin" "$url/bench/curl-big-$i.bin"); big_curl+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/big-$i.bin" || { echo "FAIL: stored file differs"; exit 1; }
  rm -f "$tmp/root/bench/big-$i.bin" "$tmp/root/bench/curl-big-$i.bin"
  read -r s m < <(timed "$BIN/tesk" put -w 5 --checksum "$tmp/big.bin" "/sum-$i.bin"); sum_t+=("$s"); sum_rss+=("$m")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/sum-$i.bin" || { echo "FAIL: stored file differs"; exit 1; }
  rm -f "$tmp/root/bench/sum-$i.bin"

  read -r s m < <(timed "$BIN/tesk" put -w 10 "$tmp/dir" "/dir-$i"); dir_t+=("$s"); dir_rss+=("$m")
  curl_list "curl-dir-$i"
  read -r s _ < <(timed curl -sS -o /dev/null -H "Expect:" --parallel --parallel-max 10 -K "$tmp/curl.cfg"); dir_curl+=("$s")
  n=$(find "$tmp/root/bench/dir-$i" -type f | wc -l)
  [ "$n" -eq "$FILES" ] || { echo "FAIL: $n of $FILES files stored"; exit 1; }
  rm -rf "$tmp/root/bench/dir-$i" "$tmp/root/bench/curl-dir-$i"
done

echo "medians of $RUNS runs"
RSS_LIMIT_KIB=$((96 * 1024)) RATIO_TARGET=0.5 report "put -w 5 ${SIZE_MIB} MiB file" "${big_t[*]}" "${big_curl[*]}" "${big_rss[*]}"
RSS_LIMIT_KIB=$((96 * 1024)) RATIO_TARGET=0.5 report "  the same, --checksum" "${sum_t[*]}" "${big_curl[*]}" "${sum_rss[*]}"
report "put ${FILES} x 64 KiB, -w 10" "${dir_t[*]}" "${dir_curl[*]}" "${dir_rss[*]}"
exit $status
