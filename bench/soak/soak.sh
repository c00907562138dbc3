#!/usr/bin/env bash
# Soak of the demo node: stages a demo node root in a temporary folder from a
# build tree (demo/stage-root.sh, as scripts/demo.sh does), starts it on free
# ports and loads it for SOAK_SECONDS (300) with
#   - wrk, SOAK_CONNECTIONS (100) connections, on the HTTP notes API
#     (mix.lua: post, read, list, delete; "Connection: close", since the HTTP
#     layer answers one request per connection; a few 404s are reads that
#     lost the race with another connection deleting the same note),
#   - wrk, 10 connections, listing the notes over HTTPS,
#   - one WebSocket client opening, using and closing echo connections
#     (ws_loop.py).
# Every SOAK_SAMPLE (5) seconds it samples VmRSS and the open descriptors of
# each node process (vornservice, vorndemo, nimblang).
#
# The judgement, per process:
#   - RSS is flat when the last sample under load is at most
#     max(SOAK_RSS_PCT (5) %, SOAK_RSS_MB (2) MiB) above the first sample
#     taken after the warm-up (SOAK_WARMUP seconds; by default 60, or a
#     fifth of the run when that is shorter);
#   - descriptors do not grow when, with the node idle again (5 s after the
#     load), a process holds no more than it held idle before the load (after
#     a few requests of each kind had opened whatever is opened lazily).
# Then vornshutdown must stop the node: the service exits, no process runs
# from the root and the HTTP and HTTPS ports are closed.
#
#   soak.sh [build dir]      (default: build/dev; SOAK_SECONDS=30 for a trial)
# Exit status 0 when everything was judged flat and the shutdown was clean.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/dev}
seconds=${SOAK_SECONDS:-300}
conns=${SOAK_CONNECTIONS:-100}
sample=${SOAK_SAMPLE:-5}
rss_pct=${SOAK_RSS_PCT:-5}
rss_mb=${SOAK_RSS_MB:-2}
if [ -n "${SOAK_WARMUP:-}" ]; then
    warmup=$SOAK_WARMUP
else
    warmup=60
    [ "$warmup" -gt $((seconds / 5)) ] && warmup=$((seconds / 5))
fi
[ "$warmup" -lt "$seconds" ] || { echo "soak: the warm-up must be shorter than the run" >&2; exit 2; }

for tool in wrk curl openssl /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "soak: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/src/vornservice/vornservice" ] || { echo "soak: no build in $build" >&2; exit 1; }

work=$(mktemp -d)
root=$work/root
service_pid=""
cleanup() {
    # A node that did not stop is killed here, process by process.
    for pid in $(node_pids) ${service_pid}; do
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The processes running a program from the root's bin folder: "<pid> <name>".
node_procs() {
    local exe
    for d in /proc/[0-9]*; do
        exe=$(readlink "$d/exe" 2>/dev/null) || continue
        case "$exe" in "$root/bin/"*) echo "${d#/proc/} ${exe##*/}" ;; esac
    done
}
node_pids() { node_procs | awk '{print $1}'; }

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# One line per node process: "<seconds> <name> <rss kB> <fds>".
sample_once() {
    local t=$1 pid name rss fds
    while read -r pid name; do
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
        fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
        [ -n "$rss" ] && echo "$t $name $rss $fds"
    done < <(node_procs)
}

bash "$top/demo/stage-root.sh" "$build" "$root"
http=$(free_port)
https=$(free_port)
sed -i -e "s/^VornPortInt = .*/VornPortInt = $(free_port)/" \
       -e "s/^VornPortExt = .*/VornPortExt = $(free_port)/" "$root/conf/vornservice.cfg"
(
    cd "$root"
    exec env VORN_ROOT="$root" VORN_DEMO_HTTP_PORT="$http" VORN_DEMO_HTTPS_PORT="$https" \
        "$root/bin/vornservice" </dev/null >"$work/service.out" 2>&1
) &
service_pid=$!
for _ in $(seq 600); do
    grep -q "HTTP server on port $http: ok" "$work/service.out" &&
        grep -q "HTTPS server on port $https: ok" "$work/service.out" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "HTTPS server on port $https: ok" "$work/service.out"; then
    echo "soak: the demo node did not come up" >&2
    cat "$work/service.out" >&2
    exit 1
fi
url=http://127.0.0.1:$http
surl=https://localhost:$https
ca=$root/conf/demo.crt
echo "soak: node up in $root (HTTP $http, HTTPS $https); ${seconds}s of load," \
     "$conns connections, warm-up ${warmup}s"

# A few requests of each kind, then the idle descriptor counts.
for _ in 1 2 3; do
    id=$(curl -s --data-binary warm "$url/notes" | sed 's/[^0-9]//g')
    curl -s -o /dev/null "$url/notes/$id"
    curl -s -o /dev/null --cacert "$ca" "$surl/notes"
    curl -s -o /dev/null -X DELETE "$url/notes/$id"
done
/usr/bin/python3 "$here/ws_loop.py" "ws://127.0.0.1:$http/echo" 1 >/dev/null
sleep 2
sample_once idle >"$work/idle-before"

# The load, sampled.
samples=$work/samples
: >"$samples"
(
    start=$SECONDS
    while :; do
        sample_once $((SECONDS - start)) >>"$samples"
        sleep "$sample"
    done
) &
sampler=$!
wrk -t2 -c"$conns" -d"${seconds}s" -H 'Connection: close' -s "$here/mix.lua" "$url/" \
    >"$work/wrk-http" 2>&1 &
