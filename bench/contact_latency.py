#!/usr/bin/python3
"""Latency of accepted contacts: issue a captcha, answer it (through the test
seam), send the contact and wait for its 200, against a local aiosmtpd peer.
Prints the median and the 90th percentile of N contacts sent one after another.

Usage: bench/contact_latency.py [--build DIR] [--count 200]
"""

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness import ServiceRunner, SmtpRecorder  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--count", type=int, default=200)
    args = ap.parse_args()
    smtp = SmtpRecorder()
    runner = ServiceRunner(Path(tempfile.mkdtemp(prefix="contactd-latency.")))
    try:
        svc = runner.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port)
        took = []
        for _ in range(args.count):
            cid = svc.new_captcha()
            body = json.dumps({"name": "Ada", "email": "ada@example.org", "phone": "",
                               "company": "", "message": "Hello", "captchaId": cid,
                               "captchaDigits": svc.answer(cid)}).encode()
            started = time.perf_counter()
            status, _, _ = svc.request("POST", "/api/contact/send", body=body)
            took.append(time.perf_counter() - started)
            assert status == 200, status
        took.sort()
        print(f"{args.count} accepted contacts: median {statistics.median(took) * 1000:.2f} ms, "
              f"p90 {took[int(len(took) * 0.9)] * 1000:.2f} ms, "
              f"messages received {len(smtp.wait_for(args.count))}")
    finally:
        runner.stop_all()
        smtp.stop()


if __name__ == "__main__":
    main()
