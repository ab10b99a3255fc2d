#!/usr/bin/env bash
# The Redis captcha store against the memory store, with a redis-server of its
# own on a free loopback port: NewLen + Verify (redis_store_bench), then
# POST /api/captcha/new through contactd with each store (wrk).
#   bench/redis_store_bench.sh BUILD_DIR [WRK_SECONDS] [REPETITIONS]
set -euo pipefail

build=${1:?usage: bench/redis_store_bench.sh BUILD_DIR [WRK_SECONDS] [REPETITIONS]}
seconds=${2:-10}
reps=${3:-5}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

redis_port=$(free_port)
mkdir "$work/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save "" \
    --appendonly no --daemonize no --logfile "$work/redis/redis.log" &
pids+=($!)
wait_port "$redis_port"
redis_url="redis://127.0.0.1:$redis_port/0"
echo "redis-server $(redis-server --version | awk '{print $3}') on port $redis_port"

echo "== NewLen + Verify"
CONTACTD_BENCH_REDIS=$redis_url "$build/bench/redis_store_bench" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true

echo "== POST /api/captcha/new, wrk -t4 -c32 -d${seconds}s, three runs per store"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
LUA
for store in memory "$redis_url"; do
    port=$(free_port)
    mkdir -p "$work/captcha-$port"
    cat >"$work/server-$port.conf" <<CONF
bind_port = $port
smtp_host = "127.0.0.1"
smtp_port = 1
smtp_username = "bench@example.com"
smtp_password = "bench"
smtp_receiver = "office@example.com"
captcha_directory = "$work/captcha-$port"
captcha_expiration = "2s"
captcha_store = "$store"
CONF
    "$build/contactd" -c "$work/server-$port.conf" 2>"$work/stderr-$port.txt" &
    pid=$!
    pids+=("$pid")
    wait_port "$port"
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
