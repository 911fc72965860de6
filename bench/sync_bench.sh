#!/usr/bin/env bash
# sync of 10,000 files of 4 KiB, both ways it runs in practice:
#   first run (everything uploaded, -w 10) against 10 curl processes side
#   by side, each uploading its share of the same files over one kept-alive
#   connection (target ratio at most 1.0); curl --parallel --parallel-max 10,
#   the earlier anchor, is printed beside it;
#   second, no-op run (one record lookup per file, no request but the login
#   check) against find printing every file's time and size (target ratio at
#   most 2);
# and the peak RSS of each sync (target at most 64 MiB). Times are medians.
#
#   bash bench/sync_bench.sh       (BUILD_DIR defaults to build-bench; RUNS=5, DIRS=100, PER_DIR=100)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
DIRS=${DIRS:-100}
PER_DIR=${PER_DIR:-100}
PROCS=${PROCS:-10}
RSS_LIMIT_KIB=$((64 * 1024))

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

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

httpdate() { LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT'; }
curl_config() {  # remote prefix
  for ((d = 0; d < DIRS; d++)); do
    for ((f = 0; f < PER_DIR; f++)); do
      echo "upload-file = \"$tree/d$d/f$f\""
      echo "url = \"$url/bench/$1/d$d/f$f\""
    done
  done
}

first=() first_rss=() curl_t=() par_t=() again=() again_rss=() find_t=()
for ((r = 1; r <= RUNS; r++)); do
  # A fresh database and remote directory make every run a first run.
  rm -rf "$USERPROFILE/.tesk.db"
  out=$(measure "$BIN/tesk" sync -w 10 "$tree" "/sync$r")
  read -r s rss <<<"$out"
  first+=("$s") first_rss+=("$rss")
  stored=$(find "$tmp/root/bench/sync$r" -type f | wc -l)
  [ "$stored" -eq "$files" ] || { echo "FAIL: sync stored $stored of $files files"; exit 1; }

  curl_config "curl$r" >"$tmp/curl.cfg"
  s=$(curl_procs "$PROCS" "$tmp/curl.cfg" 2 -H "Date: $(httpdate)")
  curl_t+=("$s")
  stored=$(find "$tmp/root/bench/curl$r" -type f | wc -l)
  [ "$stored" -eq "$files" ] || { echo "FAIL: curl stored $stored of $files files"; exit 1; }
  curl_config "par$r" >"$tmp/curl.cfg"
  s=$(seconds_of curl -sS --fail -H "Date: $(httpdate)" -H "Expect:" --parallel --parallel-max 10 -K "$tmp/curl.cfg")
  par_t+=("$s")
done
# The no-op runs go over the last tree synchronised, on a service that holds
# only that tree: the emulator walks the whole bucket to answer the usage
# request of the login check, which a real service does not.
kill "$emu_pid" && wait "$emu_pid" 2>/dev/null || true
mkdir -p "$tmp/root-noop/bench"
mv "$tmp/root/bench/sync$RUNS" "$tmp/root-noop/bench/"
rm -rf "$tmp/root"
mv "$tmp/root-noop" "$tmp/root"
bench_start_emulator
export TESK_ENDPOINT="$url"
login_t=()
for ((r = 1; r <= RUNS; r++)); do
  s=$(seconds_of "$BIN/tesk" pwd)
  login_t+=("$s")
  out=$(measure "$BIN/tesk" sync -w 10 "$tree" "/sync$RUNS")
  read -r s rss <<<"$out"
  grep -q . "$tmp/measure.err" && { cat "$tmp/measure.err"; echo "FAIL: the no-op sync reported failures"; exit 1; }
  again+=("$s") again_rss+=("$rss")
  s=$(seconds_of find "$tree" -type f -printf '%T@ %s\n')
  find_t+=("$s")
done
"$BIN/tesk" -q sync -w 10 "$tree" "/sync$RUNS" | grep -Eq "^\| +$((files + DIRS + 1)) \| +0 \|" ||
  { echo "FAIL: the no-op sync did not find everything unchanged"; exit 1; }

m() { printf '%s\n' "$@" | median; }
max() { printf '%s\n' "$@" | sort -n | tail -1; }
first_m=$(m "${first[@]}") curl_m=$(m "${curl_t[@]}") par_m=$(m "${par_t[@]}") again_m=$(m "${again[@]}") find_m=$(m "${find_t[@]}")
first_rss_max=$(max "${first_rss[@]}") again_rss_max=$(max "${again_rss[@]}") login_m=$(m "${login_t[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

status=0
printf 'first sync of %d files (-w 10)   %7.3f s   %2d curl processes    %7.3f s   sync/curl %s (target <= 1.0)   peak RSS %d KiB (%s MiB)\n' \
  "$files" "$first_m" "$PROCS" "$curl_m" "$(ratio "$first_m" "$curl_m")" "$first_rss_max" "$(mib "$first_rss_max")"
printf '  beside it, the earlier anchor:            curl --parallel-max 10 %7.3f s   sync/curl %s\n' \
  "$par_m" "$(ratio "$first_m" "$par_m")"
printf 'no-op sync of %d files           %7.3f s   find -printf           %7.3f s   sync/find %s (target <= 2)     peak RSS %d KiB (%s MiB)\n' \
  "$files" "$again_m" "$find_m" "$(ratio "$again_m" "$find_m")" "$again_rss_max" "$(mib "$again_rss_max")"
printf '  of which start-up and login check ("tesk pwd") %.3f s; the rest against find: %s\n' "$login_m" \
  "$(awk -v a="$again_m" -v l="$login_m" -v f="$find_m" 'BEGIN { printf "%.2f", (a - l) / f }')"
for rss in "$first_rss_max" "$again_rss_max"; do
  if [ "$rss" -gt "$RSS_LIMIT_KIB" ]; then
    echo "FAIL: peak RSS $rss KiB above $RSS_LIMIT_KIB KiB"
    status=1
  fi
done
exit $status
