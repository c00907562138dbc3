#!/usr/bin/env bash
# Installs what is missing, builds a preset (default: asan, as CI does) and
# runs every test, unit and system, with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${1:-asan}"
bash scripts/build.sh "$PRESET"
JOBS="${VORN_TEST_JOBS:-$(nproc)}"
ctest --preset "$PRESET" -j "$JOBS"
