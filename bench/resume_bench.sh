#!/usr/bin/env bash
# The cost of continuing a large put: a 1 GiB file put with -w 5 from the
# start, against the same put continued after an earlier run was killed
# half way (the service holding about half of the parts). The continued run
# reads the held parts once to check them against the service's digests,
# beside the sending of the missing half. Everything lives on /dev/shm.
# Prints the median times of RUNS runs, their ratio, and how many parts the
# continued run sent.
#
#   bash bench/resume_bench.sh     (BUILD_DIR defaults to build-bench, RUNS to 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
PART_MIB=10

. bench/lib.sh
bench_build nimbra-emulator tesk
# The large file and the emulator's root in memory, as the other benchmarks.
rm -rf "$tmp"
tmp=$(mktemp -d /dev/shm/tesk-bench.XXXXXX)

echo "preparing a ${SIZE_MIB} MiB file"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/big.bin"
export USERPROFILE="$tmp/profile" HOME="$tmp/profile"
mkdir -p "$USERPROFILE"
bench_fresh_emulator --log "$tmp/emu.log"
"$BIN/tesk" login bench op pass >/dev/null

parts=$(((SIZE_MIB + PART_MIB - 1) / PART_MIB))
half=$((parts / 2))
# Acknowledged parts of an object in the emulator's log.
acked() { grep -F "\"target\":\"/bench/$1\"" "$tmp/emu.log" | grep -F '"X-Nimbra-Multi-Stage":"upload"' |
  grep -c '"status":204' || true; }

declare -a fresh_t resumed_t sent
for i in $(seq "$RUNS"); do
  rm -f "$tmp/emu.log"  # the counts below are of this run's requests only
  bench_fresh_emulator --log "$tmp/emu.log"
  sync
  r=$(measure "$BIN/tesk" put -w 5 "$tmp/big.bin" "/fresh.bin")
  read -r s _ <<<"$r"; fresh_t+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/fresh.bin" || { echo "FAIL: stored file differs"; exit 1; }

  # A run killed once the service holds half of the parts.
  "$BIN/tesk" put -w 5 "$tmp/big.bin" "/res.bin" >/dev/null 2>&1 &
  pid=$!
  while [ "$(acked res.bin)" -lt "$half" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the put ended before half of its parts"; exit 1; }
    sleep 0.005
  done
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  before=$(acked res.bin)
  r=$(measure "$BIN/tesk" put -w 5 "$tmp/big.bin" "/res.bin")
  read -r s _ <<<"$r"; resumed_t+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/res.bin" || { echo "FAIL: stored file differs"; exit 1; }
  sent+=($(($(acked res.bin) - before)))
done

f=$(printf '%s\n' "${fresh_t[@]}" | median)
c=$(printf '%s\n' "${resumed_t[@]}" | median)
printf 'put -w 5 of %d MiB, fresh        %6.2f s\n' "$SIZE_MIB" "$f"
printf 'continued with half held       %6.2f s  (continued/fresh %.2f; parts sent: %s of %d)\n' "$c" \
  "$(awk -v a="$c" -v b="$f" 'BEGIN { print a / b }')" "${sent[*]}" "$parts"
