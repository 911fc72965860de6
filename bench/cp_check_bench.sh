#!/usr/bin/env bash
# cp and check over 10,000 files of 4 KiB in 100 directories, on one emulator:
#   cp -w 10 of the directory on the service against the same 10,000 copy
#   requests (PUT with X-Nimbra-Copy-Source, no body) sent by 10 curl
#   processes side by side, each over one kept-alive connection (target
#   ratio at most 1.2);
#   check of the unchanged tree (-w 10) against a find walk of the local
#   tree plus the listings of the remote one by a plain client on one
#   kept-alive connection (bench/ls_baseline.py), with --size-only (target
#   ratio at most 2) and with the MD5 of every file (a HEAD and a local
#   digest per file, printed beside it, and against the same anchor plus
#   the 10,000 HEADs from 10 curl processes);
# and the peak RSS of each tesk run. Times are medians. The emulator's root
# and the local tree are on /dev/shm.
#
#   bash bench/cp_check_bench.sh   (BUILD_DIR defaults to build-bench; RUNS=5, DIRS=100, PER_DIR=100)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
DIRS=${DIRS:-100}
PER_DIR=${PER_DIR:-100}
PROCS=${PROCS:-10}

# lib.sh keeps the objects and local files in memory when it has room.
. bench/lib.sh
bench_build nimbra-emulator tesk

files=$((DIRS * PER_DIR))
echo "preparing $files files of 4 KiB in $DIRS directories"
tree="$tmp/tree"
bench_small_files "$tree" "$DIRS" "$PER_DIR"

bench_start_emulator
export USERPROFILE="$tmp/profile" TESK_ENDPOINT="$url"
mkdir -p "$USERPROFILE"
"$BIN/tesk" login bench op pass >/dev/null
"$BIN/tesk" -q put -w 10 "$tree" /src >/dev/null 2>&1
stored=$(find "$tmp/root/bench/src" -type f | wc -l)
[ "$stored" -eq "$files" ] || { echo "FAIL: put stored $stored of $files files"; exit 1; }

