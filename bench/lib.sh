# Shared set-up of the benchmark scripts: build, a temporary directory removed
# on exit, and an emulator on a free port without signature checks (curl, the
# baseline, does not sign). Source it after setting BUILD_DIR.

bench_build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_TESTS=OFF >/dev/null
  fi
  ninja -C "$BUILD_DIR" "$@" >/dev/null
  BIN="$BUILD_DIR/bin"
}

# The emulator is on this machine: no proxy of the environment between it
# and tesk or curl.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

# The temporary directory (the emulator's root and the large files) is in
# memory, on /dev/shm, when it has BENCH_NEED_MIB (default 1536) free: a
# figure then measures the programs, not the page cache's writeback to a
# disk. Otherwise it goes to /tmp with a note, and every figure is bound by
# that disk. BENCH_TMPDIR names the place outright. disk_tmp is a directory
# on the disk for the rows that measure the disk on purpose.
bench_tmp_parent() {
  local need=${BENCH_NEED_MIB:-1536} free
  if [ -n "${BENCH_TMPDIR:-}" ]; then
    echo "$BENCH_TMPDIR"
    return
  fi
  free=$(df -Pm /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -n "$free" ] && [ "$free" -ge "$need" ]; then
    echo /dev/shm
  else
    echo "NOTE: /dev/shm has ${free:-no} MiB free of the $need MiB needed: files on /tmp, figures bound by its disk" >&2
    echo /tmp
  fi
}
tmp=$(mktemp -d "$(bench_tmp_parent)/tesk-bench.XXXXXX")
disk_tmp=$(mktemp -d "${BENCH_DISKDIR:-/var/tmp}/tesk-bench-disk.XXXXXX")
emu_pid=""
bench_cleanup() {
  bench_stop_emulator
  rm -rf "$tmp" "$disk_tmp"
}
trap bench_cleanup EXIT

# Sets url and emu_pid. Arguments go to the emulator as extra options.
bench_start_emulator() {
  mkdir -p "$tmp/root"
  coproc EMU { exec "$BIN/nimbra-emulator" --listen 127.0.0.1:0 --root "$tmp/root" --user bench:op:pass --no-auth "$@"; }
  emu_pid=$EMU_PID
  local line
  read -r line <&"${EMU[0]}"
  url=${line#listening on }
  echo "emulator at $url"
}

bench_stop_emulator() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  emu_pid=""
}

# A new emulator on an empty root: nothing of an earlier row (objects or
# the emulator's own records of them) weighs on the next one. TESK_ENDPOINT
# follows the new address.
bench_fresh_emulator() {
  bench_stop_emulator
  rm -rf "$tmp/root"
  mkdir -p "$tmp/root/bench"
  bench_start_emulator "$@" >/dev/null
  export TESK_ENDPOINT="$url"
}

# The fair anchor for many files: n curl processes side by side, each
# working through its share of the transfers over one kept-alive connection
# (curl --parallel stalls on loopback uploads and flatters tesk). The
# transfers are the records of a curl config file, `per` lines each (say
# "url" and "output"), dealt out in turn. Prints the seconds from the first
# start to the last end; a failed transfer fails the run.
curl_procs() {  # n config-file lines-per-record [curl options...]
  local n=$1 cfg=$2 per=$3
  shift 3
  rm -f "$cfg".share.*
  awk -v n="$n" -v per="$per" -v p="$cfg.share" '{ print > (p "." (int((NR - 1) / per) % n)) }' "$cfg"
  local t0 t1 k bad=0 pids=()
  t0=$(date +%s.%N)
  for ((k = 0; k < n; k++)); do
    if [ -f "$cfg.share.$k" ]; then
      curl -sS --fail -H 'Expect:' "$@" -K "$cfg.share.$k" &
      pids+=($!)
    fi
  done
  for k in "${pids[@]}"; do wait "$k" || bad=1; done
  t1=$(date +%s.%N)
  rm -f "$cfg".share.*
  if [ "$bad" -ne 0 ]; then
    echo "FAIL: a curl process failed" >&2
    return 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

# Seconds of one run of a command (wall clock, output discarded) and its
# peak RSS in KiB, as "seconds kib". A failed run fails the caller.
# The clock is bash's own ($EPOCHREALTIME): a date process on each side
# would add its start to every figure.
measure() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$tmp/measure.rss" "$@" >/dev/null 2>"$tmp/measure.err" || {
    echo "FAIL: $*" >&2
    cat "$tmp/measure.err" >&2
    return 1
  }
  t1=$EPOCHREALTIME
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }') $(tail -1 "$tmp/measure.rss")"
}

# Seconds of one run of a command, output discarded (for anchors whose RSS
# is of no interest).
seconds_of() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>"$tmp/seconds.err" || {
    echo "FAIL: $*" >&2
    cat "$tmp/seconds.err" >&2
    return 1
  }
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# A throw-away authority ($tmp/ca.pem) and a server certificate for
# 127.0.0.1 signed by it ($tmp/server.pem, $tmp/server.key).
bench_make_certs() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 2 -subj "/CN=bench authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${ec[@]}" -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=bench server" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/server.ext"
  openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -out "$tmp/server.pem" -days 2 -extfile "$tmp/server.ext" 2>/dev/null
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

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One row of medians: tesk against curl, with tesk's largest peak RSS; a peak
# above RSS_LIMIT_KIB sets status to 1, a ratio above RATIO_TARGET (default
# 1.0) is noted.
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
  local target=${RATIO_TARGET:-1.0}
  if awk -v x="$ratio" -v t="$target" 'BEGIN { exit !(x > t) }'; then echo "NOTE: $1 ratio above $target"; fi
}

# DIRS directories d0.. of PER_DIR files f0.. of 4 KiB each (one random
# block) below DIR.
bench_small_files() {  # dir dirs per-dir
  local d f
  head -c 4096 /dev/urandom >"$tmp/block"
  for ((d = 0; d < $2; d++)); do
    mkdir -p "$1/d$d"
    for ((f = 0; f < $3; f++)); do cp "$tmp/block" "$1/d$d/f$f"; done
  done
}
