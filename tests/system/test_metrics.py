"""The metrics listener (metrics_address): only there when configured, /metrics in the
Prometheus text format as promtool checks it, the counters that requests move, /healthz
following the captcha store and saying "stopping" through the stop's drain, and a real
Prometheus server scraping the service."""

import http.client
import json
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from harness import (RedisServer, ScriptedSmtp, form_for, free_port, http_get, listening_ports,
                     run_once, scrape, send_answer, wait_until, write_config)
from harness import send as send_form



def start(service, **keys):
    """contactd (the test-seam build) with a metrics listener; returns it and the port."""
    port = free_port()
    svc = service.start(seam=True, metrics_address=f"127.0.0.1:{port}", **keys)
    return svc, port


def test_listener_only_when_configured(service):
    plain = service.start()
    assert listening_ports(plain.proc.pid) == [plain.port]
    svc, port = start(service)
    assert listening_ports(svc.proc.pid) == sorted([svc.port, port])


@pytest.mark.parametrize("value", ["", "localhost:9464", "::1:9464", "127.0.0.1", "127.0.0.1:0"])
def test_bad_address_is_refused_at_load(tmp_path, value):
    conf = write_config(tmp_path / "s.conf", smtp_host="h", smtp_port=25, smtp_username="u",
                        smtp_password="p", smtp_receiver="r", captcha_directory=str(tmp_path),
                        metrics_address=value)
    status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err == (f"ERROR: bad value for 'metrics_address' in config file \"{conf}\": should be "
                   'an IP address and a port, such as "127.0.0.1:9464" or "[::1]:9464"\n')


