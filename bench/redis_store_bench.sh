#!/usr/bin/env bash
# The Redis captcha store against the memory store, with a redis-server of its
# own on a free loopback port: the ways of awaiting Redis, SET + GETDEL pairs
# from many coroutines, and the memory store's NewLen + Verify
# (redis_store_bench), then POST /api/captcha/new through contactd with each
# store (wrk).
#   bench/redis_store_bench.sh BUILD_DIR [WRK_SECONDS] [REPETITIONS]
set -euo pipefail

build=${1:?usage: bench/redis_store_bench.sh BUILD_DIR [WRK_SECONDS] [REPETITIONS]}
seconds=${2:-10}
reps=${3:-5}
build=$(cd "$build" && pwd)
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_processes
bench_redis
echo "redis-server $(redis-server --version | awk '{print $3}') on port $redis_port"

echo "== SET + GETDEL pairs (Redis), NewLen + Verify (memory)"
CONTACTD_BENCH_REDIS=$redis_url "$build/bench/redis_store_bench" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true

echo "== POST /api/captcha/new, wrk -t4 -c32 -d${seconds}s, three runs per store"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
LUA
for store in memory "$redis_url"; do
    port=$(bench_free_port)
    bench_store_conf "$port" "$store"
    "$build/contactd" -c "$work/server-$port.conf" 2>"$work/stderr-$port.txt" &
    pid=$!
    pids+=("$pid")
    bench_wait_port "$port"
    # A short warm-up, then three measured runs and their median.
    wrk -t4 -c32 -d2s -s "$work/post.lua" "http://127.0.0.1:$port/api/captcha/new" >/dev/null
    echo "-- store: ${store%%://*}"
    rates=()
    for run in 1 2 3; do
        out=$(wrk -t4 -c32 -d"${seconds}s" --latency -s "$work/post.lua" \
            "http://127.0.0.1:$port/api/captcha/new")
        echo "$out" | grep -E 'Requests/sec| 50%| 99%|Non-2xx' | tr -s ' ' | paste -sd ' '
        rates+=("$(echo "$out" | awk '/Requests\/sec/ {print $2}')")
    done
    echo "median Requests/sec: $(printf '%s\n' "${rates[@]}" | sort -n | sed -n 2p)"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    if [ -s "$work/stderr-$port.txt" ]; then
        echo "contactd said:" && head -5 "$work/stderr-$port.txt"
    fi
done
