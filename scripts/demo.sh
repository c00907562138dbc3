#!/usr/bin/env bash
# Installs what is missing, builds the dev preset, stages the demo node root
# under build/demo-root and starts vornservice in it.  Ctrl-C (SIGINT) or
# SIGTERM stops the service; the demo application then ends by itself or is
# stopped with the same key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh dev
ROOT="$PWD/build/demo-root"
rm -rf "$ROOT"
cmake --install build/dev --prefix "$ROOT" >/dev/null
echo "demo: node root staged in $ROOT"
export VORN_ROOT="$ROOT"
cd "$ROOT"
exec "$ROOT/bin/vornservice" "$@"
