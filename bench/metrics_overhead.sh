#!/usr/bin/env bash
# What the metrics cost the endpoints, in one run: two services from the same build on the
# same cores, one without metrics_address and one with it (scraped every second throughout,
# as Prometheus would), measured alternately with wrk on other cores for three loads:
# captcha issues, contact requests refused at the length check (400), and the router's 404.
# Prints each run's requests per second and the service's CPU time per request (user and
# system time from /proc, which other load on a shared machine disturbs less than the rate),
# and the medians of both with the ratios.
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
for port in "$plain_port" "$metered_port" "$metrics_port"; do bench_wait_port "$port"; done

# Scraped once a second for the whole run, from the wrk cores.
(
    while sleep 1; do
        taskset -c "$wrk_cores" curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true
    done
) &
scraper=$!

cpu_ticks() {  # PID -> user + system time in clock ticks
    awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

measure() {  # PORT PID SCRIPT -> "requests/s microseconds-of-CPU-per-request"
    local before after out
    before=$(cpu_ticks "$2")
    out=$(taskset -c "$wrk_cores" wrk -t 4 -c "$connections" -d "${duration}s" \
        -s "$root/bench/$3" "http://127.0.0.1:$1")
    after=$(cpu_ticks "$2")
    awk -v b="$before" -v a="$after" -v hz="$ticks_per_second" '
        /requests in/ {n = $1} /Requests\/sec/ {r = $2}
        END {printf "%s %.2f\n", r, (a - b) / hz * 1e6 / n}' <<<"$out"
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "services on cores $server_cores, wrk -t4 -c$connections -d${duration}s on cores $wrk_cores, $runs runs"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

for script in captcha_flood.lua contact_send.lua http_404.lua; do
    for which in plain metered; do : >"$work/$which.rps"; : >"$work/$which.cpu"; done
    for ((r = 1; r <= runs; r++)); do
        # Alternate which goes first, so a drift of the machine falls on both alike.
        if ((r % 2)); then order="plain metered"; else order="metered plain"; fi
        line="run $r:"
        for which in $order; do
            if [ "$which" = plain ]; then
                set -- "$plain_port" "${pids[0]}"
            else
                set -- "$metered_port" "${pids[1]}"
            fi
            read -r rps cpu < <(measure "$1" "$2" "$script")
            echo "$rps" >>"$work/$which.rps"
            echo "$cpu" >>"$work/$which.cpu"
            line="$line $which $rps req/s $cpu us/req;"
            sleep 2.5 # the pictures of a captcha run expire before the next
        done
        echo "$script $line"
    done
    pr=$(median <"$work/plain.rps")
    mr=$(median <"$work/metered.rps")
    pc=$(median <"$work/plain.cpu")
    mc=$(median <"$work/metered.cpu")
    echo "$script median: without metrics $pr req/s $pc us/req, with metrics $mr req/s" \
        "$mc us/req; ratio with/without: rate $(ratio "$mr" "$pr"), CPU per request $(ratio "$mc" "$pc")"
done
scrapes=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '/^contactd_captchas_issued_total/ {print $2}')
echo "captchas issued by the metered service (from its /metrics): $scrapes"
echo "stderr lines: without $(wc -l <"$work/plain.err"), with $(wc -l <"$work/metered.err")"
