#!/usr/bin/env bash
# One proof-of-work evaluation in the example page's WebAssembly (headless Chromium, one Web
# Worker holding one instance: bench/pow_wasm.mjs) against a native solver (Debian's
# libargon2 and OpenSSL's SHA-256: bench/pow_native.cpp), both on the same pinned core, in one
# run: Argon2id at 4 MiB, 1 pass, and SHA-256 of the identifier and a nonce (the prefilter).
# Needs Debian's chromium, libbenchmark-dev, libssl-dev and libargon2-dev, the built
# examples/site/*.wasm (target site_wasm) and tests/browser's npm folder from its lock file.
# Usage: bench/pow_wasm_eval.sh [RUNS] [CORE]   (medians of RUNS runs, default 5)
set -euo pipefail
runs=${1:-5}
core=${2:-$(($(nproc) - 1))}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -d "$repo/tests/browser/node_modules" ] || (cd "$repo/tests/browser" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$work/pow_native" "$repo/bench/pow_native.cpp" \
    -lbenchmark -lcrypto -largon2 -lpthread
# Native and browser by turns in one browser session (pow_wasm.mjs runs the native program
# between its runs), all on one core: Chromium's processes inherit it, so its worker runs
# where the native solver runs. Each run's ratio is taken within the run.
taskset -c "$core" node "$repo/bench/pow_wasm.mjs" \
    "$(command -v chromium || echo /usr/bin/chromium)" "$runs" 100 "$work/pow_native" \
    >"$work/browser.json"
/usr/bin/python3 - "$work/browser.json" "$runs" <<'PY'
import json, statistics, sys
result, runs = json.load(open(sys.argv[1])), int(sys.argv[2])
rows = [("Argon2id 4 MiB", "argon2id", "Argon2id/4096", 1, "ms"),
        ("SHA-256 (prefilter, per nonce)", "sha256", "Sha256LowLevel", 1e3, "µs")]
print(f"Chromium {result['chromium']}, medians of {runs} runs")
print("| evaluation | Chromium, pow.wasm | Chromium, pow-simd.wasm | native (1 core) | "
      "pow-simd.wasm ÷ native (median of the runs' ratios; range) |")
print("|---|---|---|---|---|")
med = statistics.median
for label, kind, name, scale, unit in rows:
    plain, simd = result["runs"][f"{kind} pow.wasm"], result["runs"][f"{kind} pow-simd.wasm"]
    native = result["native"][name]
    ratio = [s / n for s, n in zip(simd, native)]
    print(f"| {label} | {med(plain) * scale:.3f} {unit} | {med(simd) * scale:.3f} {unit} "
          f"| {med(native) * scale:.3f} {unit} | {med(ratio):.2f} "
          f"({min(ratio):.2f} to {max(ratio):.2f}) |")
PY
