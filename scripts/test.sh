#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, unit and system, with
# ctest.  With no argument it does so for both presets, as CI does: asan
# (ASan+UBSan) first, then dev (the optimised build that the demo, the soak and
# the benchmarks run).  With a preset name it runs that preset alone.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  set -- asan dev
fi
JOBS="${VORN_TEST_JOBS:-$(nproc)}"
for PRESET in "$@"; do
  echo "== test.sh: preset $PRESET"
  bash scripts/build.sh "$PRESET"
  ctest --preset "$PRESET" -j "$JOBS"
done
