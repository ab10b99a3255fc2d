#!/usr/bin/env bash
# Load: wrk with many connections on a mix of captcha issues, 405s and 404s.
# Samples the resident memory of contactd while it runs, then checks that the
# captcha directory empties once every lifetime has passed.
#
# Usage: bench/load_mix.sh [BUILD_DIR]   (CONNECTIONS=256 DURATION=60 LIFETIME=10)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
connections="${CONNECTIONS:-256}"
duration="${DURATION:-60}"
lifetime="${LIFETIME:-10}"
port="${PORT:-18091}"
source "$root/bench/common.sh"
bench_workdir load
bench_config "$port" "captcha_expiration = \"${lifetime}s\""
prlimit --nofile=16384 "$build/contactd" -c "$work/server.conf" 2>"$work/stderr" &
bench_pid=$!
sleep 0.5
rss() { awk '/VmRSS/ {print $2}' "/proc/$bench_pid/status"; }
(
    for ((t = 5; t <= duration; t += 5)); do
        sleep 5
        echo "rss after ${t}s: $(rss) kB, files: $(ls "$work/captcha" | wc -l)"
    done
) &
sampler=$!
wrk -t 4 -c "$connections" -d "${duration}s" --latency -s "$root/bench/load_mix.lua" \
    "http://127.0.0.1:$port" | grep -vE '^\s+[0-9.]+%'
wait "$sampler" || true
echo "files right after the run: $(ls "$work/captcha" | wc -l)"
sleep $((lifetime + 2))
echo "files one lifetime later: $(ls "$work/captcha" | wc -l) (expected 0)"
echo "rss at the end: $(rss) kB; process alive: $(kill -0 "$bench_pid" && echo yes)"
echo "stderr lines: $(wc -l <"$work/stderr")"
