#!/usr/bin/env bash
# Kill-the-leader cycles on a real three-node cluster (127.0.0.2-4): each
# cycle kills the leader, waits for the two others to elect a new one, and
# restarts and relinks the killed node.  Reports the median, 95th percentile
# and maximum of the time from the kill to the new leader, and the split votes
# (candidacies of the survivors that did not win) with the share of cycles
# that had any, against the targets p95 < 2 s, max < 4 s, split votes in
# under 10 % of the cycles.
#
#   bench/raft/kill_leader.sh [cycles, default 50] [build dir]
#
# The build dir defaults to a non-sanitized RelWithDebInfo tree next to the
# repository; it is configured when missing.  Not part of ctest.
set -euo pipefail

cycles=${1:-50}
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-"$here/../build-raft-bench"}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORN_SANITIZE=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target vornservice system_cluster_raft_test -j3 >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Each cycle takes well under a minute; the whole run is bounded.
VORN_CLUSTER_CYCLES=$cycles VORN_CLUSTER_REPORT=$report \
    timeout $((120 + cycles * 120)) "$build/tests/system/system_cluster_raft_test" \
    --gtest_brief=1 --gtest_filter='*KilledAndTakesTheNodeBack' >/dev/null || { echo "cluster run failed" >&2; exit 1; }

# Columns: traced ms, split votes, ms until the role notices showed it.
awk -v want="$cycles" '
function pct(arr, n, p,    k) { k = int(p * n + 0.999999); if (k < 1) k = 1; return arr[k] }
function sort(arr, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j + 1] = arr[j]; arr[j + 1] = t }
}
{ n++; traced[n] = $1; splits += $2; if ($2 > 0) splitCycles++; shown[n] = $3; if ($1 < 0) missing++
  printf "cycle %d: new leader after %d ms (notices: %d ms), split votes %d\n", n, $1, $3, $2 }
END {
    if (n != want) { printf "only %d of %d cycles reported\n", n, want; exit 1 }
    sort(traced, n); sort(shown, n)
    printf "cycles: %d\n", n
    printf "time to new leader (trace), ms: median %d, p95 %d, max %d\n", pct(traced, n, 0.5), pct(traced, n, 0.95), traced[n]
    printf "time until the role notices show it, ms: median %d, p95 %d\n", pct(shown, n, 0.5), pct(shown, n, 0.95)
    printf "split votes: %d, in %d of %d cycles (%.1f %%)\n", splits, splitCycles, n, 100.0 * splitCycles / n
    p95 = pct(traced, n, 0.95); mx = traced[n]; share = splitCycles / n
    printf "targets: p95 < 2000 ms %s, max < 4000 ms %s, split-vote cycles < 10 %% %s\n", \
        (p95 < 2000 ? "met" : "MISSED"), (mx < 4000 ? "met" : "MISSED"), (share < 0.1 ? "met" : "MISSED")
    if (missing) printf "cycles without a traced leader line: %d\n", missing
}' "$report"
