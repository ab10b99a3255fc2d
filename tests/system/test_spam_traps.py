"""The honeypot and the time trap end to end: a bot that fills the hidden
member or answers at once gets the answer of a real message, and no mail goes
out; a person's message still does, also when its captcha's issue time lies ahead of the
clock; the site name ends the subject."""

import email
import email.policy
import re
import time

from harness import PREFIX, RedisServer, form_for, free_port, scrape, send


def dropped_lines(svc):
    return re.findall(r"contact: dropped \d+ messages? as spam .*", svc.stderr())


def test_a_filled_honeypot_is_dropped_silently(service, smtp):
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                        honeypot_field="website")
    bot = svc.new_captcha()
    filled = form_for(svc, bot, website="http://spam.example")
    assert send(svc, **filled) == (200, b'{"success":true}')
    assert not (svc.captcha_dir / f"{bot}.png").exists()
    # The captcha is spent as any answer spends it.
    assert send(svc, **form_for(svc, bot))[0] == 418
    person = svc.new_captcha()
    assert send(svc, **form_for(svc, person, website="")) == (200, b'{"success":true}')
    [envelope] = smtp.wait_for(1)
    assert b"Hello" in envelope.content
    time.sleep(0.3)
    assert len(smtp.messages) == 1
    assert dropped_lines(svc) == ["contact: dropped 1 message as spam (honeypot 1, too fast 0)"]


def test_an_answer_sooner_than_the_least_fill_time_is_dropped(service, smtp):
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                        min_fill_time="1500ms", site_name="Analytical Engines Ltd")
    bot = svc.new_captcha()
    assert send(svc, **form_for(svc, bot)) == (200, b'{"success":true}')
    person = svc.new_captcha()
    time.sleep(1.6)
    assert send(svc, **form_for(svc, person)) == (200, b'{"success":true}')
    [envelope] = smtp.wait_for(1)
    msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
    assert msg["Subject"] == "Message from Analytical Engines Ltd"
    time.sleep(0.3)
    assert len(smtp.messages) == 1
    assert dropped_lines(svc) == ["contact: dropped 1 message as spam (honeypot 0, too fast 1)"]


def test_an_issue_time_ahead_of_the_clock_is_never_too_fast(service, smtp, tmp_path):
    # What a second instance whose clock runs an hour ahead writes into the shared store, or
    # what this instance wrote before its clock was stepped back.
    redis = RedisServer(tmp_path)
    try:
        port = free_port()
        svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                            captcha_store=redis.url(), min_fill_time="5s",
                            metrics_address=f"127.0.0.1:{port}")
        ahead = "C" * 20
        issued = int(time.time() * 1000) + 3600_000
        assert redis.command("SET", PREFIX + ahead, f"123456:{issued}", "PX", "60000") == "OK"
        assert send(svc, **form_for(svc, ahead, "123456")) == (200, b'{"success":true}')
        [envelope] = smtp.wait_for(1)
        assert b"Hello" in envelope.content
        # The trap still catches an answer given at once to a captcha of this clock.
        bot = svc.new_captcha()
        assert send(svc, **form_for(svc, bot)) == (200, b'{"success":true}')
        time.sleep(0.3)
        assert len(smtp.messages) == 1
        figures = scrape(port)
        assert figures["contactd_clock_skew_total"] == 1
        assert figures['contactd_spam_dropped_total{trap="too_fast"}'] == 1
    finally:
        redis.stop()
