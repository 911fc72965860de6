#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each from its committed seeds for a bounded time; any crash, hang, leak or
# sanitizer report fails the run and leaves the input in build-fuzz/findings/.
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]     (SECONDS defaults to 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi
root="$PWD"
findings="$root/build-fuzz/findings"
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  work="$(mktemp -d /tmp/tesk-fuzz-XXXXXX)"
  echo "fuzz $t: ${seconds}s"
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  if ! (cd "$work" && "$root/build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$t-" \
        "$work" "$root/fuzz/corpus/$t" >"$work/log" 2>&1); then
    failed+=("$t")
    tail -n 60 "$work/log"
  else
    grep -aE '^stat::number_of_executed_units|^Done' "$work/log" | tr '\n' ' '; echo
  fi
  rm -rf "$work"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)" >&2
  echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
