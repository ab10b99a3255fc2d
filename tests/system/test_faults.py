"""Faults around the service: mail servers that break off or go silent, a
captcha directory that fills up or vanishes, few file descriptors, and
garbage or oversized requests. The service answers or closes, and goes on."""

import http.client
import json
import os
import re
import resource
import select
import shutil
import socket
import time

import pytest

from harness import FORM, ScriptedSmtp, form_for, send, small_tmpfs


@pytest.mark.parametrize("stop_at", ["data", "final"])
def test_mail_server_breaking_off_gives_400_never_200(service, stop_at):
    peer = ScriptedSmtp(stop_at)
    try:
        svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port)
        assert send(svc, **form_for(svc, svc.new_captcha())) == (400, b'{"success":false}')
        err = svc.stderr()
        assert err.startswith("cannot send email: ") and err.count("\n") == 1
    finally:
        peer.close()


def test_silent_mail_server_is_given_up_in_bounded_time(service):
    peer = ScriptedSmtp("silent")
    try:
        svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port)
        fields = form_for(svc, svc.new_captcha())
        started = time.monotonic()
        assert send(svc, timeout=90, **fields) == (400, b'{"success":false}')
        # One reply deadline (30 s), with room for a slow machine.
        assert time.monotonic() - started < 45
        # Other visitors were served meanwhile on the same pool.
        assert svc.request("GET", "/api/captcha/new")[0] == 405
    finally:
        peer.close()


def test_directory_removed_while_running_then_restored(service):
    svc = service.start()
    svc.new_captcha()
    shutil.rmtree(svc.captcha_dir)
    status, _, body = svc.request("POST", "/api/captcha/new")
    assert (status, body) == (500, b'{"success":false}')
    assert "ERROR: cannot write file " in svc.stderr()
    svc.captcha_dir.mkdir()
    svc.new_captcha()


def test_full_directory_gives_500_until_space_is_freed(service, tmp_path):
    with small_tmpfs(tmp_path / "small") as small:
        svc = service.start(captcha_directory=str(small), captcha_expiration="1h")
        ids, status = [], 200
        for _ in range(200):
            status, _, body = svc.request("POST", "/api/captcha/new")
            if status != 200:
                break
            ids.append(json.loads(body)["id"])
        assert status == 500 and ids
        assert "ERROR: cannot write captcha into file " in svc.stderr() or \
            "ERROR: cannot write file " in svc.stderr()
        for name in os.listdir(small):
            os.unlink(small / name)
        svc.new_captcha()


