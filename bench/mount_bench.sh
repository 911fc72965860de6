#!/usr/bin/env bash
# tesk mount side by side with tesk's own commands and curl, on one emulator
# started with --no-auth (so only the clients differ), each row on a fresh
# mount (cold caches) whose peak RSS is printed:
#   - a sequential read of a 1 GiB object through the mount (dd bs=1M to
#     /dev/null) against tesk get -w 5 of it and curl -o /dev/null;
#     targets: within 1.3 x get and at most 1.0 x curl;
#   - ls -l of a directory of 10,000 entries against tesk ls; target 1.5 x;
#   - ls -l of a directory of 100,000 entries against tesk ls, with the
#     peak RSS of both: a large directory streams page by page;
#   - cp -r of 2,000 files of 64 KiB into the mount against tesk put -w 10
#     (target 2 x) and tesk put --checksum -w 1: cp copies one file at a
#     time and each close waits for that file's upload (sent with its digest,
#     as --checksum sends it), so one such upload after the other is the
#     floor of this row;
#   - random 4 KiB reads of the 1 GiB object: the rate.
# Prints medians of RUNS runs. Needs a usable /dev/fuse and fusermount3.
#
#   bash bench/mount_bench.sh   (BUILD_DIR defaults to build-mount-bench; RUNS=3,
#                                SIZE_MIB=1024, ENTRIES=10000, ENTRIES_BIG=100000,
#                                FILES=2000, READS=2000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-mount-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
ENTRIES=${ENTRIES:-10000}
ENTRIES_BIG=${ENTRIES_BIG:-100000}
FILES=${FILES:-2000}
READS=${READS:-2000}

. bench/lib.sh
bench_build tesk nimbra-emulator
bench_start_emulator

export HOME="$tmp/home" USERPROFILE="$tmp/home" TESK_ENDPOINT="$url"
mkdir -p "$HOME" "$tmp/mnt"
"$BIN/tesk" login bench op pass >/dev/null

echo "preparing a ${SIZE_MIB} MiB object, ${ENTRIES} and ${ENTRIES_BIG} entries and ${FILES} local files of 64 KiB"
mkdir -p "$tmp/root/bench/many" "$tmp/root/bench/huge" "$tmp/src"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$tmp/root/bench/big.bin"
big_md5=$(md5sum <"$tmp/root/bench/big.bin" | cut -d' ' -f1)
(cd "$tmp/root/bench/many" && seq -f 'e%05g' 0 $((ENTRIES - 1)) | xargs touch)
(cd "$tmp/root/bench/huge" && seq -f 'h%06g' 0 $((ENTRIES_BIG - 1)) | xargs touch)
head -c $((FILES * 65536)) /dev/urandom | split -a 4 -d -b 65536 - "$tmp/src/f"
curl -sS -X POST "$url/_emulator/recount" >/dev/null
# The emulator digests an object put on its disk behind its back when it is
# first asked for it (1.3 s for 1 GiB): asked here, so that no row pays.
curl -sS --fail -I -o /dev/null "$url/bench/big.bin"

mount_pid=""
# A fresh mount; its peak RSS goes to $tmp/mount.rss when it ends.
mount_start() {
  /usr/bin/time -f %M -o "$tmp/mount.rss" "$BIN/tesk" mount "$@" / "$tmp/mnt" 2>"$tmp/mount.log" &
  mount_pid=$!
  for _ in $(seq 200); do
    if grep -q " $tmp/mnt fuse.tesk " /proc/mounts; then return 0; fi
    sleep 0.05
  done
  echo "FAIL: no mount" >&2
  cat "$tmp/mount.log" >&2
  exit 1
}
mount_stop() {  # appends the mount's peak RSS to file $1
  fusermount3 -u "$tmp/mnt"
  wait "$mount_pid"
  mount_pid=""
  tail -1 "$tmp/mount.rss" >>"$1"
}
trap 'if [ -n "$mount_pid" ]; then fusermount3 -u -z "$tmp/mnt" 2>/dev/null || true; fi; bench_cleanup' EXIT

for f in mnt_read get_read curl_read rss_read mnt_ls tesk_ls rss_ls mnt_lsbig tesk_lsbig rss_lsbig rss_tesk_lsbig \
  mnt_cp tesk_put tesk_put1 rss_cp rand rss_rand; do
  : >"$tmp/$f"
done

