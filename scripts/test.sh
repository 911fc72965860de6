#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/package_check.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900
