#!/usr/bin/env bash
# How tesk's cost grows with the number of items, each row beside its
# anchor, on one emulator (--no-auth) started on a fresh root for every N:
#
#   get of one directory of N x 4 KiB (-w 10)   anchor: PROCS curl processes side by side,
#                                               each fetching its share on one connection
#   first sync of N files (-w 10)               anchor: PROCS curl processes uploading them
#   no-op sync of the same N files              anchor: find printing every file's time and size
#   ls of one directory of N entries            anchor: the keep-alive page loop (ls_baseline.py)
#   tree over N entries                         anchor: the same page loop walking the tree
#
# for N = 1,000, 10,000, 50,000 and 100,000; then, of a 1 GiB object:
#
#   get -w W for W = 1, 5 and 10                anchor: curl -o
#   the same -w 10 into a file on the disk      anchor: curl -o to the disk (the disk-bound figure)
#   put -w W for W = 1, 5 and 10                anchor: curl -T; tesk's peak RSS at most 32 MiB
#
# and the start-up of one run (tesk pwd: its login check is one request)
# against one curl request. Each row prints the median seconds, the time
# per item, tesk's peak RSS and the ratio to the anchor; a line at the end
# flags a row whose time per item or peak RSS grew from the smallest N to
# the largest (time per item more than doubled, RSS up by more than 8 MiB),
# which a streamed or per-item cost should not do. Every object placed on
# the emulator's root by hand is read once (HEAD) before it is timed, so
# that no row measures the emulator's first look at it.
#
#   RUNS=5 bash bench/growth.sh             (BUILD_DIR defaults to build-bench)
#   GROWTH_MAX=10000 bash bench/growth.sh   the smaller, faster variant
#   GROWTH_NS="1000 5000" RUNS=3 BIG_MIB=256 bash bench/growth.sh
#
# The sync trees hold 100 files a directory. The files and the emulator's
# root are on /dev/shm when it has room (see lib.sh): about 3 x N x 4 KiB
# beside the 1 GiB object and its copies.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-1}
PROCS=${PROCS:-10}
GROWTH_MAX=${GROWTH_MAX:-100000}
GROWTH_NS=${GROWTH_NS:-1000 10000 50000 100000}
BIG_MIB=${BIG_MIB:-1024}
PER_DIR=100
PUT_RSS_LIMIT_KIB=$((32 * 1024))

export BENCH_NEED_MIB=$((BIG_MIB * 3 + 3 * GROWTH_MAX * 4 / 1024 + 256))
. bench/lib.sh
bench_build tesk nimbra-emulator

export USERPROFILE="$tmp/profile" HOME="$tmp/profile"
mkdir -p "$USERPROFILE" "$tmp/root/bench"
head -c 4096 /dev/urandom >"$tmp/block"