def test_taken_port_ends_the_process(service, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        keys = service.config(metrics_address=f"127.0.0.1:{port}")
        conf = write_config(tmp_path / "taken.conf", **keys)
        status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err == f"cannot listen at 127.0.0.1:{port}: Address already in use\n"


def test_paths_and_methods(service):
    _, port = start(service)
    status, resp, text = http_get(port, "/metrics")
    assert status == 200
    assert resp.getheader("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    assert "# TYPE contactd_captchas_issued_total counter" in text
    status, resp, text = http_get(port, "/metrics", "HEAD")
    assert (status, text) == (200, "")
    assert int(resp.getheader("Content-Length")) > 1000
    assert http_get(port, "/healthz")[::2] == (200, "ok\n")
    for method in ("POST", "PUT", "DELETE"):
        for path in ("/metrics", "/healthz"):
            status, resp, _ = http_get(port, path, method)
            assert (status, resp.getheader("Allow")) == (405, "GET, HEAD"), (method, path)
    for path in ("/", "/metrics/", "/healthz/x", "/api/captcha/new"):
        assert http_get(port, path)[0] == 404, path


def test_promtool_accepts_the_exposition(service, smtp):
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing: run scripts/install-deps (Debian's prometheus)"
    svc, port = start(service, smtp_host=smtp.host, smtp_port=smtp.port)
    cid = svc.new_captcha()
    assert send_answer(svc, cid, svc.answer(cid))[0] == 200
    svc.request("GET", "/nothing")
    _, _, text = http_get(port, "/metrics")
    check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    assert check.stdout == b"" and check.stderr == b""


def moved(before, after):
    """The series that changed, but for the process's figures, the sums and buckets of the
    histograms, and the open connections (which have a test of their own)."""
    return {k: v - before.get(k, 0) for k, v in after.items()
            if v != before.get(k, 0) and not k.startswith("process_")
            and "_bucket{" not in k and "_sum" not in k and k != "contactd_connections_open"}


def test_requests_move_their_counters(service, smtp):
    svc, port = start(service, smtp_host=smtp.host, smtp_port=smtp.port)
    before = scrape(port)
    ids = [svc.new_captcha() for _ in range(4)]
    assert send_answer(svc, ids[0], svc.answer(ids[0]))[0] == 200
    wrong = "".join("1" if d == "0" else "0" for d in svc.answer(ids[1]))
    assert send_answer(svc, ids[1], wrong)[0] == 418
    assert send_answer(svc, ids[2], "12a")[0] == 418
    assert svc.request("GET", "/api/captcha/new")[0] == 405
    assert svc.request("GET", "/no/such/path")[0] == 404
    after = scrape(port)
    new = 'endpoint="/api/captcha/new"'
    contact = 'endpoint="/api/contact/send"'
    assert moved(before, after) == {
        "contactd_captchas_issued_total": 4,
        'contactd_captcha_answers_total{result="passed"}': 1,
        'contactd_captcha_answers_total{result="wrong"}': 1,
        'contactd_captcha_answers_total{result="unjudged"}': 1,
        'contactd_mails_total{result="sent"}': 1,
        "contactd_smtp_exchange_seconds_count": 1,
        f'contactd_http_requests_total{{code="200",{new}}}': 4,
        f'contactd_http_requests_total{{code="405",{new}}}': 1,
        f'contactd_http_requests_total{{code="200",{contact}}}': 1,
        f'contactd_http_requests_total{{code="418",{contact}}}': 2,
        # The seam's own route and the unknown path share one label value.
        'contactd_http_requests_total{code="200",endpoint="other"}': 2,
        'contactd_http_requests_total{code="404",endpoint="other"}': 1,
        f"contactd_request_seconds_count{{{new}}}": 5,
        f"contactd_request_seconds_count{{{contact}}}": 3,
        'contactd_request_seconds_count{endpoint="other"}': 3,
        # The answered captcha's picture counts until its lifetime has passed.
        "contactd_pictures_live": 4,
    }
    assert len(smtp.wait_for(1)) == 1


def wait_open_connections(port, count, timeout=10):
    """Waits until the service counts `count` open connections: a connection the client
    closed counts until the service has seen the close."""
    deadline = time.monotonic() + timeout
    while scrape(port)["contactd_connections_open"] != count:
        assert time.monotonic() < deadline, f"never {count} open connections"
        time.sleep(0.05)


def test_connections_open_counts_the_service_listener(service):
    svc, port = start(service)
    wait_open_connections(port, 0)  # the harness's check that the service listens
    held = [http.client.HTTPConnection(svc.host, svc.port, timeout=10) for _ in range(3)]
    for conn in held:
        conn.request("GET", "/nothing")
        conn.getresponse().read()
    assert scrape(port)["contactd_connections_open"] == 3  # kept alive; scrapes not counted
    for conn in held:
        conn.close()
    wait_open_connections(port, 0)


def test_refusals_and_failed_mail(service, tmp_path):
    missing_svc, missing = start(service, captcha_directory=str(tmp_path / "missing"))
    capped_svc, capped = start(service, captcha_max_live=1)
    mailless_svc, mailless = start(service)  # its mail server, port 1, refuses connections
    assert missing_svc.request("POST", "/api/captcha/new")[0] == 500
    assert scrape(missing)['contactd_captchas_refused_total{reason="file"}'] == 1
    capped_svc.new_captcha()
    assert capped_svc.request("POST", "/api/captcha/new")[0] == 503
    assert scrape(capped)['contactd_captchas_refused_total{reason="cap"}'] == 1
    cid = mailless_svc.new_captcha()
    assert send_answer(mailless_svc, cid, mailless_svc.answer(cid))[0] == 400
    figures = scrape(mailless)
    assert figures['contactd_mails_total{result="failed"}'] == 1
    assert figures['contactd_mails_total{result="sent"}'] == 0
    assert figures["contactd_smtp_exchange_seconds_count"] == 1


def health(port):
    status, _, text = http_get(port, "/healthz")
    return status, text


def wait_health(port, want, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        got = health(port)
        if got[0] == want or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def test_healthz_follows_the_store(service, tmp_path):
    redis = RedisServer(tmp_path)
    redis.stop()  # not there at first
    svc, port = start(service, captcha_store=redis.url())
    try:
        # No request has touched the store yet: the probe finds it down.
        status, text = health(port)
        assert status == 503
        assert text.startswith(f"captcha store unavailable: redis 127.0.0.1:{redis.port}: "), text
        assert text.endswith("\n") and text.count("\n") == 1
        # Back: the next probe, at most a second later, finds it.
        redis.start()
        assert wait_health(port, 200) == (200, "ok\n")
        # Gone while captchas are issued: the failed operation fails the check at once,
        # without waiting for a probe.
        redis.stop()
        assert svc.request("POST", "/api/captcha/new")[0] == 500
        assert health(port)[0] == 503
        figures = scrape(port)
        assert figures["contactd_store_errors_total"] == 1
        assert figures['contactd_captchas_refused_total{reason="store"}'] == 1
        # An answer the store cannot judge is unjudged, not wrong.
        assert send_answer(svc, "A" * 20, "123456")[0] == 500
        figures = scrape(port)
        assert figures['contactd_captcha_answers_total{result="unjudged"}'] == 1
        assert figures['contactd_captcha_answers_total{result="wrong"}'] == 0
        redis.start()
        assert wait_health(port, 200) == (200, "ok\n")
    finally:
        redis.stop()


class Prometheus:
    """Debian's Prometheus on a free loopback port, with its own data directory, scraping
    `target` every second."""

    def __init__(self, tmp_path, target):
        binary = shutil.which("prometheus")
        assert binary, "prometheus is missing: run scripts/install-deps (Debian's prometheus)"
        self.dir = tmp_path / "prometheus"
        self.dir.mkdir()
        config = self.dir / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: contactd\n"
            f"    static_configs:\n      - targets: ['{target}']\n")
        self.port = free_port()
        self.log = open(self.dir / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [binary, f"--config.file={config}", f"--storage.tsdb.path={self.dir / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def query(self, expr):
        """The value of an instant query's single result; None when it has none (yet)."""
        path = "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            status, _, text = http_get(self.port, path)
        except OSError:
            return None  # not listening yet
        if status != 200:
            return None
        result = json.loads(text)["data"]["result"]
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def wait_for(self, expr, value, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, (self.dir / "prometheus.log").read_text()
            if self.query(expr) == value:
                return
            time.sleep(0.25)
        raise AssertionError(f"{expr} did not reach {value}: {self.query(expr)}; log: "
                             + (self.dir / "prometheus.log").read_text())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()


def test_prometheus_scrapes_the_counters_that_requests_moved(service, tmp_path):
    svc, port = start(service)
    prometheus = Prometheus(tmp_path, f"127.0.0.1:{port}")
    try:
        prometheus.wait_for('up{job="contactd"}', 1)
        prometheus.wait_for("contactd_captchas_issued_total", 0)
        ids = [svc.new_captcha() for _ in range(3)]
        assert send_answer(svc, ids[0], "0")[0] == 418
        prometheus.wait_for("contactd_captchas_issued_total", 3)
        prometheus.wait_for('contactd_captcha_answers_total{result="wrong"}', 1)
        prometheus.wait_for(
            'contactd_http_requests_total{endpoint="/api/captcha/new",code="200"}', 3)
        prometheus.wait_for("contactd_pictures_live", 3)
        assert prometheus.query("process_resident_memory_bytes") > 0
    finally:
        prometheus.stop()


def test_healthz_says_stopping_until_the_drain_ends(service):
    # A mail server that keeps its final reply back holds a request open through the stop.
    peer = ScriptedSmtp("hold")
    try:
        svc, port = start(service, smtp_host="127.0.0.1", smtp_port=peer.port,
                          shutdown_timeout="60s")
        fields = form_for(svc, svc.new_captcha())
        held = []
        visitor = threading.Thread(target=lambda: held.append(send_form(svc, **fields)))
        visitor.start()
        assert peer.wait_in_data(1)
        assert health(port) == (200, "ok\n")
        svc.proc.send_signal(signal.SIGTERM)

        def answered_otherwise():
            try:
                return health(port)[0] != 200
            except OSError:
                return True  # the listener went away: the fault
        assert wait_until(answered_otherwise)
        # As often as it is asked, while the drain waits for the held request.
        for _ in range(3):
            assert health(port) == (503, "stopping\n")
        assert scrape(port)['contactd_mails_total{result="sent"}'] == 0
        with pytest.raises(OSError):
            svc.request("POST", "/api/captcha/new", timeout=5)
        peer.close()
        visitor.join(timeout=60)
        assert held and held[0][0] == 400
        assert svc.proc.wait(timeout=30) == 0
        last = svc.stderr().splitlines()[-1]
        assert re.fullmatch(r"stopped on SIGTERM after [0-9.]+m?s: every request answered", last)
        with pytest.raises(OSError):
            health(port)
    finally:
        peer.close()