wrk_http=$!
wrk -t1 -c10 -d"${seconds}s" -H 'Connection: close' "$surl/notes" >"$work/wrk-https" 2>&1 &
wrk_https=$!
/usr/bin/python3 "$here/ws_loop.py" "ws://127.0.0.1:$http/echo" "$seconds" >"$work/ws" 2>&1 &
ws=$!
wait "$wrk_http" "$wrk_https" "$ws" || true
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sleep 5
sample_once idle >"$work/idle-after"

verdict=0
echo
echo "== load"
for f in wrk-http wrk-https; do
    awk -v name="$f" '
        /requests in/ { total = $1 }
        /Requests\/sec:/ { rps = $2 }
        /Socket errors:/ { errors = $0; sub(/^ *Socket errors: */, "", errors) }
        /Non-2xx or 3xx responses:/ { non2xx = $NF }
        END {
            printf "%-10s %s requests, %s requests/s, non-2xx %s, socket errors: %s\n",
                   name, total, rps, non2xx + 0, errors == "" ? "none" : errors
        }' "$work/$f"
done
grep '^statuses:' "$work/wrk-http" | sed 's/^/wrk-http   /' || true
echo "websocket  $(cat "$work/ws")"

echo
echo "== memory (VmRSS, MiB): after the warm-up / at the end / highest; rule: growth <= max(${rss_pct}%, ${rss_mb} MiB)"
for name in vornservice vorndemo nimblang; do
    line=$(awk -v n="$name" -v w="$warmup" -v pct="$rss_pct" -v mb="$rss_mb" '
        $2 == n && $1 >= w && warm == "" { warm = $3 }
        $2 == n { last = $3; if ($3 > high) high = $3 }
        END {
            if (warm == "") { print "none"; exit }
            allowed = warm * pct / 100
            if (allowed < mb * 1024) allowed = mb * 1024
            printf "%8.1f %8.1f %8.1f  %s\n", warm / 1024, last / 1024, high / 1024,
                   (last - warm <= allowed) ? "flat" : "GROWING"
        }' "$samples")
    printf "%-12s %s\n" "$name" "$line"
    case "$line" in *flat) ;; *) verdict=1 ;; esac
done

echo "RSS (MiB) along the run, one sample every $((seconds / 10)) s or so:"
for name in vornservice vorndemo nimblang; do
    awk -v n="$name" -v step=$((seconds / 10)) '
        $2 == n && $1 >= next_t { printf " %.1f", $3 / 1024; next_t = $1 + step }
        BEGIN { printf "%-12s", n }
        END { print "" }' "$samples"
done

echo
echo "== descriptors: idle before the load / under load after the warm-up / under load at the end / idle after the load"
for name in vornservice vorndemo nimblang; do
    before=$(awk -v n="$name" '$2 == n {print $4}' "$work/idle-before")
    after=$(awk -v n="$name" '$2 == n {print $4}' "$work/idle-after")
    loaded=$(awk -v n="$name" -v w="$warmup" '
        $2 == n && $1 >= w && warm == "" { warm = $4 }
        $2 == n { last = $4 }
        END { print (warm == "" ? "-" : warm) " " (last == "" ? "-" : last) }' "$samples")
    judged="not growing"
    if [ -z "$before" ] || [ -z "$after" ] || [ "$after" -gt "$before" ]; then
        judged="GROWING"
        verdict=1
    fi
    printf "%-12s %5s %5s %5s %5s  %s\n" "$name" "${before:--}" ${loaded} "${after:--}" "$judged"
done

echo
echo "== shutdown"
tool_rc=0
VORN_ROOT="$root" "$root/bin/vornshutdown" >"$work/shutdown.out" 2>&1 || tool_rc=$?
service_rc=timeout
for _ in $(seq 300); do
    if ! kill -0 "$service_pid" 2>/dev/null; then
        service_rc=0
        wait "$service_pid" || service_rc=$?
        break
    fi
    sleep 0.1
done
for _ in $(seq 100); do
    [ -z "$(node_procs)" ] && break
    sleep 0.1
done
left=$(node_procs | awk '{print $2 "(" $1 ")"}' | tr '\n' ' ')
open_ports=""
listening "$http" && open_ports="$open_ports $http"
listening "$https" && open_ports="$open_ports $https"
echo "vornshutdown exit $tool_rc, vornservice exit $service_rc," \
     "processes left: ${left:-none}, ports open: ${open_ports:-none}"
if [ "$tool_rc" != 0 ] || [ "$service_rc" != 0 ] || [ -n "$left" ] || [ -n "$open_ports" ]; then
    verdict=1
fi
# A sanitized build (build/asan) reports leaks and faults when its processes end.
if grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:" "$work/service.out" >/dev/null; then
    echo "sanitizer reports in the node's output:"
    grep -E -A12 "ERROR: (Address|Leak)Sanitizer|runtime error:" "$work/service.out" | head -60
    verdict=1
fi
service_pid=""

echo
if [ "$verdict" = 0 ]; then
    echo "soak: flat, and the shutdown left nothing"
else
    echo "soak: FAILED (see above)"
    tail -20 "$work/service.out"
fi
exit "$verdict"
