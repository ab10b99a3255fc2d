"""The rate limits of examples/nginx.conf: nginx, set up as the demo runs it,
answers a flood from one address with 429 while contactd behind it only sees
the allowed requests and keeps answering."""

import http.client
import json
import re

import pytest

from harness import REPO, Front

EXAMPLE = (REPO / "examples" / "nginx.conf").read_text()
FLOOD = 40  # requests per flood; well past every burst


def burst_of(zone):
    match = re.search(rf"limit_req zone={zone} burst=(\d+) nodelay;", EXAMPLE)
    assert match, f"examples/nginx.conf has no limit_req for zone {zone}"
    return int(match.group(1))


def post(host, port, path, body=b"", source="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30, source_address=(source, 0))
    try:
        conn.request("POST", path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


@pytest.fixture
def stack(service, tmp_path):
    svc = service.start()
    front = Front(tmp_path, svc.port, svc.captcha_dir)
    yield svc, front
    front.stop()


@pytest.mark.parametrize("path,zone,passed_status,body", [
    ("/api/captcha/new", "contactd_captcha", 200, b""),
    # An empty object is refused by contactd itself, before any captcha or mail.
    ("/api/contact/send", "contactd_send", 400, b"{}"),
])
def test_flood_from_one_address_gets_429_from_nginx(stack, path, zone, passed_status, body):
    svc, front = stack
    answers = [post(front.host, front.port, path, body) for _ in range(FLOOD)]
    statuses = [status for status, _, _ in answers]
    passed = statuses.count(passed_status)
    # The first request and the burst pass; a slow run may earn one more.
    burst = burst_of(zone)
    assert burst + 1 <= passed <= burst + 2, statuses
    assert statuses[:burst + 1] == [passed_status] * (burst + 1)
    assert statuses.count(429) == FLOOD - passed
    for status, content_type, reply in answers:
        if status == 429:
            assert (content_type, reply) == ("application/json", b'{"success":false}')
    assert "limiting requests" in front.stderr()

    if passed_status == 200:
        # contactd issued exactly the captchas that nginx let through.
        assert len(list(svc.captcha_dir.glob("*.png"))) == passed
    # contactd itself is unaffected and answers directly...
    assert post(svc.host, svc.port, path, body)[0] == passed_status
    # ...and through nginx, a visitor from another address is not limited.
    assert post(front.host, front.port, path, body, source="127.0.0.2")[0] == passed_status
    assert svc.stderr() == ""


def test_limited_captcha_requests_leave_the_contact_path_open(stack):
    svc, front = stack
    for _ in range(burst_of("contactd_captcha") + 3):
        post(front.host, front.port, "/api/captcha/new")
    assert post(front.host, front.port, "/api/captcha/new")[0] == 429
    # Separate zones: a visitor who asked for many pictures can still send.
    status, _, reply = post(front.host, front.port, "/api/contact/send", b"{}")
    assert (status, json.loads(reply)) == (400, {"success": False})
