"""Contact mail-out against aiosmtpd: STARTTLS with AUTH PLAIN and LOGIN, implicit
TLS on port 465, and server certificates checked against a CA made for the test."""

import email
import email.policy
import os
import re
import socket
import ssl
import subprocess
import threading

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from harness import SEND_CONTACT_MAIL as TOOL
from harness import (UsualLoginPrompts, contact, free_port, loopback_with_port, make_ca,
                     make_server_cert, scrape, server_context, wait_until)

USER = "contact@example.com"
PASSWORD = "s3cret pass"
RECEIVER = "inbox@example.com"
# name, email, phone, company, message
FIELDS = [
    "J\u00f6rg M\u00fcller",
    "joerg@example.org",
    "+49 30 1234",
    "",
    "Line one = two\n.\nlast line \r\nCR\rend ",
]
BODY_QP = (
    b"You have received a message from frontend.\r\n"
    b"name: J=C3=B6rg M=C3=BCller\r\n"
    b"email: joerg@example.org\r\n"
    b"phone: +49 30 1234\r\n"
    b"company:=20\r\n"
    b"Line one =3D two\r\n"
    b".\r\n"
    b"last line=20\r\n"
    b"CR\r\n"
    b"end=20"
)
HEADERS = re.compile(
    rb"Mime-Version: 1\.0\r\n"
    rb"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
    rb" \d{4} \d\d:\d\d:\d\d \+0000\r\n"
    rb"From: contact@example\.com\r\n"
    rb"To: inbox@example\.com\r\n"
    rb"Subject: Message from example\.com\r\n"
    rb"Content-Type: text/plain; charset=UTF-8\r\n"
    rb"Content-Transfer-Encoding: quoted-printable\r\n"
    rb"\r\n"
)


# A loopback address that is not one of the names allowed a login in the clear:
# a login there proves the session was encrypted.
HOST = loopback_with_port(0)
# Implicit TLS is chosen by the port number itself.
HOST_465 = loopback_with_port(465)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("pki"))
    ca_file = make_ca(directory, "ca")
    make_ca(directory, "stranger")
    return {
        "ca_file": ca_file,
        "good": make_server_cert(directory, "ca", "good",
                                 f"DNS:localhost,IP:127.0.0.1,IP:{HOST},IP:{HOST_465 or HOST}"),
        "other_name": make_server_cert(directory, "ca", "other_name", "DNS:localhost,IP:127.0.0.1"),
        "unknown_ca": make_server_cert(directory, "stranger", "unknown_ca", f"IP:{HOST}"),
    }


class Recorder:
    def __init__(self):
        self.messages = []
        self.logins = []

    async def handle_DATA(self, server, session, envelope):
        tls = server.transport.get_extra_info("ssl_object") is not None
        self.messages.append({
            "from": envelope.mail_from,
            "options": list(envelope.mail_options),
            "to": list(envelope.rcpt_tos),
            "content": envelope.original_content,
            "tls": tls,
        })
        return "250 2.0.0 accepted"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode()
              and auth_data.password == PASSWORD.encode())
        self.logins.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)


class UsualPromptsController(Controller):
    def factory(self):
        return UsualLoginPrompts(self.handler, **self.SMTP_kwargs)


def start(recorder, port, host=None, controller=Controller, **kwargs):
    controller = controller(recorder, hostname=host or HOST, port=port, authenticator=recorder.authenticate,
                            auth_required=True, enable_SMTPUTF8=True, **kwargs)
    controller.start()
    return controller


def send(port, ca_file, host=None):
    env = dict(os.environ, TZ="UTC", SSL_CERT_FILE=ca_file)
    return subprocess.run([TOOL, host or HOST, str(port), USER, PASSWORD, RECEIVER, *FIELDS],
                          capture_output=True, timeout=60, env=env)


def check_delivered(message):
    assert message["from"] == USER
    assert message["to"] == [RECEIVER]
    assert message["options"] == ["BODY=8BITMIME", "SMTPUTF8"]
    assert message["tls"]
    content = message["content"]
    match = HEADERS.match(content)
    assert match, content
    # The data ends with the CR LF added before the end marker.
    assert content[match.end():] == BODY_QP + b"\r\n"
    parsed = email.message_from_bytes(content, policy=email.policy.default)
    name, mail, phone, company, text = FIELDS
    expected = (f"You have received a message from frontend.\nname: {name}\nemail: {mail}\n"
                f"phone: {phone}\ncompany: {company}\n{text}")
    decoded = parsed.get_content().replace("\r\n", "\n")
    assert decoded == expected.replace("\r\n", "\n").replace("\r", "\n") + "\n"


