#!/usr/bin/env bash
# tesk put against curl on one emulator (signature checks off, so only the
# clients differ): a 1 GiB file against `curl -T`, and a directory of 2,000
# files of 64 KiB with -w 10 against curl sending the same files with
# --parallel --parallel-max 10. Prints the median times of RUNS runs, the
# tesk/curl ratios (target at most 1.0) and tesk's peak RSS (target at most
# 48 MiB).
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

# Runs a command under /usr/bin/time; prints "seconds peak-rss-kib".
timed() {
  /usr/bin/time -f '%e %M' -o "$tmp/time.out" "$@" >/dev/null 2>"$tmp/cmd.err" || {
    echo "FAIL: $*" >&2
    cat "$tmp/cmd.err" >&2
    exit 1
  }
  cat "$tmp/time.out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a big_t big_rss big_curl dir_t dir_rss dir_curl
for i in $(seq "$RUNS"); do
  sync
  read -r s m < <(timed "$BIN/tesk" put "$tmp/big.bin" "/big-$i.bin"); big_t+=("$s"); big_rss+=("$m")
  read -r s _ < <(timed curl -sS -o /dev/null -H "Expect:" -T "$tmp/big.bin" "$url/bench/curl-big-$i.bin"); big_curl+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/big-$i.bin" || { echo "FAIL: stored file differs"; exit 1; }
  rm -f "$tmp/root/bench/big-$i.bin" "$tmp/root/bench/curl-big-$i.bin"

  read -r s m < <(timed "$BIN/tesk" put -w 10 "$tmp/dir" "/dir-$i"); dir_t+=("$s"); dir_rss+=("$m")
  curl_list "curl-dir-$i"
  read -r s _ < <(timed curl -sS -o /dev/null -H "Expect:" --parallel --parallel-max 10 -K "$tmp/curl.cfg"); dir_curl+=("$s")
  n=$(find "$tmp/root/bench/dir-$i" -type f | wc -l)
  [ "$n" -eq "$FILES" ] || { echo "FAIL: $n of $FILES files stored"; exit 1; }
  rm -rf "$tmp/root/bench/dir-$i" "$tmp/root/bench/curl-dir-$i"
done

status=0
report() {  # name tesk-times curl-times rss-values
  local t c r ratio
  t=$(tr ' ' '\n' <<<"$2" | median)
  c=$(tr ' ' '\n' <<<"$3" | median)
  r=$(tr ' ' '\n' <<<"$4" | sort -n | tail -1)
  ratio=$(awk -v a="$t" -v b="$c" 'BEGIN { printf "%.2f", a / b }')
  printf '%-28s tesk %6.2f s  curl %6.2f s  tesk/curl %s  tesk peak RSS %d KiB (%.1f MiB)\n' \
    "$1" "$t" "$c" "$ratio" "$r" "$(awk -v k="$r" 'BEGIN { print k / 1024 }')"
  if [ "$r" -gt "$RSS_LIMIT_KIB" ]; then
    echo "FAIL: $1 peak RSS $r KiB is above $RSS_LIMIT_KIB KiB"
    status=1
  fi
  if awk -v x="$ratio" 'BEGIN { exit !(x > 1.0) }'; then echo "NOTE: $1 ratio above 1.0"; fi
}
echo "medians of $RUNS runs"
report "put ${SIZE_MIB} MiB file" "${big_t[*]}" "${big_curl[*]}" "${big_rss[*]}"
report "put ${FILES} x 64 KiB, -w 10" "${dir_t[*]}" "${dir_curl[*]}" "${dir_rss[*]}"
exit $status
