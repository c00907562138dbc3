#!/usr/bin/env bash
# Installs what is missing, builds the dev preset and runs the demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh dev
exec build/dev/demo/nimbdemo "$@"
