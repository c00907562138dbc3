#!/usr/bin/env bash
# Requests/s and p99 latency, measured with wrk with "Connection: close", of a
# page answering a constant through the REST server host functions and of the
# HTTP layer's server with a C++ handler answering the same constant: both
# servers live in one nimblang_restful_bench process, loaded one after the
# other at 1, 10 and 100 connections.  Prints each run and, over all runs, the
# medians and the ratio page/raw.
#
#   restful_bench.sh [program] [runs] [seconds per wrk]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/dev/bench/nimblang/nimblang_restful_bench}
runs=${2:-3}
seconds=${3:-5}

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/stdin"
results=$work/results

# One wrk load: "<req/s> <p99 ms>".
load() {
    local port=$1 conns=$2 threads=2
    [ "$conns" -lt 2 ] && threads=1
    wrk --latency -t"$threads" -c"$conns" -d"${seconds}s" -H 'Connection: close' \
        "http://127.0.0.1:$port/" 2>&1 | awk '
        function ms(v) {
            if (v ~ /us$/) return v / 1000
            if (v ~ /ms$/) return v + 0
            if (v ~ /s$/) return v * 1000
            return v + 0
        }
        /Requests\/sec:/ { rps = $2 }
        $1 == "99%" { p99 = ms($2) }
        END { printf "%.0f %.2f\n", rps + 0, p99 + 0 }'
}

for run in $(seq 1 "$runs"); do
    # The program serves until its standard input, a pipe held open here,
    # closes; what it prints goes to a file.
    "$program" <"$work/stdin" >"$work/out" 2>&1 &
    pid=$!
    exec {keep}>"$work/stdin"
    page_port=""
    raw_port=""
    for _ in $(seq 600); do
        # Both from one read of the file, which may grow meanwhile.
        IFS=: read -r page_port raw_port < <(awk '$1 == "page" { p = $2 } $1 == "raw" { r = $2 }
            END { print p ":" r }' "$work/out")
        { [ -n "$raw_port" ] && [ -n "$page_port" ] || ! kill -0 "$pid" 2>/dev/null; } && break
        sleep 0.1
    done
    if [ -z "$page_port" ] || [ -z "$raw_port" ]; then
        echo "run $run: the servers did not start" >&2
        kill "$pid" 2>/dev/null || true
        cat "$work/out" >&2
        exit 1
    fi
    echo "run $run (page port $page_port, raw port $raw_port)"
    printf "  %-6s %12s %10s %12s %10s %7s\n" conns "page req/s" "p99 ms" "raw req/s" \
        "p99 ms" ratio
    for conns in 1 10 100; do
        read -r page_rps page_p99 < <(load "$page_port" "$conns")
        read -r raw_rps raw_p99 < <(load "$raw_port" "$conns")
        ratio=$(awk -v a="$page_rps" -v b="$raw_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        printf "  %-6s %12s %10s %12s %10s %7s\n" "$conns" "$page_rps" "$page_p99" \
            "$raw_rps" "$raw_p99" "$ratio"
        echo "$conns $page_rps $page_p99 $raw_rps $raw_p99 $ratio" >> "$results"
    done
    # Closing its standard input ends the program.
    exec {keep}>&-
    wait "$pid"
done

echo "medians over $runs runs"
printf "  %-6s %12s %10s %12s %10s %7s\n" conns "page req/s" "p99 ms" "raw req/s" "p99 ms" ratio
for conns in 1 10 100; do
    line=""
    for col in 2 3 4 5 6; do
        m=$(awk -v c="$conns" -v k="$col" '$1 == c { print $k }' "$results" | sort -g |
            awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
        line="$line $m"
    done
    # shellcheck disable=SC2086
    printf "  %-6s %12s %10s %12s %10s %7s\n" "$conns" $line
done
