"""The honeypot and the time trap end to end: a bot that fills the hidden
member or answers at once gets the answer of a real message, and no mail goes
out; a person's message still does; the site name ends the subject."""

import email
import email.policy
import re
import time

from harness import form_for, send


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
