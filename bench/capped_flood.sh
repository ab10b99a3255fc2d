#!/usr/bin/env bash
# A flood of POST /api/captcha/new against a service with captcha_max_live set:
# counts the picture files every few seconds while wrk runs.
#
# Usage: bench/capped_flood.sh [BUILD_DIR]   (CAP=1000 DURATION=30 CONNECTIONS=64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cap="${CAP:-1000}"
duration="${DURATION:-30}"
connections="${CONNECTIONS:-64}"
port="${PORT:-18095}"
source "$root/bench/common.sh"
bench_workdir flood
bench_config "$port" "captcha_expiration = \"10m\"" "captcha_max_live = $cap"
"$build/contactd" -c "$work/server.conf" 2>"$work/stderr" &
bench_pid=$!
sleep 0.5
(
    for ((t = 5; t <= duration; t += 5)); do
        sleep 5
        echo "after ${t}s: $(ls "$work/captcha" | wc -l) files, $(du -sk "$work/captcha" | cut -f1) kB"
    done
) &
sampler=$!
wrk -t 4 -c "$connections" -d "${duration}s" -s "$root/bench/captcha_flood.lua" \
    "http://127.0.0.1:$port" | grep -E 'Requests/sec|Non-2xx|requests in|Socket errors'
wait "$sampler" || true
echo "files at the end: $(ls "$work/captcha" | wc -l) (cap $cap)"
echo "diagnostic lines during ${duration}s: $(wc -l <"$work/stderr")"
