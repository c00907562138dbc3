#!/usr/bin/env bash
# Installs what is missing, builds the dev preset, stages the demo node root
# under build/demo-root (programs, configuration, pages and a fresh
# self-signed certificate for HTTPS) and starts vornservice in it.  Ctrl-C
# (SIGINT) or SIGTERM stops the service; build/demo-root/bin/vornshutdown
# stops the whole node from another terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh dev
ROOT="$PWD/build/demo-root"
bash demo/stage-root.sh build/dev "$ROOT"
echo "demo: node root staged in $ROOT"
echo "demo: notes on http://127.0.0.1:${VORN_DEMO_HTTP_PORT:-8080}/notes and" \
     "https://localhost:${VORN_DEMO_HTTPS_PORT:-8443}/notes (curl --cacert $ROOT/conf/demo.crt)"
export VORN_ROOT="$ROOT"
cd "$ROOT"
exec "$ROOT/bin/vornservice" "$@"
