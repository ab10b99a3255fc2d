#!/usr/bin/env bash
# POST /api/captcha/new over HTTP against the engine alone, in one run: the
# service pinned to 1, 2 and 4 cores with its captcha directory on tmpfs, wrk
# at 1 and 64 connections on other cores, and the engine's in-process render +
# encode benchmark on one core. Prints medians of RUNS runs.
#
# Usage: bench/captcha_http.sh [BUILD_DIR]   (RUNS=3 DURATION=10 SERVER_CORES=0-3 WRK_CORES=8-11)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-3}"
duration="${DURATION:-10}"
first_core="${FIRST_CORE:-0}"
wrk_cores="${WRK_CORES:-8-11}"
port="${PORT:-18097}"
source "$root/bench/common.sh"
bench_workdir http
bench_config "$port" "captcha_expiration = \"2s\""

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

engine=$(taskset -c "$first_core" "$build/bench/captcha_bench" --benchmark_filter='BM_RenderAndEncode$' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ {print $2, $3}')
echo "engine render+encode, one core: $engine per captcha"

for cores in 1 2 4; do
    last=$((first_core + cores - 1))
    taskset -c "$first_core-$last" "$build/contactd" -c "$work/server.conf" 2>"$work/stderr" &
    bench_pid=$!
    sleep 0.5
    for conns in 1 64; do
        rates=()
        for ((r = 0; r < runs; r++)); do
            rate=$(taskset -c "$wrk_cores" wrk -t "$((conns < 4 ? 1 : 4))" -c "$conns" -d "${duration}s" \
                -s "$root/bench/captcha_flood.lua" "http://127.0.0.1:$port" |
                awk '/Requests\/sec/ {print $2}')
            rates+=("$rate")
        done
        m=$(printf '%s\n' "${rates[@]}" | median)
        echo "service on $cores core(s), $conns connection(s): median $m captchas/s (runs: ${rates[*]})"
    done
    kill "$bench_pid"
    wait "$bench_pid" 2>/dev/null || true
    bench_pid=
    sleep 2.5  # the pictures of the last run expire
done
echo "stderr lines: $(wc -l <"$work/stderr")"
