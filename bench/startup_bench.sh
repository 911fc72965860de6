#!/usr/bin/env bash
# A run's fixed cost, side by side on one emulator (--no-auth): tesk
# --version (no request), tesk pwd (its login check is one request) and one
# curl request of the same answer, taken in turn RUNS times; the medians,
# their ratios to curl, and the libraries each program loads at start.
#
#   RUNS=101 bash bench/startup_bench.sh     (BUILD_DIR defaults to build-bench)
#   taskset -c 2 bash bench/startup_bench.sh one core for every side
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-51}
export BENCH_NEED_MIB=16
. bench/lib.sh
bench_build tesk nimbra-emulator

export USERPROFILE="$tmp/profile" HOME="$tmp/profile"
mkdir -p "$USERPROFILE"
bench_fresh_emulator
"$BIN/tesk" login bench op pass >/dev/null
[ "$("$BIN/tesk" pwd)" = / ] || { echo "FAIL: tesk pwd" >&2; exit 1; }

version=() pwd=() curl=()
for ((i = 0; i < RUNS; i++)); do
  version+=("$(seconds_of "$BIN/tesk" --version)")
  pwd+=("$(seconds_of "$BIN/tesk" pwd)")
  curl+=("$(seconds_of curl -sS --fail -o /dev/null "$url/bench/?usage")")
done

libraries() { ldd "$1" | grep -c '=>'; }
c=$(printf '%s\n' "${curl[@]}" | median)
echo "medians of $RUNS runs, taken in turn:"
printf '%-18s %7.2f ms  %2d libraries\n' "one curl request" "$(awk -v s="$c" 'BEGIN { print s * 1000 }')" \
  "$(libraries "$(command -v curl)")"
for row in "tesk pwd:pwd" "tesk --version:version"; do
  name=${row%%:*}
  declare -n times=${row#*:}
  t=$(printf '%s\n' "${times[@]}" | median)
  printf '%-18s %7.2f ms  %2d libraries  %.2f of curl\n' "$name" "$(awk -v s="$t" 'BEGIN { print s * 1000 }')" \
    "$(libraries "$BIN/tesk")" "$(awk -v a="$t" -v b="$c" 'BEGIN { print a / b }')"
  unset -n times
done
