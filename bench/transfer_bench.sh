#!/usr/bin/env bash
# Times a 1 GiB upload from a file and a 1 GiB download into a file through
# the client library, next to curl doing the same against the same emulator,
# and reports the library process's peak resident memory (limit 48 MiB);
# then the same over HTTPS against the emulator behind TLS.
#
#   bash bench/transfer_bench.sh            (BUILD_DIR defaults to build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-1024}
RSS_LIMIT_KIB=$((48 * 1024))

. bench/lib.sh
bench_build nimbra-emulator transfer_bench

echo "preparing a ${SIZE_MIB} MiB file of random bytes"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/src.bin"

bench_start_emulator
hostport=${url#http://}

httpdate() { LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT'; }
bytes=$((SIZE_MIB * 1024 * 1024))
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

sync
lib_put=$("$BIN/transfer_bench" put "$hostport" bench op pass "$tmp/src.bin" /lib.bin)
curl_put=$(curl -sS -o /dev/null -w '%{time_total}' -T "$tmp/src.bin" -H "Expect:" -H "Date: $(httpdate)" "$url/bench/curl.bin")
lib_get=$("$BIN/transfer_bench" get "$hostport" bench op pass "$tmp/lib.out" /lib.bin)
curl_get=$(curl -sS -o "$tmp/curl.out" -w '%{time_total}' -H "Date: $(httpdate)" "$url/bench/lib.bin")

cmp -s "$tmp/src.bin" "$tmp/lib.out" || { echo "FAIL: downloaded file differs from the source"; exit 1; }

status=0
report() {  # name lib-output curl-seconds
  local s rss ratio
  s=$(field seconds "$2")
  rss=$(field peak_rss_kib "$2")
  ratio=$(awk -v a="$s" -v b="$3" 'BEGIN { printf "%.2f", b / a }')
  printf '%-7s library %8s MiB/s  curl %8s MiB/s  library/curl %s  peak RSS %d KiB (%.1f MiB)\n' \
    "$1" "$(mibps "$s")" "$(mibps "$3")" "$ratio" "$rss" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
  if [ "$rss" -ge "$RSS_LIMIT_KIB" ]; then
    echo "FAIL: $1 peak RSS $rss KiB is not under $RSS_LIMIT_KIB KiB"
    status=1
  fi
}
report PUT "$lib_put" "$curl_put"
report GET "$lib_get" "$curl_get"

# The same over HTTPS: a TLS emulator with a throw-away authority that the
# library trusts through SSL_CERT_FILE and curl through --cacert.
bench_stop_emulator
rm -f "$tmp/root/bench/"*.bin "$tmp/lib.out" "$tmp/curl.out"
bench_make_certs
bench_start_emulator --tls-cert "$tmp/server.pem" --tls-key "$tmp/server.key"
sync
tls_put=$(SSL_CERT_FILE="$tmp/ca.pem" "$BIN/transfer_bench" put "$url" bench op pass "$tmp/src.bin" /lib.bin)
curl_tls_put=$(curl -sS --cacert "$tmp/ca.pem" -o /dev/null -w '%{time_total}' -T "$tmp/src.bin" -H "Expect:" -H "Date: $(httpdate)" "$url/bench/curl.bin")
tls_get=$(SSL_CERT_FILE="$tmp/ca.pem" "$BIN/transfer_bench" get "$url" bench op pass "$tmp/lib.out" /lib.bin)
curl_tls_get=$(curl -sS --cacert "$tmp/ca.pem" -o "$tmp/curl.out" -w '%{time_total}' -H "Date: $(httpdate)" "$url/bench/lib.bin")
cmp -s "$tmp/src.bin" "$tmp/lib.out" || { echo "FAIL: file downloaded over HTTPS differs from the source"; exit 1; }
cmp -s "$tmp/src.bin" "$tmp/root/bench/curl.bin" || { echo "FAIL: curl's HTTPS upload differs from the source"; exit 1; }
report "TLS PUT" "$tls_put" "$curl_tls_put"
report "TLS GET" "$tls_get" "$curl_tls_get"
exit $status