read_rows() {
  mount_start
  seconds_of dd if="$tmp/mnt/big.bin" of=/dev/null bs=1M >>"$tmp/mnt_read"
  [ "$(md5sum <"$tmp/mnt/big.bin" | cut -d' ' -f1)" = "$big_md5" ] || { echo "FAIL: the mount's bytes differ" >&2; exit 1; }
  mount_stop "$tmp/rss_read"
  rm -f "$tmp/big.get" && sync
  measure "$BIN/tesk" get -w 5 /big.bin "$tmp/big.get" | cut -d' ' -f1 >>"$tmp/get_read"
  rm -f "$tmp/big.get"
  seconds_of curl -sS --fail -o /dev/null "$url/bench/big.bin" >>"$tmp/curl_read"
}
ls_rows() {
  mount_start
  seconds_of ls -l "$tmp/mnt/many" >>"$tmp/mnt_ls"
  mount_stop "$tmp/rss_ls"
  seconds_of "$BIN/tesk" ls /many >>"$tmp/tesk_ls"
  mount_start
  seconds_of sh -c 'ls -l "$1" >"$2"' sh "$tmp/mnt/huge" "$tmp/lsbig.out" >>"$tmp/mnt_lsbig"
  mount_stop "$tmp/rss_lsbig"
  [ "$(grep -c ' h[0-9]*$' "$tmp/lsbig.out")" -eq "$ENTRIES_BIG" ] || { echo "FAIL: ls -l of the mount left entries out" >&2; exit 1; }
  rm -f "$tmp/lsbig.out"
  measure "$BIN/tesk" ls /huge >"$tmp/lsbig.m"
  cut -d' ' -f1 <"$tmp/lsbig.m" >>"$tmp/tesk_lsbig"
  cut -d' ' -f2 <"$tmp/lsbig.m" >>"$tmp/rss_tesk_lsbig"
}
cp_rows() {
  rm -rf "$tmp/root/bench/up" "$tmp/root/bench/src"
  mount_start
  mkdir "$tmp/mnt/up"
  seconds_of cp -r "$tmp/src" "$tmp/mnt/up/" >>"$tmp/mnt_cp"
  mount_stop "$tmp/rss_cp"
  [ "$(ls "$tmp/root/bench/up/src" | wc -l)" -eq "$FILES" ] || { echo "FAIL: cp -r left files out" >&2; exit 1; }
  rm -rf "$tmp/root/bench/src"
  seconds_of "$BIN/tesk" put -w 10 "$tmp/src" / >>"$tmp/tesk_put"
  [ "$(ls "$tmp/root/bench/src" | wc -l)" -eq "$FILES" ] || { echo "FAIL: put -w 10 left files out" >&2; exit 1; }
  rm -rf "$tmp/root/bench/src"
  seconds_of "$BIN/tesk" put --checksum -w 1 "$tmp/src" / >>"$tmp/tesk_put1"
  [ "$(ls "$tmp/root/bench/src" | wc -l)" -eq "$FILES" ] || { echo "FAIL: put --checksum -w 1 left files out" >&2; exit 1; }
}
rand_rows() {
  mount_start
  python3 - "$tmp/mnt/big.bin" "$READS" >>"$tmp/rand" <<'EOF'
import os, random, sys, time
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
size = os.fstat(fd).st_size
rng = random.Random(1)
offsets = [rng.randrange(0, size - 4096) // 4096 * 4096 for _ in range(n)]
t0 = time.monotonic()
for off in offsets:
    if len(os.pread(fd, 4096, off)) != 4096:
        sys.exit("short read")
print(n / (time.monotonic() - t0))
EOF
  mount_stop "$tmp/rss_rand"
}

for run in $(seq "$RUNS"); do
  read_rows && ls_rows && cp_rows && rand_rows
  echo "run $run done"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$(sort -n "$1" | tail -1)" 'BEGIN { printf "%.1f", k / 1024 }'; }
m_read=$(median <"$tmp/mnt_read") g_read=$(median <"$tmp/get_read") c_read=$(median <"$tmp/curl_read")
m_ls=$(median <"$tmp/mnt_ls") t_ls=$(median <"$tmp/tesk_ls")
m_lsbig=$(median <"$tmp/mnt_lsbig") t_lsbig=$(median <"$tmp/tesk_lsbig")
m_cp=$(median <"$tmp/mnt_cp") t_put=$(median <"$tmp/tesk_put") t_put1=$(median <"$tmp/tesk_put1")
echo "medians of $RUNS runs (mount peak RSS: the largest of the runs)"
printf '%-36s mount %6.2f s  get -w 5 %6.2f s  curl %6.2f s  mount/get %s (target 1.3)  mount/curl %s (target 1.0)  mount RSS %s MiB\n' \
  "dd bs=1M of ${SIZE_MIB} MiB" "$m_read" "$g_read" "$c_read" "$(ratio "$m_read" "$g_read")" "$(ratio "$m_read" "$c_read")" \
  "$(mib "$tmp/rss_read")"
printf '%-36s mount %6.2f s  tesk ls %6.2f s  mount/ls %s (target 1.5)  mount RSS %s MiB\n' \
  "ls -l of ${ENTRIES} entries" "$m_ls" "$t_ls" "$(ratio "$m_ls" "$t_ls")" "$(mib "$tmp/rss_ls")"
printf '%-36s mount %6.2f s  tesk ls %6.2f s  mount/ls %s  mount RSS %s MiB  tesk ls RSS %s MiB\n' \
  "ls -l of ${ENTRIES_BIG} entries" "$m_lsbig" "$t_lsbig" "$(ratio "$m_lsbig" "$t_lsbig")" "$(mib "$tmp/rss_lsbig")" \
  "$(mib "$tmp/rss_tesk_lsbig")"
printf '%-36s mount %6.2f s  put -w 10 %6.2f s  put --checksum -w 1 %6.2f s  mount/put %s (target 2.0)  mount/that %s  mount RSS %s MiB\n' \
  "cp -r of ${FILES} x 64 KiB" "$m_cp" "$t_put" "$t_put1" "$(ratio "$m_cp" "$t_put")" "$(ratio "$m_cp" "$t_put1")" \
  "$(mib "$tmp/rss_cp")"
printf '%-36s %8.0f reads/s  mount RSS %s MiB\n' "random 4 KiB reads (${READS})" "$(median <"$tmp/rand")" \
  "$(mib "$tmp/rss_rand")"
