#!/usr/bin/env bash
# Throughput of nimbra-emulator as curl sees it: one PUT and one GET of a
# 1 GiB object, and the emulator's peak resident memory (limit 64 MiB).
#
#   bash bench/emulator_bench.sh       (BUILD_DIR defaults to build-emulator-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-emulator-bench}
SIZE_MIB=${SIZE_MIB:-1024}
RSS_LIMIT_KIB=$((64 * 1024))

. bench/lib.sh
bench_build nimbra-emulator

bytes=$((SIZE_MIB * 1024 * 1024))
echo "preparing a ${SIZE_MIB} MiB file"
head -c "$bytes" /dev/urandom >"$tmp/src.bin"

bench_start_emulator

mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

sync
put_s=$(curl -sS -o /dev/null -w '%{time_total}' -T "$tmp/src.bin" -H "Expect:" "$url/bench/big.bin")
stored=$(stat -c %s "$tmp/root/bench/big.bin")
[ "$stored" -eq "$bytes" ] || { echo "FAIL: stored $stored bytes, sent $bytes"; exit 1; }
get_s=$(curl -sS -o /dev/null -w '%{time_total}' "$url/bench/big.bin")
range_s=$(curl -sS -o /dev/null -w '%{time_total}' -H "Range: bytes=0-$((bytes / 2 - 1))" "$url/bench/big.bin")
rss_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$emu_pid/status")

printf 'PUT  %8s MiB/s  (%s s)\n' "$(mibps "$put_s")" "$put_s"
printf 'GET  %8s MiB/s  (%s s)\n' "$(mibps "$get_s")" "$get_s"
printf 'GET of the first half by range: %s s\n' "$range_s"
printf 'emulator peak RSS %d KiB (%.1f MiB), limit %d KiB\n' "$rss_kib" "$(awk -v k="$rss_kib" 'BEGIN { print k / 1024 }')" "$RSS_LIMIT_KIB"
if [ "$rss_kib" -ge "$RSS_LIMIT_KIB" ]; then
  echo "FAIL: peak RSS above the limit"
  exit 1
fi
