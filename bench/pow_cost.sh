#!/usr/bin/env bash
# The proof of work's candidate functions, measured in one run: one evaluation's cost to
# the visitor's browser (headless Chromium, a Web Worker: bench/pow_browser.mjs) and to a
# native solver on one core (OpenSSL SHA-256, libargon2: bench/pow_native.cpp), and the
# ratio of the two, i.e. the attacker's core-seconds per second a visitor waits.
# Needs Debian's chromium, libbenchmark-dev, libssl-dev and libargon2-dev, and fetches
# the two npm folders from their lock files (tests/browser, bench/candidates).
# Usage: bench/pow_cost.sh [RUNS]   (medians of RUNS runs, default 5)
set -euo pipefail
runs=${1:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in tests/browser bench/candidates; do
    [ -d "$repo/$dir/node_modules" ] || (cd "$repo/$dir" &&
        PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
done
g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$work/pow_native" "$repo/bench/pow_native.cpp" \
    -lbenchmark -lcrypto -largon2 -lpthread
# One core for the native solver, as the ratio counts core-seconds.
taskset -c "$(($(nproc) - 1))" "$work/pow_native" --benchmark_repetitions="$runs" \
    --benchmark_min_time=0.3 --benchmark_format=json >"$work/native.json" 2>/dev/null
node "$repo/bench/pow_browser.mjs" "$(command -v chromium || echo /usr/bin/chromium)" "$runs" \
    >"$work/browser.json"
/usr/bin/python3 - "$work/native.json" "$work/browser.json" <<'PY'
import json, statistics, sys
native = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        native[b["run_name"]] = b["cpu_time"] * unit  # microseconds
browser = json.load(open(sys.argv[2]))
rows = [  # candidate, browser's way, native's way
    ("SHA-256, Web Crypto (one call at a time)", "webcrypto", "Sha256LowLevel"),
    ("SHA-256, Web Crypto (256 calls in flight)", "webcryptoBatched", "Sha256LowLevel"),
    ("SHA-256, hash-wasm (one instance)", "wasmSha256", "Sha256LowLevel"),
    ("Argon2id 8 KiB (the fixed cost per call)", "argon2id8k", "Argon2id/8"),
    ("Argon2id 1 MiB", "argon2id1m", "Argon2id/1024"),
    ("Argon2id 2 MiB", "argon2id2m", "Argon2id/2048"),
    ("Argon2id 4 MiB", "argon2id4m", "Argon2id/4096"),
    ("Argon2id 8 MiB", "argon2id8m", "Argon2id/8192"),
]
print(f"SHA-256 native through EVP (reused context): {native['Sha256']:.3f} us")
print("| function | browser µs/eval | native µs/eval (1 core) | native ÷ browser |")
print("|---|---|---|---|")
for label, b, n in rows:
    page, bot = browser[b]["medianUs"], native[n]
    print(f"| {label} | {page:.2f} | {bot:.3f} | {bot / page:.3f} |")
PY
