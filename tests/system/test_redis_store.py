"""Two contactd processes sharing a captcha store on a real redis-server:
answers across instances, the one-attempt rule across them, expiry by Redis,
Redis going away and coming back, a contactd restart, and error replies that try to
forge lines of the log."""

import http.client
import json
import socket
import threading
import time

import pytest

from harness import PREFIX, RedisServer, free_port, send_answer, wait_until
from stall_scenario import SwitchableRedis

PASSWORD = "s3cr:t@pw"  # percent-encoded in the URL


@pytest.fixture
def redis(tmp_path):
    server = RedisServer(tmp_path)
    yield server
    server.stop()


def wrong(digits):
    return "".join(str((int(d) + 1) % 10) for d in digits)


def start_pair(service, smtp, url, **keys):
    return [service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                          captcha_store=url, **keys) for _ in range(2)]


def test_captcha_from_a_answered_through_b(service, smtp, redis):
    a, b = start_pair(service, smtp, redis.url())
    cid = a.new_captcha()
    picture = a.captcha_dir / f"{cid}.png"
    assert picture.exists()
    digits = a.answer(cid)
    # The digits, a colon and the issue time in milliseconds since the epoch.
    stored, issued = redis.command("GET", PREFIX + cid).split(":")
    assert stored == digits
    assert abs(int(issued) - time.time() * 1000) < 60_000
    assert b.answer(cid) == digits  # B's seam reads the shared store
    assert send_answer(b, cid, digits) == (200, b'{"success":true}')
    # B removed the picture A wrote into the shared directory.
    assert not picture.exists()
    assert len(smtp.wait_for(1)) == 1
    assert redis.command("EXISTS", PREFIX + cid) == 0
    assert a.stderr() == b.stderr() == ""


def test_audio_of_a_captcha_from_a_made_by_b(service, smtp, redis):
    a, b = start_pair(service, smtp, redis.url(), captcha_audio=True)
    cid = a.new_captcha()
    body = json.dumps({"captchaId": cid}).encode()
    status, _, _ = b.request("POST", "/api/captcha/audio", body=body)
    assert status == 200
    assert (b.captcha_dir / f"{cid}.wav").read_bytes()[:4] == b"RIFF"
    # Still answerable, through either.
    assert send_answer(a, cid, a.answer(cid)) == (200, b'{"success":true}')
    assert not (a.captcha_dir / f"{cid}.wav").exists()


def test_wrong_answer_through_b_spends_it_for_a(service, smtp, redis):
    a, b = start_pair(service, smtp, redis.url())
    cid = a.new_captcha()
    digits = a.answer(cid)
    assert send_answer(b, cid, wrong(digits))[0] == 418
    assert send_answer(a, cid, digits)[0] == 418
    # A malformed answer through B leaves it answerable through A.
    cid = a.new_captcha()
    assert send_answer(b, cid, "12x")[0] == 418
    assert send_answer(a, cid, a.answer(cid))[0] == 200
    assert len(smtp.wait_for(1)) == 1


def test_simultaneous_answers_through_a_and_b_one_passes(service, smtp, redis):
    a, b = start_pair(service, smtp, redis.url())
    rounds = 8
    for _ in range(rounds):
        cid = a.new_captcha()
        digits = a.answer(cid)
        results = []
        barrier = threading.Barrier(2)

        def go(svc):
            barrier.wait()
            results.append(send_answer(svc, cid, digits)[0])

        threads = [threading.Thread(target=go, args=(svc,)) for svc in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(results) == [200, 418]
    assert len(smtp.wait_for(rounds)) == rounds
    time.sleep(0.2)
    assert len(smtp.messages) == rounds


def test_value_of_an_older_version_is_still_answered(service, smtp, redis):
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=redis.url())
    # What a running older version writes during an upgrade: the digits alone.
    cid = "B" * 20
    assert redis.command("SET", PREFIX + cid, "123456", "PX", "60000") == "OK"
    assert a.answer(cid) == "123456"
    assert send_answer(a, cid, "123456")[0] == 200
    assert redis.command("EXISTS", PREFIX + cid) == 0
    assert len(smtp.wait_for(1)) == 1


def test_lifetime_expires_the_key(service, smtp, redis):
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=redis.url(), captcha_expiration="1s")
    cid = a.new_captcha()
    digits = a.answer(cid)
    ttl = redis.command("PTTL", PREFIX + cid)
    assert 0 < ttl <= 1000
    deadline = time.monotonic() + 10
    while redis.command("EXISTS", PREFIX + cid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert redis.command("EXISTS", PREFIX + cid) == 0
    # Redis dropped it: no collection is needed before the answer is refused.
    assert send_answer(a, cid, digits)[0] == 418
    assert smtp.messages == []


def test_password_and_database_from_the_url(service, smtp, tmp_path):
    server = RedisServer(tmp_path, password=PASSWORD)
    try:
        encoded = PASSWORD.replace(":", "%3A").replace("@", "%40")
        good = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                             captcha_store=server.url(db=5, password=encoded))
        cid = good.new_captcha()
        assert server.command("EXISTS", PREFIX + cid, db=5) == 1
        assert server.command("EXISTS", PREFIX + cid) == 0
        assert send_answer(good, cid, good.answer(cid))[0] == 200

        bad = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                            captcha_store=server.url(db=5, password="wrong%40pw"))
        status, _, body = bad.request("POST", "/api/captcha/new")
        assert (status, body) == (500, b'{"success":false}')
        line = bad.stderr()
        assert line.startswith(f"ERROR: captcha store unavailable: redis 127.0.0.1:{server.port}: "
                               "AUTH refused: WRONGPASS"), line
        assert line.count("\n") == 1
        for text in (good.stderr(), line):
            assert "wrong" not in text and "s3cr" not in text
    finally:
        server.stop()


