#!/bin/sh
# Runs one system test in a network namespace of its own when the host lets
# us make one (root, with unshare and ip at hand).  The node's shutdown
# listener has the fixed port 127.0.0.1:33333 and the test's nodes take ports
# that were free when asked; in a namespace of its own both belong to that
# test alone, so suites run side by side (both presets, several checkouts)
# can neither stop each other's nodes nor take each other's ports.  Elsewhere
# the test runs as it is, and the suite's resource lock keeps its own system
# tests apart.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
    command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
