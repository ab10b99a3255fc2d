#!/usr/bin/env bash
# The Redis store's cost of TLS per call: SET + GETDEL pairs through the store
# (redis_store_bench's BM_StoreAsio, plain, and BM_StoreAsioTls) against one
# redis-server of its own on a free loopback port, listening plain and over TLS
# with a certificate made here by the openssl command.
#   bench/redis_tls_bench.sh BUILD_DIR [REPETITIONS]
set -euo pipefail

build=${1:?usage: bench/redis_tls_bench.sh BUILD_DIR [REPETITIONS]}
reps=${2:-5}
build=$(cd "$build" && pwd)
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_processes

certs="$work/certs"
mkdir -p "$certs" "$work/redis"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca \
    -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
    -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
echo "subjectAltName=DNS:localhost" >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
    -CAcreateserial -days 1 -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null

plain=$(bench_free_port)
tls=$(bench_free_port)
redis-server --port "$plain" --tls-port "$tls" --bind 127.0.0.1 --dir "$work/redis" \
    --save "" --appendonly no --daemonize no --logfile "$work/redis/redis.log" \
    --tls-cert-file "$certs/server.pem" --tls-key-file "$certs/server.key" \
    --tls-ca-cert-file "$certs/ca.pem" --tls-auth-clients no &
pids+=($!)
bench_wait_port "$plain"
bench_wait_port "$tls"
echo "redis-server $(redis-server --version | awk '{print $3}'): plain $plain, TLS $tls"

CONTACTD_BENCH_REDIS="redis://127.0.0.1:$plain/0" \
    CONTACTD_BENCH_REDISS="rediss://localhost:$tls/0" CONTACTD_BENCH_REDIS_CA="$certs/ca.pem" \
    "$build/bench/redis_store_bench" --benchmark_filter='BM_StoreAsio' \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