def test_idle_connections_leave_descriptors_for_the_mail_out(service, smtp):
    """Under a low open-file limit, a flood of idle connections waits at the connection cap
    instead of taking every descriptor: a visitor already connected still gets the mail
    out."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("the test itself needs more descriptors than this machine allows")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    svc = service.start(seam=True, wrapper=["prlimit", "--nofile=256:256"],
                        smtp_host=smtp.host, smtp_port=smtp.port)

    visitor = http.client.HTTPConnection(svc.host, svc.port, timeout=30)
    socks = []
    try:
        visitor.request("POST", "/api/captcha/new")
        cid = json.loads(visitor.getresponse().read())["id"]
        visitor.request("GET", f"/test/captcha/answer?id={cid}")
        digits = visitor.getresponse().read().decode()
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((svc.host, svc.port))
            socks.append(s)
        time.sleep(1.5)  # the service accepts what it will
        fields = dict(FORM, captchaId=cid, captchaDigits=digits)
        visitor.request("POST", "/api/contact/send", body=json.dumps(fields).encode())
        resp = visitor.getresponse()
        assert (resp.status, resp.read()) == (200, b'{"success":true}'), svc.stderr()
    finally:
        visitor.close()
        for s in socks:
            s.close()
    assert len(smtp.wait_for(1)) == 1
    # The cap kept accepting from running out of descriptors, too.
    assert svc.stderr() == ""
    assert svc.proc.poll() is None


def raw_exchange(svc, payload, read_timeout=5):
    """Sends `payload` and returns everything the server answers until it closes."""
    with socket.create_connection((svc.host, svc.port), timeout=read_timeout) as s:
        try:
            s.sendall(payload)
        except OSError:
            pass
        chunks = []
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        except (socket.timeout, ConnectionResetError):
            pass
        return b"".join(chunks)


@pytest.mark.parametrize(
    "payload, status_line",
    [
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1100 * 1024) + b"\r\n\r\n", b" 431 "),
        (b"POST /api/contact/send HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"
         + b"{" * 70000, b" 413 "),
        (b"BLAH\r\n\r\n", b" 400 "),
        (b"GET /\x00 HTTP/1.1\r\n\r\n", b" 400 "),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64), b" 400 "),
        (b"POST /api/contact/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"zz\r\n", b" 400 "),
    ],
    ids=["header-over-1MiB", "body-over-limit", "bad-request-line", "nul-in-target",
         "tls-hello", "bad-chunk"],
)
def test_garbage_is_answered_or_closed_without_harm(service, payload, status_line):
    svc = service.start()
    answer = raw_exchange(svc, payload)
    assert answer == b"" or status_line in answer.split(b"\r\n", 1)[0]
    # The service is unharmed.
    assert svc.request("GET", "/api/contact/send")[0] == 405
    assert svc.proc.poll() is None


# Served as a request of its own only when the request before it was misread.
SMUGGLED = b"GET /api/contact/send HTTP/1.1\r\nHost: x\r\n\r\n"
LAST = b"GET /api/contact/send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize(
    "payload, statuses",
    [
        (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
         + SMUGGLED, [400]),
        (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
         + SMUGGLED, [400]),
        (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, identity\r\n\r\n"
         + SMUGGLED, [400]),
        (b"POST /x HTTP/1.0\r\nConnection: keep-alive\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + SMUGGLED, [404]),
        (b"GET /api/contact/send HTTP/1.1\r\n\r\n" + SMUGGLED, [400]),
        (b"GET /api/contact/send HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + SMUGGLED, [400]),
        (b"POST /api/contact/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"2\n{}\n0\n\n", [400]),
        (b"GET //x?" + b"q" * 65536 + b" HTTP/1.1\r\nHost: x\r\n\r\n" + LAST, [414, 405]),
        (b"GET //" + b"p" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n" + LAST, [414, 405]),
        (b"GET //x?q HTTP/1.1\r\nHost: x\r\n\r\n" + LAST, [301, 405]),
        (b"\r\n" + LAST, [405]),
    ],
    ids=["te-gzip", "te-chunked-gzip", "te-gzip-identity", "http10-te-keep-alive",
         "no-host", "two-hosts", "chunked-bare-lf", "long-query-redirect", "long-path-redirect",
         "short-redirect", "empty-line-first"],
)
def test_framing_is_answered_at_once_and_never_smuggled(service, payload, statuses):
    svc = service.start()
    # The answers come at once: well before any of the service's time limits.
    answer = raw_exchange(svc, payload, read_timeout=5)
    got = [int(m) for m in re.findall(rb"^HTTP/1\.[01] (\d{3}) ", answer, re.M)]
    assert got == statuses, answer[:300]
    assert svc.stderr() == ""


def test_stalled_large_headers_are_bounded_by_the_memory_budget(service):
    """Hundreds of connections each stalled inside a header just under the limit: past the
    service's memory budget they get 503 and are closed, and small requests are still
    served."""
    svc = service.start()
    line = b"X-Pad: " + b"p" * 1000 + b"\r\n"
    stalled = b"GET /api/contact/send HTTP/1.1\r\nHost: x\r\n" + line * 1000  # no blank line
    socks, refused = [], 0
    try:
        for _ in range(300):
            s = socket.create_connection((svc.host, svc.port), timeout=10)
            socks.append(s)
            try:
                s.sendall(stalled)
            except OSError:
                pass  # refused while sending
        # The service reads what the kernel holds for it at its own pace: watch for answers
        # until none has come for a second after the first.
        waiting, last = set(socks), None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (last is None or time.monotonic() - last < 1):
            readable, _, _ = select.select(list(waiting), [], [], 0.1)
            for s in readable:
                waiting.discard(s)
                last = time.monotonic()
                try:
                    answer = s.recv(4096)
                except ConnectionResetError:
                    continue
                if answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"):
                    refused += 1
        assert 0 < refused < len(socks)
        assert svc.request("GET", "/api/contact/send")[0] == 405
    finally:
        for s in socks:
            s.close()
    assert svc.stderr() == ""
