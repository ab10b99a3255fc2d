"""Several contact forms on one service: each [[contact_form]] table's path mails its own
receivers, with its own site name, while the captchas are shared."""

import email
import email.policy
import json

import pytest

from harness import SmtpRecorder, form_for, free_port, scrape, wait_until

TABLES = """
[[contact_form]]
path = "/api/sales/send"
smtp_receiver = ["sales@example.com", "boss@example.com"]
site_name = "sales.example.com"

[[contact_form]]
path = "/api/support/send"
smtp_receiver = "support@example.com"
"""


def post(svc, path, fields):
    status, _, body = svc.request("POST", path, body=json.dumps(fields).encode())
    return status, body


def headers(envelope):
    msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
    return msg["To"], msg["Subject"]


@pytest.fixture
def forms(service, smtp):
    metrics_port = free_port()
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port, tables=TABLES,
                        metrics_address=f"127.0.0.1:{metrics_port}")
    return svc, metrics_port


def test_each_form_mails_its_own_receivers(forms, smtp):
    svc, metrics_port = forms
    for path in ("/api/sales/send", "/api/support/send", "/api/contact/send"):
        cid = svc.new_captcha()
        assert post(svc, path, form_for(svc, cid)) == (200, b'{"success":true}'), path
    sales, support, top = smtp.wait_for(3)
    # One transaction for the two receivers of a form, both named in its To header.
    assert sales.rcpt_tos == ["sales@example.com", "boss@example.com"]
    assert headers(sales) == ("sales@example.com, boss@example.com",
                              "Message from sales.example.com")
    # A key the table leaves out takes the top-level value.
    assert support.rcpt_tos == ["support@example.com"]
    assert headers(support) == ("support@example.com", "Message from example.com")
    assert top.rcpt_tos == ["office@example.com"]
    assert headers(top) == ("office@example.com", "Message from example.com")
    figures = scrape(metrics_port)
    for path in ("/api/sales/send", "/api/support/send", "/api/contact/send"):
        assert figures[f'contactd_form_mails_total{{form="{path}",result="sent"}}'] == 1, path
    assert figures['contactd_mails_total{result="sent"}'] == 3
    assert svc.stderr() == ""


def test_a_captcha_is_spent_once_on_any_form(forms, smtp):
    svc, _ = forms
    cid = svc.new_captcha()
    fields = form_for(svc, cid)
    assert post(svc, "/api/support/send", fields) == (200, b'{"success":true}')
    assert post(svc, "/api/sales/send", fields) == (418, b'{"success":false}')
    assert post(svc, "/api/contact/send", fields) == (418, b'{"success":false}')
    assert len(smtp.wait_for(1)) == 1


def test_a_receiver_refused_for_good_leaves_the_mail_to_the_others(service):
    smtp = SmtpRecorder(refuse_rcpt={"boss@example.com"})
    try:
        metrics_port = free_port()
        svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port, tables=TABLES,
                            metrics_address=f"127.0.0.1:{metrics_port}")
        cid = svc.new_captcha()
        assert post(svc, "/api/sales/send", form_for(svc, cid)) == (200, b'{"success":true}')
        [mail] = smtp.wait_for(1)
        assert mail.rcpt_tos == ["sales@example.com"]
        assert wait_until(lambda: "boss@example.com" in svc.stderr())
        assert svc.stderr() == ('email not delivered to "boss@example.com": '
                                '550 5.1.1 no such user\n')
        assert scrape(metrics_port)["contactd_mail_recipients_refused_total"] == 1
    finally:
        smtp.stop()


@pytest.mark.parametrize("tables, line", [
    ('[[contact_form]]\nsmtp_receiver = "a@example.com"\n',
     "ERROR: missing value for 'contact_form[1].path' in config file {q}\n"),
    ('[contact_form]\npath = "/api/a"\n',
     "ERROR: bad value for 'contact_form' in config file {q}: "
     "should be [[contact_form]] tables, one for each form\n"),
    ('[[contact_form]]\npath = "/api/contact/send"\n',
     "ERROR: bad value for 'contact_form[1].path' in config file {q}: "
     "should be unique: another form has this path\n"),
])
def test_a_mistake_in_a_table_is_refused_at_start(service, tables, line):
    from harness import run_once, write_config

    conf = write_config(service.tmp / "forms.conf", tables, **service.config())
    status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err == line.replace("{q}", f'"{conf}"')
