#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the whole system builds and tests
# with. Idempotent: only what is missing is installed, so a second run is quick.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libiniparser-dev libjsoncpp-dev libexpat1-dev
  libbotan-2-dev libssl-dev libmozjs-102-dev python3-dev libboost-dev
  iproute2 procps
  # real peers that the tests talk to
  openssh-server openssh-client curl openssl sqlite3 python3 python3-websockets wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
