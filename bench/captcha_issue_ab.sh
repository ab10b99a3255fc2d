#!/usr/bin/env bash
# POST /api/captcha/new through several contactd binaries in turn, round after
# round, so that a noisy machine weighs on each alike: wrk's rate and latency
# per run, then the median rate per binary. The store is a redis-server of the
# script's own on a free loopback port, or the memory store with STORE=memory.
#   bench/captcha_issue_ab.sh CONTACTD[@KEYS]...
#   (CONTACTD@KEYS: that binary with the lines of file KEYS added to its configuration)
#   environment: ROUNDS (5), SECONDS_PER_RUN (10), CONNS (32), STORE (redis or memory),
#                SERVER_CORES and WRK_CORES (taskset lists; unset: no pinning)
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: bench/captcha_issue_ab.sh CONTACTD[@KEYS]..." >&2; exit 2; }
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-10}
conns=${CONNS:-32}
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_processes
store=memory
if [ "${STORE:-redis}" != memory ]; then
    bench_redis
    store=$redis_url
fi
echo 'wrk.method = "POST"' >"$work/post.lua"
pin() { if [ -n "${1:-}" ]; then echo "taskset -c $1"; fi; }

declare -A rates
for round in $(seq "$rounds"); do
    for bin in "$@"; do
        port=$(bench_free_port)
        bench_store_conf "$port" "$store"
        if [[ $bin == *@* ]]; then cat "${bin#*@}" >>"$work/server-$port.conf"; fi
        $(pin "${SERVER_CORES:-}") "${bin%%@*}" -c "$work/server-$port.conf" 2>"$work/stderr-$port.txt" &
        pid=$!
        bench_wait_port "$port"
        wrk -t4 -c"$conns" -d2s -s "$work/post.lua" "http://127.0.0.1:$port/api/captcha/new" >/dev/null
        out=$($(pin "${WRK_CORES:-}") wrk -t4 -c"$conns" -d"${seconds}s" --latency \
            -s "$work/post.lua" "http://127.0.0.1:$port/api/captcha/new")
        echo "round $round $bin: $(echo "$out" |
            grep -E 'Requests/sec| 50%| 99%|Non-2xx|Socket errors' | tr -s ' ' | paste -sd ' ')"
        rates[$bin]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
        kill "$pid"
        wait "$pid" 2>/dev/null || true
        if [ -s "$work/stderr-$port.txt" ]; then head -3 "$work/stderr-$port.txt"; fi
        rm -rf "$work/captcha-$port"
    done
done
for bin in "$@"; do
    # shellcheck disable=SC2086
    echo "median Requests/sec of $bin: $(printf '%s\n' ${rates[$bin]} | sort -n |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')"
done
