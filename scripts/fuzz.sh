#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each from its committed seeds for a bounded time, FUZZ_JOBS targets at once
# (one a core by default); any crash, hang, leak or sanitizer report fails
# the run and leaves the input in build-fuzz/findings/. An input counts as a
# hang after 30 s, where every input of these targets takes milliseconds, so
# that a loaded machine never makes one.
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]     (SECONDS a target, 30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
# Only the targets: the programs, man pages and the rest are not run here.
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target fuzz_targets

# The longest input each target's program path can meet; inputs beyond it
# would only find costs the program never pays. Answers of the service may
# be far longer than the default, which then just bounds the search.
declare -A max_len=(
  [match]=8193       # a pattern and a name of at most 4 KiB each, a NUL between
  [emu_date]=8192    # one header line, as the server library reads it
  [emu_range]=8200   # eight bytes of object size, then one header line
)
default_max_len=65536

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi
jobs="${FUZZ_JOBS:-$(nproc)}"
root="$PWD"
findings="$root/build-fuzz/findings"
mkdir -p "$findings"
scratch="$(mktemp -d /tmp/tesk-fuzz-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

# One target: new inputs go to a scratch corpus (the committed seeds stay as
# they are); the log lies beside it, never inside a corpus libFuzzer reads.
run_target() {
  local t="$1" dir="$scratch/$1"
  mkdir -p "$dir/corpus"
  cd "$dir"
  "$root/build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]:-$default_max_len}" -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    "$dir/corpus" "$root/fuzz/corpus/$t" >"$dir/log" 2>&1
}

summary() {  # target status
  local runs
  runs=$(grep -aoE '^stat::number_of_executed_units: *[0-9]+' "$scratch/$1/log" | grep -oE '[0-9]+$' || echo '?')
  if [ "$2" -eq 0 ]; then
    printf 'fuzz %-12s passed: %s runs in %ss\n' "$1" "$runs" "$seconds"
  else
    printf 'fuzz %-12s FAILED (status %s) after %s runs\n' "$1" "$2" "$runs"
  fi
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A running=()
failed=()
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local t="${running[$pid]}"
  unset "running[$pid]"
  summary "$t" "$status"
  if [ "$status" -ne 0 ]; then failed+=("$t"); fi
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  run_target "$t" &
  running[$!]="$t"
done
while [ ${#running[@]} -gt 0 ]; do reap; done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== fuzz $t: the end of its log"
    tail -n 60 "$scratch/$t/log"
  done
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)" >&2
  echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
