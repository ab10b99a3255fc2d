#!/usr/bin/python3
"""The stall goal: while mails are in flight against an SMTP server that
answers slowly, Redis accepts connections but never answers, and standard
error is not read, how fast do a 404 and a 405 answer? Prints the median, the
99th percentile and the slowest of the probes, for each run; a probe without an
answer within --probe-timeout counts with that time.

Usage: bench/stall_goal.py [--build DIR] [--mails 300] [--probes 1000] [--runs 3]
"""

import argparse
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

import stall_scenario  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--mails", type=int, default=300)
    ap.add_argument("--probes", type=int, default=1000)
    ap.add_argument("--gap-ms", type=float, default=5)
    ap.add_argument("--smtp-delay", type=float, default=5.0)
    ap.add_argument("--probe-timeout", type=float, default=5.0)
    ap.add_argument("--window", type=float, default=20.0, help="seconds of probing at most")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary = Path(args.build).resolve() / "tests" / "contactd-testseam"
    p99s = []
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="contactd-stall.") as tmp:
            figures = stall_scenario.run(
                tmp, mails=args.mails, smtp_delay=args.smtp_delay, probes=args.probes,
                gap=args.gap_ms / 1000, probe_timeout=args.probe_timeout, window=args.window, binary=binary,
                log=lambda line: print(f"  run {run + 1}: {line}", flush=True))
        p99s.append(figures["p99_ms"])
    print(f"median p99 over {args.runs} runs: {statistics.median(p99s):.1f} ms")


if __name__ == "__main__":
    main()
