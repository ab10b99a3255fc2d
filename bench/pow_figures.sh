#!/usr/bin/env bash
# The proof of work's price, in one run, as a spammer and as a visitor pay it: contactd (the
# release build) asks for captcha_proof_of_work = D, behind nginx as the demo sets it up,
# serving examples/site; headless Chromium makes VISITS visits with 1 and with 4 workers
# (bench/pow_visit.mjs, Chromium on 4 cores), and after each visit a native solver
# (bench/pow_bot.cpp: libargon2 with its memory kept, one core) solves the very challenge
# the visit solved.
# Prints the visitor's wait (median, 95th percentile) and the bot's core-ms per message.
# Needs the release build, nginx, Debian's chromium, libargon2-dev, libssl-dev and
# tests/browser's npm folder.
# POW_AS="K,B" shows the page (and the bot) K solutions of ceil(D / K) behind a B-bit prefilter
# where the service issues one solution (bench/pow_visit.mjs).
# Usage: bench/pow_figures.sh D [VISITS] [CORES]   (default 24 visits; Chromium on cores 4-7,
#        the bot on the first of them)
set -euo pipefail
difficulty=$1
visits=${2:-24}
cores=${3:-4-7}
bot_core=${cores%%[-,]*}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${CONTACTD_BUILD_DIR:-$repo/build}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api=$(port)
site=$(port)
mkdir -p "$work/captcha"
cat >"$work/server.conf" <<CONF
bind_port = $api
smtp_host = "127.0.0.1"
smtp_port = 1
smtp_username = "form@example.com"
smtp_password = "x"
smtp_receiver = "office@example.com"
captcha_directory = "$work/captcha"
captcha_proof_of_work = $difficulty
captcha_picture = false
CONF
"$build/contactd" -c "$work/server.conf" 2>"$work/contactd.log" &
pids+=($!)
"$repo/scripts/demo" nginx-conf "$work/nginx" "$site" "$api" "$repo/examples/site" "$work/captcha"
# One address makes every visit here: the site's rate limit for captchas would refuse most.
sed -i 's/zone=contactd_captcha:10m rate=10r\/m/zone=contactd_captcha:10m rate=6000r\/m/' \
    "$work/nginx/site.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr -g 'daemon off;' 2>"$work/nginx.log" &
pids+=($!)
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$site/" && break
    sleep 0.1
done
g++ -O2 -std=c++20 -Wall -Wextra -o "$work/pow_bot" "$repo/bench/pow_bot.cpp" -largon2 -lcrypto
taskset -c "$cores" node "$repo/bench/pow_visit.mjs" \
    "$(command -v chromium || echo /usr/bin/chromium)" "http://127.0.0.1:$site/" "$visits" 1500 \
    "$work/pow_bot" "$bot_core" 1 4 >"$work/visits.json"
/usr/bin/python3 - "$work/visits.json" "$difficulty" <<'PY'
import json, statistics, sys
visits = json.load(open(sys.argv[1]))
runs = [r for rs in visits.values() for r in rs]
bot = [r["bot"]["cpuMs"] for r in runs]
evals = [r["bot"]["evaluations"] for r in runs]
print(f"D = {sys.argv[2]}; challenge {json.dumps(runs[0]['pow'])}; the bot solved all "
      f"{len(bot)} visits' challenges")
print(f"bot: {statistics.mean(bot):.1f} core-ms per message on average (median "
      f"{statistics.median(bot):.1f}; {statistics.mean(evals):.1f} evaluations on average)")
print("| workers | visits | median wait | 95th percentile | mean | bot core-s per visitor s "
      "(bot mean / visitor median) |")
print("|---|---|---|---|---|---|")
for workers, rs in visits.items():
    ms = sorted(r["ms"] for r in rs)
    p95 = ms[min(len(ms) - 1, -(-95 * len(ms) // 100) - 1)]
    med = statistics.median(ms)
    print(f"| {workers} | {len(ms)} | {med:.0f} ms | {p95:.0f} ms | {statistics.mean(ms):.0f} ms "
          f"| {statistics.mean(bot) / med:.2f} |")
PY