def test_redis_stopped_then_restarted(service, smtp, redis):
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=redis.url(), captcha_max_live=3)
    cid = a.new_captcha()
    digits = a.answer(cid)
    before = sorted(a.captcha_dir.iterdir())
    redis.stop()

    for _ in range(5):
        status, _, body = a.request("POST", "/api/captcha/new")
        assert (status, body) == (500, b'{"success":false}')
    # Not 418: the answer was not judged.
    assert send_answer(a, cid, digits) == (500, b'{"success":false}')
    assert a.proc.poll() is None
    lines = a.stderr().splitlines()
    assert lines and all(
        l.startswith(f"ERROR: captcha store unavailable: redis 127.0.0.1:{redis.port}: ")
        for l in lines), lines
    assert len(lines) <= 4  # at most one a second per endpoint
    # Failed requests leave no picture behind.
    assert sorted(a.captcha_dir.iterdir()) == before

    redis.start()
    # The failed requests gave their live-picture slots back: two more fit under the cap of 3.
    ids = [a.new_captcha() for _ in range(2)]
    assert send_answer(a, ids[0], a.answer(ids[0]))[0] == 200
    # The captcha issued before the restart went with Redis' memory.
    assert send_answer(a, cid, digits)[0] == 418
    assert len(smtp.wait_for(1)) == 1


def test_redis_restarted_while_idle_first_request_is_served(service, smtp, redis):
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=redis.url())
    a.new_captcha()  # leaves a kept connection, which the restart closes
    redis.stop()
    redis.start()
    cid = a.new_captcha()
    assert send_answer(a, cid, a.answer(cid))[0] == 200
    assert a.stderr() == ""


class SilentServer:
    """Accepts connections and never answers: a Redis that hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def test_hanging_redis_gets_500_not_a_hang(service, smtp):
    silent = SilentServer()
    try:
        a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                          captcha_store=f"redis://127.0.0.1:{silent.port}/0")
        status, _, _ = a.request("POST", "/api/captcha/new", timeout=10)
        assert status == 500
        assert send_answer(a, "A" * 20, "123456")[0] == 500
        assert a.stderr().startswith(f"ERROR: captcha store unavailable: redis 127.0.0.1:"
                                     f"{silent.port}: no answer within 1000 ms\n")
    finally:
        silent.close()


def test_contactd_restart_keeps_open_captchas(service, smtp, redis):
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=redis.url())
    cid = a.new_captcha()
    digits = a.answer(cid)
    a.stop()
    again = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                          captcha_store=redis.url())
    assert again.answer(cid) == digits
    assert send_answer(again, cid, digits)[0] == 200
    assert len(smtp.wait_for(1)) == 1


def test_memory_store_is_not_shared(service, smtp):
    a, b = start_pair(service, smtp, "memory")
    cid = a.new_captcha()
    assert b.request("GET", f"/test/captcha/answer?id={cid}")[0] == 404
    assert send_answer(b, cid, a.answer(cid))[0] == 418


class ForgingRedis(SwitchableRedis):
    """A Redis (or whoever sits in front of it) whose every error reply carries a bare line
    feed and a line of its own making."""

    FORGED = "ERROR: contactd: forged by the peer"

    def answer(self, args):
        return b"-ERR busy\n" + self.FORGED.encode() + b"\x1b[2J\r\n"


def test_a_reply_with_line_breaks_stays_one_line_in_the_log_and_healthz(service, smtp):
    peer = ForgingRedis()
    try:
        port = free_port()
        a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                          captcha_store=peer.url(), metrics_address=f"127.0.0.1:{port}")
        status, _, _ = a.request("POST", "/api/captcha/new")
        assert status == 500
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/healthz")
        resp = conn.getresponse()
        health = resp.read().decode()
        conn.close()
        assert resp.status == 503
        want = (f"captcha store unavailable: redis 127.0.0.1:{peer.port}: "
                f"ERR busy\\n{ForgingRedis.FORGED}\\x1b[2J")
        assert health == want + "\n"
        # Each diagnostic is one line that starts as the service's own do, and none is forged.
        lines = a.stderr().splitlines()
        assert lines and all(line == "ERROR: " + want for line in lines), lines
    finally:
        peer.close()


@pytest.mark.parametrize("lacking", ["getdel", "set"])
def test_a_user_lacking_a_command_the_endpoints_use_fails_health(service, smtp, redis, lacking):
    redis.command("ACL", "SETUSER", "web", "on", ">pw", "~*", "+@all", "-" + lacking)
    port = free_port()
    a = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                      captcha_store=f"redis://web:pw@127.0.0.1:{redis.port}/0",
                      metrics_address=f"127.0.0.1:{port}")
    # Start-up says so in one line, naming the command, without the password.
    assert wait_until(lambda: a.stderr() != "")
    lines = a.stderr().splitlines()
    assert len(lines) == 1 and "pw" not in lines[0], lines
    assert lines[0].startswith("ERROR: captcha store refuses a command the endpoints need: "
                               f"redis 127.0.0.1:{redis.port}: NOPERM "), lines
    assert lines[0].endswith(f" run the '{lacking}' command"), lines
    # The probe runs the commands the endpoints run: the check fails, also after a
    # captcha request went through (which needs SET only).
    a.request("POST", "/api/captcha/new")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/healthz")
        resp = conn.getresponse()
        body = resp.read().decode()
    finally:
        conn.close()
    assert resp.status == 503
    assert f"run the '{lacking}' command" in body
