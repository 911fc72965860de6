#!/usr/bin/env bash
# What a cold build costs: configures SRC (default: this checkout) the way
# scripts/build.sh does, into a fresh directory, without a compiler
# launcher (no ccache), builds everything (tests included) with -j JOBS,
# and prints
#   job-seconds   the sum of every build step's duration from .ninja_log
#   cpu-seconds   user + system CPU of the whole build and its children
#   wall-seconds  the elapsed time
# and the ten costliest steps. Run it on a quiet machine, before and after
# a change, in one sitting:
#
#   bash bench/build_cost.sh [SRC] [JOBS]       (JOBS defaults to 4)
#   KEEP=1 bash bench/build_cost.sh ...         keeps the build directory
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
jobs=${2:-4}
out=$(mktemp -d /tmp/tesk-build-cost.XXXXXX)
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$out"' EXIT; fi
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_WERROR=OFF >/dev/null

# The build runs as a child of a small supervisor that reads the CPU of all
# its descendants once they are reaped.
python3 - "$out" "$jobs" <<'EOF'
import os, resource, subprocess, sys, time
out, jobs = sys.argv[1], sys.argv[2]
start = time.monotonic()
subprocess.run(["cmake", "--build", out, "-j", jobs], check=True, stdout=subprocess.DEVNULL)
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)

# .ninja_log (v5): start end mtime output hash, times in ms. A step with
# several outputs has one line per output: count it once.
steps = {}
with open(os.path.join(out, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        s, e, _, output, h = line.rstrip("\n").split("\t")
        steps.setdefault((h, s, e), (int(e) - int(s), output))
total = sum(d for d, _ in steps.values()) / 1000
print(f"job-seconds  {total:8.1f}")
print(f"cpu-seconds  {ru.ru_utime + ru.ru_stime:8.1f}  (user {ru.ru_utime:.1f}, system {ru.ru_stime:.1f})")
print(f"wall-seconds {wall:8.1f}  (-j{jobs}, {len(steps)} steps)")
print("costliest steps:")
for d, output in sorted(steps.values(), reverse=True)[:10]:
    print(f"  {d / 1000:6.1f}  {output}")
EOF
