"""Faults around the service: mail servers that break off or go silent, a
captcha directory that fills up or vanishes, no file descriptors left, and
garbage or oversized requests. The service answers or closes, and goes on."""

import json
import os
import resource
import shutil
import socket
import subprocess
import time

import pytest

from harness import CONTACTD, ScriptedSmtp, free_port, small_tmpfs
from test_contact_endpoint import form_for, send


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
        status, _, body = svc.request("POST", "/api/contact/send",
                                      body=json.dumps(fields).encode(), timeout=90)
        assert (status, body) == (400, b'{"success":false}')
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


def test_descriptor_limit_logs_accept_retries_and_recovers(service):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("the test itself needs more descriptors than this machine allows")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    keys = service.config()
    from harness import Service, wait_listening, write_config

    conf = write_config(service.tmp / "fd.conf", **keys)
    err_path = service.tmp / "fd-stderr.txt"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(
            ["prlimit", "--nofile=256:256", str(CONTACTD), "-c", str(conf)],
            stderr=err, stdin=subprocess.DEVNULL)
    svc = Service(proc, keys["bind_host"], keys["bind_port"], err_path, service.tmp / "captcha")
    service.services.append(svc)
    wait_listening(svc)
    socks = []
    try:
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((svc.host, svc.port))
            socks.append(s)
        time.sleep(1.5)
    finally:
        for s in socks:
            s.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if svc.request("GET", "/api/captcha/new", timeout=2)[0] == 405:
                break
        except OSError:
            time.sleep(0.1)
    assert svc.request("GET", "/api/captcha/new")[0] == 405
    lines = svc.stderr().splitlines()
    assert any("http: Accept error: " in line and "; retrying in " in line for line in lines)
    assert proc.poll() is None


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