pytestmark = pytest.mark.skipif(HOST is None, reason="no loopback address besides 127.0.0.1")


@pytest.mark.parametrize("excluded,mechanism", [([], "PLAIN"), (["PLAIN"], "LOGIN")])
def test_starttls_then_login_delivers_the_exact_message(pki, excluded, mechanism):
    recorder = Recorder()
    port = free_port(HOST)
    controller = start(recorder, port, controller=UsualPromptsController,
                       tls_context=server_context(pki["good"]), require_starttls=True,
                       auth_exclude_mechanism=excluded)
    try:
        result = send(port, pki["ca_file"])
    finally:
        controller.stop()
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert recorder.logins == [(mechanism, True)]
    assert len(recorder.messages) == 1
    check_delivered(recorder.messages[0])


def test_login_prompts_are_compared_exactly(pki):
    recorder = Recorder()
    port = free_port(HOST)
    controller = start(recorder, port, tls_context=server_context(pki["good"]),
                       require_starttls=True, auth_exclude_mechanism=["PLAIN"])
    try:
        result = send(port, pki["ca_file"])
    finally:
        controller.stop()
    assert result.returncode == 1
    assert result.stderr == b"cannot send email: smtp: unexpected server challenge: User Name\0\n"
    assert recorder.messages == []


@pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")
def test_implicit_tls_on_port_465(pki):
    if HOST_465 is None:
        pytest.skip("port 465 cannot be bound on any 127.0.0.x (needs root and a free port)")
    recorder = Recorder()
    # aiosmtpd offers AUTH on implicit TLS only when told it need not see STARTTLS.
    controller = start(recorder, 465, host=HOST_465, ssl_context=server_context(pki["good"]),
                       auth_require_tls=False)
    try:
        result = send(465, pki["ca_file"], host=HOST_465)
    finally:
        controller.stop()
    assert result.returncode == 0, result.stderr
    assert recorder.logins == [("PLAIN", True)]
    assert len(recorder.messages) == 1
    check_delivered(recorder.messages[0])


@pytest.mark.parametrize("cert,reason", [
    ("unknown_ca", "certificate verify failed: unable to get local issuer certificate"),
    ("other_name", f"certificate verify failed: certificate is not valid for {HOST}"),
])
def test_certificate_that_does_not_verify_is_refused(pki, cert, reason):
    recorder = Recorder()
    port = free_port(HOST)
    controller = start(recorder, port, tls_context=server_context(pki[cert]),
                       require_starttls=True)
    try:
        result = send(port, pki["ca_file"])
    finally:
        controller.stop()
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"cannot send email: smtp: TLS handshake with {HOST} failed: {reason}\n")
    assert recorder.logins == []
    assert recorder.messages == []


def alert_heard(cert, ca_file):
    """Runs one mail-out against a server that offers STARTTLS with `cert`, and returns the
    reason of the server's failed handshake: the TLS alert the client sent, as OpenSSL names it."""
    heard = []
    with socket.create_server((HOST, 0)) as listener:
        listener.settimeout(30)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                reader = conn.makefile("rb")
                conn.sendall(b"220 mx\r\n")
                reader.readline()  # EHLO
                conn.sendall(b"250-mx\r\n250 STARTTLS\r\n")
                reader.readline()  # STARTTLS
                conn.sendall(b"220 go ahead\r\n")
                try:
                    server_context(cert).wrap_socket(conn, server_side=True).close()
                    heard.append("no alert")
                except ssl.SSLError as err:
                    heard.append(err.reason)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        result = send(listener.getsockname()[1], ca_file)
        thread.join(30)
    assert result.returncode == 1 and b"TLS handshake" in result.stderr, result.stderr
    return heard


