"""The content check against Debian's rspamd, started once for the module with the tests'
own configuration: GTUBE is dropped as spam with the answer of a real message, a plain
message goes out unchanged, a flagged one marked; a stopped or silent scanner costs no mail."""

import email
import email.policy
import json
import re
import socket
import time

import pytest

from harness import GTUBE, RspamdServer, form_for, free_port, scrape, send


@pytest.fixture(scope="module")
def rspamd():
    server = RspamdServer()
    yield server
    server.close()


def start(service, smtp, rspamd_url, **keys):
    """The test-seam service with the content check and a metrics listener; its port."""
    port = free_port()
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                        rspamd_url=rspamd_url, metrics_address=f"127.0.0.1:{port}", **keys)
    return svc, port


def send_message(svc, text, headers=None):
    import json

    body = json.dumps(form_for(svc, svc.new_captcha(), message=text)).encode()
    status, _, answer = svc.request("POST", "/api/contact/send", body=body, headers=headers)
    return status, answer


def parsed(envelope):
    return email.message_from_bytes(envelope.content, policy=email.policy.default)


def checks(port):
    figures = scrape(port)
    return {result: figures.get(f'contactd_rspamd_total{{result="{result}"}}')
            for result in ("clean", "marked", "rejected", "unreachable", "timeout", "invalid")}


def failure_lines(svc):
    return re.findall(r"rspamd: no verdict.*", svc.stderr())


def test_gtube_is_dropped_as_spam_with_a_real_answer(service, smtp, rspamd):
    svc, port = start(service, smtp, rspamd.url)
    assert send_message(svc, f"Buy now!\n{GTUBE}\n") == (200, b'{"success":true}')
    # The next message goes out: the first did not, and is not waiting somewhere.
    assert send_message(svc, "A plain question.") == (200, b'{"success":true}')
    [envelope] = smtp.wait_for(1)
    assert b"A plain question." in envelope.content
    time.sleep(0.3)
    assert len(smtp.messages) == 1
    counted = checks(port)
    assert (counted["rejected"], counted["clean"]) == (1, 1)
    assert scrape(port)['contactd_spam_dropped_total{trap="rspamd"}'] == 1
    assert re.findall(r"contact: dropped .*", svc.stderr()) == [
        "contact: dropped 1 message as spam (honeypot 0, too fast 0, rspamd 1)"]


def test_a_plain_message_goes_out_as_it_would_without_the_check(service, smtp, rspamd):
    svc, port = start(service, smtp, rspamd.url)
    plain, _ = start(service, smtp, None)
    assert send_message(svc, "Please call me back.")[0] == 200
    assert send_message(plain, "Please call me back.")[0] == 200
    checked, unchecked = (parsed(e) for e in smtp.wait_for(2))
    assert "X-Spam" not in checked and "X-Spam-Score" not in checked
    assert sorted(checked.keys()) == sorted(unchecked.keys())
    for name in ("From", "To", "Subject"):
        assert checked[name] == unchecked[name]
    assert checked.get_content() == unchecked.get_content()
    assert checks(port)["clean"] == 1


@pytest.mark.parametrize("score, action, subject", [
    ("5", "greylist", "Message from example.com"),
    ("7.2", "add header", "Message from example.com"),
    ("12", "rewrite subject", "***SPAM*** Message from example.com"),
])
def test_a_flagged_message_goes_out_marked(service, smtp, rspamd, score, action, subject):
    text = f"Cheap watches contactd-test-score-{score} here."
    message = f"Subject: Message from example.com\r\n\r\n{text}\r\n".encode()
    assert rspamd.check(message)["action"] == action  # the rule scores as meant
    svc, port = start(service, smtp, rspamd.url)
    assert send_message(svc, text) == (200, b'{"success":true}')
    [envelope] = smtp.wait_for(1)
    mail = parsed(envelope)
    assert mail["X-Spam"] == "Yes"
    assert mail["X-Spam-Score"] == f"{float(score):.2f}"
    assert mail["Subject"] == subject
    assert text in mail.get_content()
    assert checks(port)["marked"] == 1


def test_rspamd_is_told_the_envelope_the_message_id_and_the_trusted_address(service, smtp, rspamd):
    svc, _ = start(service, smtp, rspamd.url, client_address_header="X-Real-IP",
                   mail_message_id=True, smtp_helo_name="mail.example.com")
    text = "Where is contactd-test-envelope-1?"
    assert send_message(svc, text, {"X-Real-IP": "203.0.113.7"})[0] == 200
    [envelope] = smtp.wait_for(1)
    message_id = parsed(envelope)["Message-ID"]
    untrusted, _ = start(service, smtp, rspamd.url)
    assert send_message(untrusted, "Where is contactd-test-envelope-2?",
                        {"X-Real-IP": "203.0.113.8"})[0] == 200
    smtp.wait_for(2)
    log = rspamd.log()
    assert "ip: 203.0.113.7" in log
    # The mail's own Message-ID names the check in rspamd's log.
    assert f"qid: <{message_id}>" in log, (message_id, log[-2000:])
    assert "from: <contact@example.com>" in log and "rcpts: <office@example.com>" in log
    # Without the key no address is sent, not even the proxy's loopback one.
    assert "203.0.113.8" not in log
    assert not re.search(r"ip: 127\.0\.0\.1", log)


def test_a_stopped_rspamd_costs_no_mail(service, smtp):
    stopped = RspamdServer()
    try:
        svc, port = start(service, smtp, stopped.url)
        stopped.stop()
        assert send_message(svc, "Hello while the filter is down.") == (200, b'{"success":true}')
        [envelope] = smtp.wait_for(1)
        assert "X-Spam" not in parsed(envelope)
        assert checks(port)["unreachable"] == 1
        [line] = failure_lines(svc)
        assert "cannot connect" in line
    finally:
        stopped.close()


def test_a_silent_rspamd_is_given_up_after_the_timeout(service, smtp):
    # Accepts connections (the kernel completes them) and never reads or answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = "http://127.0.0.1:%d" % silent.getsockname()[1]
        svc, port = start(service, smtp, url, rspamd_timeout="300ms")
        assert send_message(svc, "Hello, anyone?") == (200, b'{"success":true}')
        [envelope] = smtp.wait_for(1)
        assert "X-Spam" not in parsed(envelope)
        assert checks(port)["timeout"] == 1
        assert scrape(port)["contactd_rspamd_seconds_count"] == 1
        assert failure_lines(svc) == ["rspamd: no verdict, the mail goes unmarked: no reply in time"]


def test_rspamd_is_told_every_receiver_of_a_form(service, smtp, rspamd):
    tables = ('[[contact_form]]\npath = "/api/sales/send"\n'
              'smtp_receiver = ["sales@example.com", "boss@example.com"]\n')
    svc, _ = start(service, smtp, rspamd.url, tables=tables)
    body = json.dumps(form_for(svc, svc.new_captcha(), message="Where is contactd-test-rcpt?"))
    body = body.encode()
    assert svc.request("POST", "/api/sales/send", body=body)[0] == 200
    smtp.wait_for(1)
    # rspamd logs the Rcpt headers it was given as one list: "rcpts: <a,b>".
    told = [set(found.split(",")) for found in re.findall(r"rcpts: <([^>]*)>", rspamd.log())]
    assert {"sales@example.com", "boss@example.com"} in told, told[-3:]
