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

tmp=$(mktemp -d /tmp/tesk-bench.XXXXXX)
emu_pid=""
bench_cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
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
