#!/usr/bin/env bash
# Requests per second of the HTTP server against nginx, both answering the same 404 text, both
# pinned to the same cores, measured alternately in one run; prints the median of each.
#
# Usage: bench/http_vs_nginx.sh [BUILD_DIR]
# Environment: SERVER_CORES (taskset list for both servers, default 1), THREADS (threads of the
# server under test, default the number of SERVER_CORES), WRK_CORES (default 2-5), WRK_THREADS
# (default 4), CONNECTIONS (default 64), DURATION (default 10s), RUNS (default 5).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
server_bin="$build/tests/http-bench-server"
server_cores="${SERVER_CORES:-1}"
wrk_cores="${WRK_CORES:-2-5}"
wrk_threads="${WRK_THREADS:-4}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
runs="${RUNS:-5}"
count_cores() {
    local n=0 part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}
threads="${THREADS:-$(count_cores "$server_cores")}"
server_port=18081
nginx_port=18082

for tool in wrk nginx taskset curl; do
    command -v "$tool" >/dev/null || { echo "http_vs_nginx: $tool is missing" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "http_vs_nginx: build $server_bin first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
    # nginx's master is the process its pid file names.
    if [ -s "$work/nginx/nginx.pid" ]; then kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# nginx: own prefix, one worker, no logs, the same answer as the router's 404.
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location / {
            default_type "text/plain; charset=utf-8";
            add_header X-Content-Type-Options nosniff always;
            return 404 "404 page not found\n";
        }
    }
}
CONF

taskset -c "$server_cores" "$server_bin" "$server_port" "$threads" 2>"$work/server.log" &
pids+=($!)
taskset -c "$server_cores" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.log" &
pids+=($!)

wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.05
    done
    echo "http_vs_nginx: nothing answers on port $1" >&2
    exit 1
}
wait_port "$server_port"
wait_port "$nginx_port"

echo "answers (Date removed):"
for port in "$server_port" "$nginx_port"; do
    echo "--- port $port"
    curl -si "http://127.0.0.1:$port/nothing/here" | grep -v '^Date:'
done

measure() {
    taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$connections" -d"$duration" \
        -s "$root/bench/http_404.lua" "http://127.0.0.1:$1" > "$work/wrk.out"
    local rps non404 total
    rps="$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")"
    total="$(awk '/requests in/ {print $1}' "$work/wrk.out")"
    non404="$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$work/wrk.out")"
    if [ "${non404:-0}" != "$total" ] || grep -q 'Socket errors' "$work/wrk.out"; then
        echo "http_vs_nginx: unexpected answers or socket errors on port $1:" >&2
        cat "$work/wrk.out" >&2
    fi
    echo "$rps"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

: > "$work/server.rps"
: > "$work/nginx.rps"
echo
echo "server cores $server_cores, server threads $threads, nginx 1 worker, wrk -t$wrk_threads" \
    "-c$connections -d$duration on cores $wrk_cores, $runs runs each"
for i in $(seq "$runs"); do
    s="$(measure "$server_port")"
    n="$(measure "$nginx_port")"
    echo "run $i: server $s req/s, nginx $n req/s"
    echo "$s" >> "$work/server.rps"
    echo "$n" >> "$work/nginx.rps"
done
s_med="$(median < "$work/server.rps")"
n_med="$(median < "$work/nginx.rps")"
echo "median: server $s_med req/s, nginx $n_med req/s, ratio $(awk -v s="$s_med" -v n="$n_med" 'BEGIN {printf "%.2f", s / n}')"