# N files of 4 KiB: flat in one directory, or PER_DIR to a directory.
seed() {  # dir n flat|tree
  python3 - "$1" "$2" "$3" "$PER_DIR" "$tmp/block" <<'PY'
import os, sys
root, n, shape, per, block = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
data = open(block, "rb").read()
for i in range(n):
    d = root if shape == "flat" else os.path.join(root, "d%05d" % (i // per))
    if shape == "flat" or i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(data)
PY
}
count_files() { find "$1" -type f | wc -l; }
want_files() {  # dir n what
  local got
  got=$(count_files "$1")
  [ "$got" -eq "$2" ] || { echo "FAIL: $3: $got of $2 files" >&2; exit 1; }
}
want_lines() {  # n what command...
  local n=$1 what=$2 got
  shift 2
  got=$("$@" | wc -l)
  [ "$got" -eq "$n" ] || { echo "FAIL: $what gave $got lines, want $n" >&2; exit 1; }
}
# A new emulator on a root holding only what seed put there.
restart_on() {  # seeded-root
  bench_stop_emulator
  rm -rf "$tmp/root"
  mv "$1" "$tmp/root"
  bench_start_emulator >/dev/null
  export TESK_ENDPOINT="$url"
  hostport=${url#http://}
}

# Reads every object of a curl config of urls once (HEAD), the emulator's
# first look at each (its digest) before any timing.
warm() {  # config-file-of-url-lines
  curl_procs "$PROCS" "$1" 1 --head -o /dev/null >/dev/null
}

mid() { printf '%s\n' "$@" | median; }
rows=()
# One row: name, items, tesk seconds list, peak RSS list, anchor name, anchor seconds list.
row() {  # name items "tesk-times" "rss-values" anchor "anchor-times"
  local t a r
  t=$(mid $3)
  r=$(printf '%s\n' $4 | sort -n | tail -1)
  a=$(mid $6)
  rows+=("$(awk -v name="$1" -v n="$2" -v t="$t" -v r="$r" -v an="$5" -v a="$a" 'BEGIN {
    printf "%-34s %8d %8.3f s %8.1f us %7.1f MiB   %-22s %8.3f s %8.1f us   %5.2f\n",
      name, n, t, t * 1e6 / n, r / 1024, an, a, a * 1e6 / n, t / a }')")
  printf '%s\n' "${rows[-1]}"
}

printf '%-34s %8s %10s %11s %11s   %-22s %10s %11s   %5s\n' row items tesk per-item "peak RSS" anchor anchor per-item ratio
for n in $GROWTH_NS; do
  [ "$n" -le "$GROWTH_MAX" ] || continue
  # The service side: one flat directory of n objects, on a fresh root.
  rm -rf "$tmp/seed"
  seed "$tmp/seed/bench/flat" "$n" flat
  restart_on "$tmp/seed"
  [ -f "$USERPROFILE/.tesk.cfg" ] || "$BIN/tesk" login bench op pass >/dev/null
  rm -rf "$tmp/tree" && seed "$tmp/tree" "$n" tree

  : >"$tmp/urls"
  for ((i = 0; i < n; i++)); do printf 'url = "%s/bench/flat/f%06d"\noutput = "%s/curl-get/f%06d"\n' "$url" "$i" "$tmp" "$i"; done >"$tmp/urls"
  grep '^url' "$tmp/urls" >"$tmp/heads"
  warm "$tmp/heads"
  : >"$tmp/puts"
  for ((i = 0; i < n; i++)); do
    printf 'upload-file = "%s/tree/d%05d/f%06d"\nurl = "%s/bench/CURL/d%05d/f%06d"\n' "$tmp" $((i / PER_DIR)) "$i" "$url" $((i / PER_DIR)) "$i"
  done >"$tmp/puts"

  gt=() gr=() ga=() lt=() lr=() la=() ft=() fr=() fa=() nt=() nr=() na=() tt=() tr=() ta=()
  for ((run = 1; run <= RUNS; run++)); do
    # get of the flat directory; every run writes into an absent target.
    rm -rf "$tmp/got" && sync
    out=$(measure "$BIN/tesk" get -w 10 /flat "$tmp/got")
    read -r s k <<<"$out"; gt+=("$s") gr+=("$k")
    want_files "$tmp/got" "$n" "tesk get"
    rm -rf "$tmp/got" "$tmp/curl-get" && mkdir -p "$tmp/curl-get" && sync
    ga+=("$(curl_procs "$PROCS" "$tmp/urls" 2)")
    want_files "$tmp/curl-get" "$n" "curl get"
    rm -rf "$tmp/curl-get"

    # ls of the flat directory.
    out=$(measure "$BIN/tesk" ls /flat)
    read -r s k <<<"$out"; lt+=("$s") lr+=("$k")
    la+=("$(seconds_of python3 bench/ls_baseline.py "$hostport" bench /flat)")

    # First sync of the tree (a fresh database and remote directory).
    rm -rf "$USERPROFILE/.tesk.db" "$tmp/root/bench/sync" "$tmp/root/bench/CURL"
    out=$(measure "$BIN/tesk" sync -w 10 "$tmp/tree" /sync)
    read -r s k <<<"$out"; ft+=("$s") fr+=("$k")
    want_files "$tmp/root/bench/sync" "$n" "tesk sync"
    fa+=("$(curl_procs "$PROCS" "$tmp/puts" 2)")
    want_files "$tmp/root/bench/CURL" "$n" "curl uploads"

    # The no-op sync of the same tree.
    out=$(measure "$BIN/tesk" sync -w 10 "$tmp/tree" /sync)
    read -r s k <<<"$out"; nt+=("$s") nr+=("$k")
    grep -q . "$tmp/measure.err" && { cat "$tmp/measure.err"; echo "FAIL: the no-op sync reported failures"; exit 1; }
    na+=("$(seconds_of find "$tmp/tree" -type f -printf '%T@ %s\n')")

    # tree over the synced tree: n files and n / PER_DIR directories.
    out=$(measure "$BIN/tesk" tree /sync)
    read -r s k <<<"$out"; tt+=("$s") tr+=("$k")
    ta+=("$(seconds_of python3 bench/ls_baseline.py "$hostport" bench --tree /sync)")
  done
  want_lines "$n" "tesk ls" "$BIN/tesk" ls /flat
  want_lines "$((n + n / PER_DIR + 3))" "tesk tree" "$BIN/tesk" tree /sync
  "$BIN/tesk" -q sync -w 10 "$tmp/tree" /sync | grep -Eq "^\| +$((n + n / PER_DIR + 1)) \| +0 \|" ||
    { echo "FAIL: the no-op sync did not find everything unchanged"; exit 1; }

  row "get dir of N x 4 KiB (-w 10)" "$n" "${gt[*]}" "${gr[*]}" "$PROCS curl processes" "${ga[*]}"
  row "first sync of N files (-w 10)" "$n" "${ft[*]}" "${fr[*]}" "$PROCS curl processes" "${fa[*]}"
  row "no-op sync of N files" "$n" "${nt[*]}" "${nr[*]}" "find -printf" "${na[*]}"
  row "ls of one dir of N entries" "$n" "${lt[*]}" "${lr[*]}" "keep-alive page loop" "${la[*]}"
  row "tree over N entries" "$((n + n / PER_DIR))" "${tt[*]}" "${tr[*]}" "page loop, tree walk" "${ta[*]}"
  rm -rf "$tmp/tree"
done

# get -w W of one large object; the target is removed and the page cache
# written back before every run, for tesk and curl alike.
rm -rf "$tmp/seed" && mkdir -p "$tmp/seed/bench"
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$tmp/seed/bench/big.bin"
restart_on "$tmp/seed"
big_md5=$(md5sum <"$tmp/root/bench/big.bin" | cut -d' ' -f1)
curl -sS --fail --head -o /dev/null "$url/bench/big.bin"
check_big() { [ "$(md5sum <"$1" | cut -d' ' -f1)" = "$big_md5" ] || { echo "FAIL: $1 differs from the object" >&2; exit 1; }; }
for w in 1 5 10; do
  bt=() br=() ba=()
  for ((run = 1; run <= RUNS; run++)); do
    rm -f "$tmp/big.out" && sync
    out=$(measure "$BIN/tesk" get -w "$w" /big.bin "$tmp/big.out")
    read -r s k <<<"$out"; bt+=("$s") br+=("$k")
    check_big "$tmp/big.out"
    rm -f "$tmp/big.out" && sync
    ba+=("$(seconds_of curl -sS --fail -o "$tmp/big.out" "$url/bench/big.bin")")
    check_big "$tmp/big.out"
  done
  rm -f "$tmp/big.out"
  row "get ${BIG_MIB} MiB object (-w $w), per MiB" "$BIG_MIB" "${bt[*]}" "${br[*]}" "curl -o" "${ba[*]}"
done

# The same into a file on the disk: what the disk's writeback allows, its
# own row beside the figures in memory.
bt=() br=() ba=()
for ((run = 1; run <= RUNS; run++)); do
  rm -f "$disk_tmp/big.out" && sync
  out=$(measure "$BIN/tesk" get -w 10 /big.bin "$disk_tmp/big.out")
  read -r s k <<<"$out"; bt+=("$s") br+=("$k")
  check_big "$disk_tmp/big.out"
  rm -f "$disk_tmp/big.out" && sync
  ba+=("$(seconds_of curl -sS --fail -o "$disk_tmp/big.out" "$url/bench/big.bin")")
  check_big "$disk_tmp/big.out"
done
rm -f "$disk_tmp/big.out"
row "get ${BIG_MIB} MiB object to disk (-w 10)" "$BIG_MIB" "${bt[*]}" "${br[*]}" "curl -o to disk" "${ba[*]}"

# put -w W of the same bytes: its peak RSS must not grow with W.
cp "$tmp/root/bench/big.bin" "$tmp/big.src"
rss_fail=0
for w in 1 5 10; do
  pt=() pr=() pa=()
  for ((run = 1; run <= RUNS; run++)); do
    out=$(measure "$BIN/tesk" put -w "$w" "$tmp/big.src" "/put-$w.bin")
    read -r s k <<<"$out"; pt+=("$s") pr+=("$k")
    check_big "$tmp/root/bench/put-$w.bin"
    pa+=("$(seconds_of curl -sS --fail -H 'Expect:' -T "$tmp/big.src" "$url/bench/curl-put.bin")")
    check_big "$tmp/root/bench/curl-put.bin"
  done
  row "put ${BIG_MIB} MiB object (-w $w), per MiB" "$BIG_MIB" "${pt[*]}" "${pr[*]}" "curl -T" "${pa[*]}"
  peak=$(printf '%s\n' "${pr[@]}" | sort -n | tail -1)
  if [ "$peak" -gt "$PUT_RSS_LIMIT_KIB" ]; then
    echo "FLAG: put -w $w peak RSS $peak KiB is above $PUT_RSS_LIMIT_KIB KiB"
    rss_fail=1
  fi
done
rm -f "$tmp/big.src"

# Start-up: a run's fixed cost (the login check of tesk pwd is one request)
# against one curl request of the same answer; at least 21 runs each, both
# timed alike. The peak RSS comes from a run of its own: /usr/bin/time would
# add its own start to tesk's side alone (bench/startup_bench.sh has more).
st=() sr=() sa=()
for ((run = 1; run <= (RUNS > 21 ? RUNS : 21); run++)); do
  st+=("$(seconds_of "$BIN/tesk" pwd)")
  sa+=("$(seconds_of curl -sS --fail -o /dev/null "$url/bench/?usage")")
done
read -r s k <<<"$(measure "$BIN/tesk" pwd)"
sr+=("$k")
row "start-up: tesk pwd" 1 "${st[*]}" "${sr[*]}" "one curl request" "${sa[*]}"

# Growth between the smallest and the largest N of each row.
echo
printf '%s\n' "${rows[@]}" | grep -v "MiB object\|start-up" | awk '
  {
    name = substr($0, 1, 34); sub(/ +$/, "", name)
    rest = substr($0, 35); split(rest, f, " +")
    # f[2] items, f[5] per-item us, f[7] RSS MiB
    per = f[5]; rss = f[7]
    if (!(name in first)) { first[name] = per; firstrss[name] = rss; order[++k] = name }
    last[name] = per; lastrss[name] = rss
  }
  END {
    for (i = 1; i <= k; i++) {
      nm = order[i]
      g = last[nm] / first[nm]
      printf "growth %-34s time per item x%.2f, peak RSS %+.1f MiB%s\n", nm, g, lastrss[nm] - firstrss[nm],
        (g > 2 || lastrss[nm] - firstrss[nm] > 8) ? "   <- FLAG" : ""
    }
  }'
exit "$rss_fail"
