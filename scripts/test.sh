#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; then the
# whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer,
# the threaded tests under ThreadSanitizer, and every fuzz target for a
# bounded time (FUZZ_SECONDS, 30 by default). TESK_QUICK=1 stops after the
# plain suite.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# Most of the suite's time is tests waiting (on sockets, on injected delays
# and stalls), so twice as many tests run at once as there are cores.
test_jobs="${CTEST_JOBS:-$((2 * jobs))}"
bash scripts/build.sh
bash scripts/package_check.sh
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 60)
if [ "${TESK_QUICK:-}" = 1 ]; then exit 0; fi

# Any report ends the process that made it, so the test that ran it fails.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

# sanitized PRESET [CTEST ARGS...]: configures, builds and runs the suite.
sanitized() {
  local preset="$1"
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build "build-$preset" -j "$jobs"
  (cd "build-$preset" && ctest --output-on-failure -j "$test_jobs" --timeout 60 "$@")
}
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The fault matrix's kinds that move 100 MiB objects (parallel ranges and
# every stage of a multipart upload) cost most of this stage's time under
# the sanitizer; the same code runs here in the download, multipart and
# upload tests, and the faults themselves in the plain suite.
sanitized asan -E 'FaultMatrix.*/(GetParallelRanges|PutMultipart[A-Za-z]*)_'
echo "== ThreadSanitizer"
# The tests that run threads: channels and the worker pool, the ranged
# downloader, listings (producer and consumer), clients shared by threads,
# the console's output lock, and the commands that run workers.
# The fault matrix runs whole programs against injected faults; its threads
# are those of the commands the other tests cover, so it is left out here.
sanitized tsan -E FaultMatrix
echo "== fuzz"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