httpdate() { LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT'; }
# One operation per copy: curl's "next" keeps each record's method and
# headers to its own URL, and options of one operation do not carry to the
# next, so each record names its output and --fail.
curl_config() {  # target prefix
  local date
  date=$(httpdate)
  for ((d = 0; d < DIRS; d++)); do
    for ((f = 0; f < PER_DIR; f++)); do
      echo "url = \"$url/bench/$1/d$d/f$f\""
      echo "request = \"PUT\""
      echo "header = \"X-Nimbra-Copy-Source: /bench/src/d$d/f$f\""
      echo "header = \"Date: $date\""
      echo "output = \"/dev/null\""
      echo "fail"
      echo "next"
    done
  done
}

# curl_procs for records that are operations of their own: the shares'
# last "next" would open one without a URL.
curl_ops() {  # n config-file lines-per-record
  local n=$1 cfg=$2 per=$3 t0 t1 k bad=0 pids=()
  rm -f "$cfg".share.*
  awk -v n="$n" -v per="$per" -v p="$cfg.share" '{ print > (p "." (int((NR - 1) / per) % n)) }' "$cfg"
  for ((k = 0; k < n; k++)); do [ -f "$cfg.share.$k" ] && sed -i '$d' "$cfg.share.$k"; done
  t0=$(date +%s.%N)
  for ((k = 0; k < n; k++)); do
    if [ -f "$cfg.share.$k" ]; then
      curl -sS --fail -o /dev/null -H 'Expect:' -K "$cfg.share.$k" &
      pids+=($!)
    fi
  done
  for k in "${pids[@]}"; do wait "$k" || bad=1; done
  t1=$(date +%s.%N)
  rm -f "$cfg".share.*
  [ "$bad" -eq 0 ] || { echo "FAIL: a curl process failed" >&2; return 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

cp_t=() cp_rss=() curl_t=()
for ((r = 1; r <= RUNS; r++)); do
  out=$(measure "$BIN/tesk" -q cp -w 10 /src "/cp$r")
  read -r s rss <<<"$out"
  cp_t+=("$s") cp_rss+=("$rss")
  stored=$(find "$tmp/root/bench/cp$r" -type f | wc -l)
  [ "$stored" -eq "$files" ] || { echo "FAIL: cp stored $stored of $files files"; exit 1; }

  curl_config "curl$r" >"$tmp/curl.cfg"
  s=$(curl_ops "$PROCS" "$tmp/curl.cfg" 7)
  curl_t+=("$s")
  stored=$(find "$tmp/root/bench/curl$r" -type f | wc -l)
  [ "$stored" -eq "$files" ] || { echo "FAIL: curl stored $stored of $files files"; exit 1; }
  rm -rf "$tmp/root/bench/cp$r" "$tmp/root/bench/curl$r"
done
"$BIN/tesk" -q rm -a /cp1 >/dev/null 2>&1 || true

# check runs over the tree put, on a service that holds only it: the
# emulator walks the whole bucket for the login check's usage answer.
"$BIN/tesk" -q check --size-only "$tree" /src || { echo "FAIL: check found differences"; exit 1; }
hostport=${url#http://}
# What the MD5 mode asks besides the listings: one HEAD per file.
for ((d = 0; d < DIRS; d++)); do
  for ((f = 0; f < PER_DIR; f++)); do printf 'url = "%s/bench/src/d%d/f%d"\nhead\noutput = "/dev/null"\nfail\nnext\n' "$url" "$d" "$f"; done
done >"$tmp/head.cfg"
head_t=()
size_t=() size_rss=() md5_t=() md5_rss=() anchor_t=() find_t=() list_t=() login_t=()
for ((r = 1; r <= RUNS; r++)); do
  s=$(seconds_of "$BIN/tesk" pwd)
  login_t+=("$s")
  out=$(measure "$BIN/tesk" check -w 10 --size-only "$tree" /src)
  read -r s rss <<<"$out"
  size_t+=("$s") size_rss+=("$rss")
  out=$(measure "$BIN/tesk" check -w 10 "$tree" /src)
  read -r s rss <<<"$out"
  md5_t+=("$s") md5_rss+=("$rss")
  f=$(seconds_of find "$tree" -printf '%s %p\n')
  l=$(seconds_of python3 bench/ls_baseline.py "$hostport" bench --tree /src)
  find_t+=("$f") list_t+=("$l")
  anchor_t+=("$(awk -v a="$f" -v b="$l" 'BEGIN { printf "%.4f", a + b }')")
  h=$(curl_ops "$PROCS" "$tmp/head.cfg" 5)
  head_t+=("$(awk -v a="$f" -v b="$l" -v c="$h" 'BEGIN { printf "%.4f", a + b + c }')")
done

m() { printf '%s\n' "$@" | median; }
max() { printf '%s\n' "$@" | sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cp_m=$(m "${cp_t[@]}") curl_m=$(m "${curl_t[@]}")
size_m=$(m "${size_t[@]}") md5_m=$(m "${md5_t[@]}") anchor_m=$(m "${anchor_t[@]}")
find_m=$(m "${find_t[@]}") list_m=$(m "${list_t[@]}") login_m=$(m "${login_t[@]}") head_m=$(m "${head_t[@]}")

printf 'cp -w 10 of %d files          %7.3f s   %2d curl processes   %7.3f s   cp/curl %s (target <= 1.2)   peak RSS %d KiB\n' \
  "$files" "$cp_m" "$PROCS" "$curl_m" "$(ratio "$cp_m" "$curl_m")" "$(max "${cp_rss[@]}")"
printf 'check --size-only of %d files %7.3f s   find + listings      %7.3f s   check/anchor %s (target <= 2)   peak RSS %d KiB\n' \
  "$files" "$size_m" "$anchor_m" "$(ratio "$size_m" "$anchor_m")" "$(max "${size_rss[@]}")"
printf 'check (MD5) of %d files       %7.3f s   find + listings      %7.3f s   check/anchor %s                peak RSS %d KiB\n' \
  "$files" "$md5_m" "$anchor_m" "$(ratio "$md5_m" "$anchor_m")" "$(max "${md5_rss[@]}")"
printf '  beside it, with the HEADs:                  find + listings + %d curl processes of HEADs %7.3f s   check/that %s\n' \
  "$PROCS" "$head_m" "$(ratio "$md5_m" "$head_m")"
printf '  the anchor: find %.3f s, listings %.3f s; start-up and login check ("tesk pwd") %.3f s\n' \
  "$find_m" "$list_m" "$login_m"
