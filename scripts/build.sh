#!/usr/bin/env bash
# Installs what is missing, configures and builds one preset (default: dev).
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${1:-dev}"
bash scripts/install-deps.sh
cmake --preset "$PRESET" >/dev/null
JOBS="${VORN_JOBS:-$(nproc)}"
cmake --build --preset "$PRESET" -j "$JOBS"
