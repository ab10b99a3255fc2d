"""No stall of a peer holds up the service: with 300 mails in flight against a
slow SMTP server, a Redis that accepts connections but never answers, and a
standard error nobody reads, all at once, a 404 or a 405 still answers at once.
The bound is generous for a loaded machine; bench/stall_goal.py measures."""

import json
import os

import stall_scenario
from harness import free_port


def test_answers_stay_quick_while_mail_redis_and_the_log_stall(tmp_path):
    figures = stall_scenario.run(tmp_path, mails=300, probes=600, log=lambda line: None)
    assert figures["failed"] == 0, figures
    # The mails were still in flight at the last probe.
    assert figures["smtp_open"] >= 250 and figures["delivered"] == 0, figures
    assert figures["p99_ms"] < 500, figures
    # Once read again, the log has the lines written meanwhile.
    assert "ERROR: captcha store unavailable: redis 127.0.0.1:" in figures["log"], figures["log"]


def test_unread_standard_error_never_holds_up_a_request(tmp_path):
    # Every contact fails at the mail-out and logs a line; before, the first
    # such line on each thread of the pool blocked that thread for good.
    svc = stall_scenario.StalledService(tmp_path, smtp_host="127.0.0.1", smtp_port=free_port())
    try:
        count = 2 * (os.cpu_count() or 1) + 2
        for _ in range(count):
            status, body = svc.request("POST", "/api/captcha/new", timeout=5)
            cid = json.loads(body)["id"]
            _, digits = svc.request("GET", f"/test/captcha/answer?id={cid}", timeout=5)
            form = dict(stall_scenario.FORM, captchaId=cid, captchaDigits=digits.decode())
            assert svc.request("POST", "/api/contact/send", body=json.dumps(form).encode(),
                               timeout=5)[0] == 400
        # Read again, the log has every line, whole and in order.
        log = svc.read_log(until="cannot send email", lines=count)
        lines = log.splitlines()
        assert len(lines) == count and all(
            l.startswith("cannot send email: smtp: cannot connect to 127.0.0.1:") for l in lines), log
    finally:
        svc.stop()
