#!/usr/bin/env bash
# What the metrics cost the endpoints, in one run: two services from the same build on the
# same cores, one without metrics_address and one with it (scraped every second throughout,
# as Prometheus would), measured alternately with wrk on other cores for three loads:
# captcha issues, contact requests refused at the length check (400), and the router's 404.
# Prints each run and the medians with the ratio of the two.
#
# Usage: bench/metrics_overhead.sh [BUILD_DIR]
#   (RUNS=5 DURATION=8 SERVER_CORES=0-1 WRK_CORES=8-11 CONNECTIONS=64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-5}"
duration="${DURATION:-8}"
server_cores="${SERVER_CORES:-0-1}"
wrk_cores="${WRK_CORES:-8-11}"
connections="${CONNECTIONS:-64}"
plain_port=18111
metered_port=18112
metrics_port=18113
source "$root/bench/common.sh"
bench_workdir metrics

for tool in wrk taskset curl; do
    command -v "$tool" >/dev/null || { echo "metrics_overhead: $tool is missing" >&2; exit 1; }
done

# One configuration each; both keep pictures for 2 s so the directory stays small.
bench_config "$plain_port" 'captcha_expiration = "2s"'
mv "$work/server.conf" "$work/plain.conf"
bench_config "$metered_port" 'captcha_expiration = "2s"' "metrics_address = \"127.0.0.1:$metrics_port\""
mv "$work/server.conf" "$work/metered.conf"

pids=()
scraper=
cleanup() {
    if [ -n "$scraper" ]; then kill "$scraper" 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
taskset -c "$server_cores" "$build/contactd" -c "$work/plain.conf" 2>"$work/plain.err" &
pids+=($!)
taskset -c "$server_cores" "$build/contactd" -c "$work/metered.conf" 2>"$work/metered.err" &
pids+=($!)
for port in "$plain_port" "$metered_port" "$metrics_port"; do
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.05
    done
done

# Scraped once a second for the whole run, from the wrk cores.
(
    while sleep 1; do
        taskset -c "$wrk_cores" curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true
    done
) &
scraper=$!

measure() {  # PORT SCRIPT -> requests/s
    taskset -c "$wrk_cores" wrk -t 4 -c "$connections" -d "${duration}s" -s "$root/bench/$2" \
        "http://127.0.0.1:$1" | awk '/Requests\/sec/ {print $2}'
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "services on cores $server_cores, wrk -t4 -c$connections -d${duration}s on cores $wrk_cores, $runs runs"
for script in captcha_flood.lua contact_send.lua http_404.lua; do
    : >"$work/plain.rps"
    : >"$work/metered.rps"
    for ((r = 1; r <= runs; r++)); do
        # Alternate which goes first, so a drift of the machine falls on both alike.
        if ((r % 2)); then order="plain metered"; else order="metered plain"; fi
        line="run $r:"
        for which in $order; do
            port=$plain_port
            [ "$which" = metered ] && port=$metered_port
            rps=$(measure "$port" "$script")
            echo "$rps" >>"$work/$which.rps"
            line="$line $which $rps"
            sleep 2.5 # the pictures of a captcha run expire before the next
        done
        echo "$script $line"
    done
    p=$(median <"$work/plain.rps")
    m=$(median <"$work/metered.rps")
    echo "$script median: without metrics $p req/s, with metrics $m req/s," \
        "ratio $(awk -v m="$m" -v p="$p" 'BEGIN {printf "%.3f", m / p}')"
done
scrapes=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '/^contactd_captchas_issued_total/ {print $2}')
echo "captchas issued by the metered service (from its /metrics): $scrapes"
echo "stderr lines: without $(wc -l <"$work/plain.err"), with $(wc -l <"$work/metered.err")"
