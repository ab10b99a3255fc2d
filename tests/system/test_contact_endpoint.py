"""POST /api/contact/send end to end, with the test-seam build (which tells a
captcha's answer) and a real SMTP peer."""

import asyncio
import email
import email.policy
import json
import socket
import subprocess
import threading
import time

import pytest

from harness import form_for, free_port, send

def body_of(envelope):
    msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
    return msg, msg.get_payload(decode=True).decode("utf-8")


@pytest.fixture
def running(service, smtp):
    return service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port)


def test_correct_answer_mails_the_message_and_removes_the_picture(running, smtp):
    svc = running
    cid = svc.new_captcha()
    assert (svc.captcha_dir / f"{cid}.png").exists()
    assert send(svc, **form_for(svc, cid)) == (200, b'{"success":true}')
    assert not (svc.captcha_dir / f"{cid}.png").exists()
    [envelope] = smtp.wait_for(1)
    assert envelope.mail_from == "contact@example.com"
    assert envelope.rcpt_tos == ["office@example.com"]
    msg, text = body_of(envelope)
    assert msg["From"] == "contact@example.com" and msg["To"] == "office@example.com"
    assert text == (
        "You have received a message from frontend.\n"
        "name: Ada Lovelace\nemail: ada@example.org\nphone: +44 20 1234\n"
        "company: Analytical Engines\nHello,\nplease call me back.\n"
    ).replace("\n", "\r\n")  # the last line break is the one the end of data adds
    assert svc.stderr() == ""


def test_wrong_answer_spends_the_captcha(running, smtp):
    svc = running
    cid = svc.new_captcha()
    right = svc.answer(cid)
    wrong = "".join(str((int(d) + 1) % 10) for d in right)
    assert send(svc, **form_for(svc, cid, wrong)) == (418, b'{"success":false}')
    assert send(svc, **form_for(svc, cid, right)) == (418, b'{"success":false}')
    # The picture is left for its expiry.
    assert (svc.captcha_dir / f"{cid}.png").exists()
    assert smtp.messages == []


@pytest.mark.parametrize("malformed", ["12a456", "-1", "1.2", "  ,, "])
def test_malformed_answer_leaves_the_captcha_usable(running, smtp, malformed):
    svc = running
    cid = svc.new_captcha()
    assert send(svc, **form_for(svc, cid, malformed))[0] == 418
    spaced = " ".join(svc.answer(cid))
    assert send(svc, **form_for(svc, cid, spaced))[0] == 200


@pytest.mark.parametrize(
    "overrides",
    [
        {"name": ""},
        {"name": "x" * 201},
        {"email": "e" * 201},
        {"phone": "p" * 201},
        {"company": "c" * 201},
        {"message": "m" * 10001},
        {"message": ""},
        {"captchaDigits": ""},
        {"phone": 12345},
    ],
)
def test_refused_fields_give_400_and_leave_the_captcha_usable(running, overrides):
    svc = running
    cid = svc.new_captcha()
    assert send(svc, **form_for(svc, cid, **overrides)) == (400, b'{"success":false}')
    assert send(svc, **form_for(svc, cid))[0] == 200


def test_length_limits_are_inclusive_in_bytes(running, smtp):
    svc = running
    cid = svc.new_captcha()
    fields = form_for(svc, cid, name="é" * 100, email="e" * 200, phone="p" * 200,
                      company="c" * 200, message="m" * 10000)
    assert send(svc, **fields)[0] == 200
    assert send(svc, **form_for(svc, svc.new_captcha(), name="é" * 100 + "x"))[0] == 400


def test_undecodable_bodies_give_400(running):
    svc = running
    for body in [b"", b"   ", b'{"name":"x"', b"[1]", b"null", b"{"]:
        status, _, _ = svc.request("POST", "/api/contact/send", body=body)
        assert status == 400, body


def test_other_methods_get_405(running):
    for method in ["GET", "HEAD", "post"]:
        status, _, _ = running.request(method, "/api/contact/send", body=b"{}")
        assert status == 405


def test_unreachable_mail_server_gives_400_and_spends_the_captcha(service):
    svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=free_port())
    cid = svc.new_captcha()
    fields = form_for(svc, cid)
    assert send(svc, **fields) == (400, b'{"success":false}')
    assert svc.stderr().startswith("cannot send email: ")
    assert svc.stderr().count("\n") == 1
    assert send(svc, **fields)[0] == 418


def test_two_simultaneous_correct_answers_one_passes(running, smtp):
    svc = running
    cid = svc.new_captcha()
    fields = form_for(svc, cid)
    results = []
    barrier = threading.Barrier(2)

    def go():
        barrier.wait()
        results.append(send(svc, **fields)[0])

    threads = [threading.Thread(target=go) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [200, 418]
    assert len(smtp.wait_for(1)) == 1


def test_curl_with_expect_100_continue_is_answered_at_once(running):
    svc = running
    cid = svc.new_captcha()
    body = json.dumps(form_for(svc, cid, message="m" * 10000))
    out = subprocess.run(
        ["curl", "-sv", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
         "-H", "Expect: 100-continue", "--data-binary", body, f"http://127.0.0.1:{svc.port}/api/contact/send"],
        capture_output=True, text=True, timeout=30, check=True)
    assert out.stdout == "200"
    # curl waits a second for "100 Continue" before sending the body unasked (it
    # asks by itself for large bodies); the service answers the expectation.
    assert "Expect: 100-continue" in out.stderr
    assert "HTTP/1.1 100 Continue" in out.stderr


class SlowHandler:
    """Takes a second before accepting each message."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(1)
        self.messages.append(envelope)
        return "250 OK"


def test_mail_goes_out_when_the_visitor_leaves(service):
    from aiosmtpd.controller import Controller

    handler = SlowHandler()
    port = free_port()
    controller = Controller(handler, hostname="127.0.0.1", port=port)
    controller.start()
    try:
        svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=port)
        body = json.dumps(form_for(svc, svc.new_captcha())).encode()
        with socket.create_connection((svc.host, svc.port)) as s:
            s.sendall(b"POST /api/contact/send HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            time.sleep(0.2)
        deadline = time.monotonic() + 10
        while not handler.messages and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(handler.messages) == 1
    finally:
        controller.stop()


@pytest.mark.parametrize(
    "visitor, reply_to",
    [
        ("ada@example.org", ["ada@example.org"]),
        ("ada@example.org\r\nBcc: eve@example.net", None),
        ("Ada <ada@example.org>", None),
        ("ada@example.org, eve@example.net", None),
        ("ad\u00e9@example.org", None),
    ],
)
def test_reply_to_visitor_only_for_a_single_bare_address(service, smtp, visitor, reply_to):
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                        reply_to_visitor=True)
    assert send(svc, **form_for(svc, svc.new_captcha(), email=visitor))[0] == 200
    [envelope] = smtp.wait_for(1)
    msg, text = body_of(envelope)
    assert msg.get_all("Reply-To") == reply_to
    assert envelope.mail_from == "contact@example.com"
    assert msg["From"] == "contact@example.com"
    assert f"\r\nemail: {visitor}\r\n" in text
    assert svc.stderr() == ""


def test_no_reply_to_by_default(running, smtp):
    svc = running
    assert send(svc, **form_for(svc, svc.new_captcha()))[0] == 200
    [envelope] = smtp.wait_for(1)
    assert body_of(envelope)[0].get_all("Reply-To") is None