@pytest.mark.parametrize("cert,alert", [
    # 42, bad_certificate: the certificate is not for the name the client asked for.
    ("other_name", "SSLV3_ALERT_BAD_CERTIFICATE"),
    # 48, unknown_ca: it chains to no root the client trusts.
    ("unknown_ca", "TLSV1_ALERT_UNKNOWN_CA"),
])
def test_refused_certificate_tells_the_server_why(pki, cert, alert):
    assert alert_heard(pki[cert], pki["ca_file"]) == [alert]


@pytest.mark.parametrize("cert,reason", [
    ("other_name", f"certificate verify failed: certificate is not valid for {HOST}"),
    ("unknown_ca", "certificate verify failed: unable to get local issuer certificate"),
])
def test_refused_certificate_with_the_queue_is_a_configuration_fault_at_each_attempt(
        pki, service, tmp_path, monkeypatch, cert, reason):
    monkeypatch.setenv("SSL_CERT_FILE", pki["ca_file"])
    queue = tmp_path / "queue"
    queue.mkdir()
    recorder = Recorder()
    port = free_port(HOST)
    metrics_port = free_port()
    controller = start(recorder, port, tls_context=server_context(pki[cert]),
                       require_starttls=True)
    try:
        svc = service.start(seam=True, smtp_host=HOST, smtp_port=port, smtp_username=USER,
                            smtp_password=PASSWORD, smtp_receiver=RECEIVER,
                            mail_queue_directory=str(queue), mail_queue_retry="200ms",
                            metrics_address=f"127.0.0.1:{metrics_port}")
        error = (f"smtp: TLS handshake with {HOST} failed: {reason}")
        fault = (f"ERROR: mail server's certificate refused, a configuration fault: {error}; "
                 "smtp_host must be a name the certificate carries, issued by a trusted root")
        # Kept and retried as in an outage: the visitor gets 200.
        assert contact(svc) == 200
        refused = "contactd_smtp_certificate_refused_total"
        # The line is limited to one a second while the retries come every 200 ms: wait for
        # the second line, not for a number of attempts.
        assert wait_until(lambda: scrape(metrics_port)[refused] >= 3
                          and svc.stderr().splitlines().count(fault) >= 2, timeout=30)
        values = scrape(metrics_port)
    finally:
        controller.stop()
    assert values['contactd_mails_total{result="queued"}'] == 1
    assert values['contactd_mails_total{result="failed"}'] == 0
    lines = svc.stderr().splitlines()
    # Said at the first attempt and again at the retries, at most once a second; the queue's
    # own lines as for any failure.
    assert lines[0] == fault
    assert lines[1].startswith("mail queued as ") and lines[1].endswith(f": {error}")
    assert 2 <= lines.count(fault) <= values[refused]
    assert all(line == fault or line.startswith(("mail queued as ", "mail queue: "))
               for line in lines), lines
    assert recorder.logins == [] and recorder.messages == []


def test_trusted_roots_are_loaded_once_per_process(pki, service, tmp_path, monkeypatch):
    roots = tmp_path / "roots.pem"
    roots.write_bytes(open(pki["ca_file"], "rb").read())
    monkeypatch.setenv("SSL_CERT_FILE", str(roots))
    recorder = Recorder()
    port = free_port(HOST)
    controller = start(recorder, port, tls_context=server_context(pki["good"]),
                       require_starttls=True)
    try:
        svc = service.start(seam=True, smtp_host=HOST, smtp_port=port, smtp_username=USER,
                            smtp_password=PASSWORD, smtp_receiver=RECEIVER)
        assert contact(svc) == 200
        # Roots that change on disk after the first handshake are not read again:
        # the second mail is verified against the roots loaded for the first.
        stranger = os.path.join(os.path.dirname(pki["ca_file"]), "stranger.pem")
        roots.write_bytes(open(stranger, "rb").read())
        assert contact(svc) == 200
    finally:
        controller.stop()
    assert [m["tls"] for m in recorder.messages] == [True, True]
    assert svc.stderr() == ""


def test_plain_smtp_never_reads_the_trusted_roots(service, smtp, tmp_path, monkeypatch):
    # Opening a FIFO without a writer blocks for good: a mail-out that read the
    # roots would never finish.
    fifo = tmp_path / "roots.fifo"
    os.mkfifo(fifo)
    monkeypatch.setenv("SSL_CERT_FILE", str(fifo))
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port)
    assert [contact(svc) for _ in range(2)] == [200, 200]
    assert len(smtp.wait_for(2)) == 2
