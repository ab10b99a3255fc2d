#!/usr/bin/env bash
# Instructions per request of the HTTP server: http-bench-server (the router's 404 behind
# http::ListenAndServe, one thread) under callgrind, its counters zeroed after start-up and a
# warm-up, then wrk -t1 -c8 for DURATION on GET /nothing/here. Unlike requests per second on a
# shared machine, the count barely moves from run to run, so it shows small changes in the
# per-request path. Several build directories are measured in turn, for a before and after.
#
# Usage: bench/http_instructions.sh BUILD_DIR [BUILD_DIR...]
# Environment: DURATION (default 4s), PORT (default 18101).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-4s}"
port="${PORT:-18101}"
for tool in valgrind callgrind_control wrk curl; do
    command -v "$tool" >/dev/null || { echo "http_instructions: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

for build in "$@"; do
    bin="$build/tests/http-bench-server"
    [ -x "$bin" ] || { echo "http_instructions: build $bin first" >&2; exit 1; }
    rm -f "$work"/out.*
    valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" "$bin" "$port" 1 2>"$work/log" &
    pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
    done
    wrk -t1 -c8 -d1s -s "$root/bench/http_404.lua" "http://127.0.0.1:$port" >/dev/null
    callgrind_control -z "$pid" >/dev/null 2>&1
    requests="$(wrk -t1 -c8 -d"$duration" -s "$root/bench/http_404.lua" \
        "http://127.0.0.1:$port" | awk '/requests in/ {print $1}')"
    callgrind_control -d "$pid" >/dev/null 2>&1
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    # The dump asked for holds what was counted since the counters were zeroed.
    ir="$(grep -l 'Trigger: dump' "$work"/out.* | xargs grep -h '^summary:' | awk '{print $2}')"
    echo "$build: $requests requests, $((ir / requests)) instructions per request"
done
