#!/usr/bin/python3
"""The content check's added latency: two test-seam services on one local aiosmtpd peer, one
with rspamd_url (Debian's rspamd, started with the tests' configuration) and one without,
each sent N plain contacts in turn (with, without, with, ...). Prints the median and the
99th percentile of the send request for both, their differences, and the mean check time
from contactd_rspamd_seconds.

Usage: bench/rspamd_latency.py [--count 300]
"""

import argparse
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness import RspamdServer, ServiceRunner, SmtpRecorder, free_port, scrape  # noqa: E402


def send_once(svc):
    cid = svc.new_captcha()
    body = json.dumps({"name": "Ada", "email": "ada@example.org", "phone": "", "company": "",
                       "message": "Hello, please call me back about the offer.",
                       "captchaId": cid, "captchaDigits": svc.answer(cid)}).encode()
    started = time.perf_counter()
    status, _, _ = svc.request("POST", "/api/contact/send", body=body)
    took = time.perf_counter() - started
    assert status == 200, status
    return took


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=300)
    args = ap.parse_args()
    rspamd = RspamdServer()
    smtp = SmtpRecorder()
    work = Path(tempfile.mkdtemp(prefix="contactd-rspamd-latency."))
    runner = ServiceRunner(work)
    try:
        metrics = free_port()
        checked = runner.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                               rspamd_url=rspamd.url, metrics_address=f"127.0.0.1:{metrics}")
        plain = runner.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port)
        for svc in (checked, plain):  # warm up: the first scan compiles rspamd's rules
            send_once(svc)
        with_check, without = [], []
        for _ in range(args.count):
            with_check.append(send_once(checked))
            without.append(send_once(plain))
        figures = scrape(metrics)
        clean = int(figures['contactd_rspamd_total{result="clean"}'])
        mean_check = figures["contactd_rspamd_seconds_sum"] / figures["contactd_rspamd_seconds_count"]
        ms = 1000
        for name, took in (("with the check", with_check), ("without", without)):
            print(f"{name}: median {statistics.median(took) * ms:.2f} ms, "
                  f"p99 {quantile(took, 0.99) * ms:.2f} ms")
        print(f"added: median {(statistics.median(with_check) - statistics.median(without)) * ms:.2f} ms, "
              f"p99 {(quantile(with_check, 0.99) - quantile(without, 0.99)) * ms:.2f} ms; "
              f"mean check in contactd {mean_check * ms:.2f} ms over "
              f"{int(figures['contactd_rspamd_seconds_count'])} checks; "
              f"clean {clean}")
    finally:
        runner.stop_all()
        smtp.stop()
        rspamd.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
