#!/usr/bin/env bash
# Stages a demo node root from a build tree: the programs, libraries,
# configuration and pages that `cmake --install` lays out, and a self-signed
# certificate with its key for the HTTPS server (made here, never kept in the
# sources).
#
#   stage-root.sh <build dir> <node root>
#
# The root is replaced.  The certificate names localhost and 127.0.0.1; it
# is its own CA, so clients trust it with `curl --cacert <root>/conf/demo.crt`.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <build dir> <node root>" >&2; exit 2; }
build=$1
root=$2
rm -rf "$root"
cmake --install "$build" --prefix "$root" >/dev/null
(
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$root/conf/demo.key" -out "$root/conf/demo.crt" 2>/dev/null
)
chmod 644 "$root/conf/demo.crt"
