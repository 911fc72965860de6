#!/usr/bin/env bash
# tesk over HTTPS against curl --cacert on one emulator behind TLS (a
# throw-away authority; signature checks off, so only the clients differ):
# put of a 1 GiB file against `curl -T`, and get of it (-w 5) against
# `curl -o`. Prints the median times of RUNS runs, the tesk/curl ratios
# (target at most 1.0) and tesk's peak RSS (at most 48 MiB for put, 88 MiB
# for get).
#
#   bash bench/tls_bench.sh        (BUILD_DIR defaults to build-bench, RUNS to 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
RSS_LIMIT_KIB=$((48 * 1024))

. bench/lib.sh
bench_build nimbra-emulator tesk

echo "preparing a ${SIZE_MIB} MiB file"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$tmp/big.bin"

bench_make_certs
bench_start_emulator --tls-cert "$tmp/server.pem" --tls-key "$tmp/server.key"
export USERPROFILE="$tmp/profile" HOME="$tmp/profile" TESK_ENDPOINT="$url" SSL_CERT_FILE="$tmp/ca.pem"
mkdir -p "$USERPROFILE"
"$BIN/tesk" login bench op pass >/dev/null

declare -a put_t put_rss put_curl
for i in $(seq "$RUNS"); do
  sync
  read -r s m < <(timed "$BIN/tesk" put "$tmp/big.bin" "/big-$i.bin"); put_t+=("$s"); put_rss+=("$m")
  read -r s _ < <(timed curl -sS --cacert "$tmp/ca.pem" -o /dev/null -H "Expect:" -T "$tmp/big.bin" "$url/bench/curl-$i.bin"); put_curl+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/root/bench/big-$i.bin" || { echo "FAIL: stored file differs"; exit 1; }
  cmp -s "$tmp/big.bin" "$tmp/root/bench/curl-$i.bin" || { echo "FAIL: curl's stored file differs"; exit 1; }
  rm -f "$tmp/root/bench/big-$i.bin" "$tmp/root/bench/curl-$i.bin"
done

# The emulator serves files copied into its root as objects.
cp "$tmp/big.bin" "$tmp/root/bench/big.bin"
declare -a get_t get_rss get_curl
for i in $(seq "$RUNS"); do
  sync
  read -r s m < <(timed "$BIN/tesk" get -w 5 /big.bin "$tmp/got.tesk"); get_t+=("$s"); get_rss+=("$m")
  read -r s _ < <(timed curl -sS --cacert "$tmp/ca.pem" -o "$tmp/got.curl" "$url/bench/big.bin"); get_curl+=("$s")
  cmp -s "$tmp/big.bin" "$tmp/got.tesk" || { echo "FAIL: tesk's download differs"; exit 1; }
  cmp -s "$tmp/big.bin" "$tmp/got.curl" || { echo "FAIL: curl's download differs"; exit 1; }
  rm -f "$tmp/got.tesk" "$tmp/got.curl"
done

echo "medians of $RUNS runs over HTTPS"
report "put ${SIZE_MIB} MiB file" "${put_t[*]}" "${put_curl[*]}" "${put_rss[*]}"
# get holds up to its chunk buffers (80 MiB over plain HTTP); five TLS
# connections add their records and keys.
RSS_LIMIT_KIB=$((88 * 1024))
report "get ${SIZE_MIB} MiB object (-w 5)" "${get_t[*]}" "${get_curl[*]}" "${get_rss[*]}"
exit $status
