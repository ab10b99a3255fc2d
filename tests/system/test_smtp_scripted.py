"""Contact mail-out against small scripted SMTP servers: exact dialogues, error
replies in every step, a dropped connection, a silent server and the refusal to
log in unencrypted."""

import base64
import hashlib
import hmac
import os
import re
import socket
import subprocess
import threading

import pytest

from harness import SEND_CONTACT_MAIL as TOOL
from harness import ipv6_loopback

USER = "contact@example.com"
PASSWORD = "s3cret pass"
RECEIVER = "inbox@example.com"
FIELDS = ["Ann", "ann@example.org", "", "ACME", "Hi = there\n.\nbye"]
PLAIN = "AUTH PLAIN " + base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()
MAIL = f"MAIL FROM:<{USER}>"
RCPT = f"RCPT TO:<{RECEIVER}>"
SEND = [RCPT, "DATA", "QUIT"]
OK_TAIL = ["250 2.1.5 ok", "354 go ahead", "250 2.0.0 queued", "221 2.0.0 bye"]

DROP = object()    # close the connection instead of replying
SILENT = object()  # stop replying; wait for the client to give up


class ScriptedServer:
    """Serves one script per connection, in turn: the greeting, then one reply per
    line received; after a 354 reply the data is read up to its end marker and the
    next reply answers it. A reply may be a function of the line received."""

    def __init__(self, scripts, host="127.0.0.1"):
        self.scripts = list(scripts)
        self.lines = []  # per connection, the lines received
        self.data = []   # per connection, the raw data after DATA (None if none)
        self.raw = []    # per connection, every byte received
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.create_server((host, 0), family=family)
        self.listener.settimeout(0.2)
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()

    def serve(self):
        while not self.stopping.is_set() and len(self.lines) < len(self.scripts):
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(20)
                try:
                    self.converse(conn, self.scripts[len(self.lines)])
                except OSError:
                    pass

    def converse(self, conn, script):
        lines, raw = [], bytearray()
        self.lines.append(lines)
        self.data.append(None)
        self.raw.append(raw)
        pending = b""

        def read_until(marker):
            nonlocal pending
            while marker not in pending:
                chunk = conn.recv(4096)
                if not chunk:
                    return None
                raw.extend(chunk)
                pending += chunk
            end = pending.index(marker) + len(marker)
            got, pending = pending[:end], pending[end:]
            return got

        def wait_for_close():
            while conn.recv(4096):
                pass

        replies = iter(script)
        reply = next(replies)
        while True:
            if reply is SILENT:
                wait_for_close()
                return
            if reply is DROP:
                return
            conn.sendall(reply.encode() + b"\r\n")
            if reply.startswith("354"):
                self.data[-1] = read_until(b"\r\n.\r\n")
                if self.data[-1] is None:
                    return
                reply = next(replies, None)
                if reply is None:
                    return
                continue
            line = read_until(b"\r\n")
            if line is None:
                return
            line = line[:-2].decode("utf-8", "replace")
            lines.append(line)
            reply = next(replies, None)
            if reply is None:
                return
            if callable(reply):
                reply = reply(line)


def send(server, user=USER, options=(), host=None):
    env = dict(os.environ, TZ="UTC")
    return subprocess.run(
        [TOOL, *options, host or server.host, str(server.port), user, PASSWORD, RECEIVER, *FIELDS],
        capture_output=True, timeout=60, env=env)


def reply_text(result):
    text = result.stderr.decode()
    assert text.startswith("cannot send email: ") and text.endswith("\n"), text
    return text[len("cannot send email: "):-1]


DATA_PATTERN = re.compile(
    rb"Mime-Version: 1\.0\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000\r\n"
    rb"From: contact@example\.com\r\nTo: inbox@example\.com\r\nSubject: Message from example\.com\r\n"
    rb"Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
    rb"\r\n"
    rb"You have received a message from frontend\.\r\nname: Ann\r\nemail: ann@example\.org\r\n"
    rb"phone:=20\r\ncompany: ACME\r\nHi =3D there\r\n\.\.\r\nbye\r\n\.\r\n$")


def test_helo_fallback_sends_plain_mail_from():
    script = ["220 mx ready", "502 5.5.1 EHLO not here", "250 mx", "250 2.1.0 ok", *OK_TAIL]
    with ScriptedServer([script]) as server:
        result = send(server)
    assert result.returncode == 0, result.stderr
    assert server.lines == [["EHLO localhost", "HELO localhost", MAIL, *SEND]]
    # On the wire: "=" encoded, the lone full stop doubled, the end marker.
    assert DATA_PATTERN.match(server.data[0]), server.data[0]


@pytest.mark.parametrize("name", ["mail.example.org", "[192.0.2.1]", "[IPv6:2001:db8::1]"])
def test_configured_client_name_in_ehlo_and_helo(name):
    scripts = [["220 mx", "250 mx", "250 2.1.0 ok", *OK_TAIL],
               ["220 mx", "502 5.5.1 EHLO not here", "250 mx", "250 2.1.0 ok", *OK_TAIL]]
    with ScriptedServer(scripts) as server:
        results = [send(server, options=["--helo-name", name]) for _ in scripts]
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    assert server.lines == [[f"EHLO {name}", MAIL, *SEND],
                            [f"EHLO {name}", f"HELO {name}", MAIL, *SEND]]
    assert server.raw[0].startswith(f"EHLO {name}\r\n".encode())
    # The name changes the greeting alone: the data is the same as without it.
    assert all(DATA_PATTERN.match(data) for data in server.data), server.data


def test_message_id_at_the_senders_domain():
    script = ["220 mx", "250 mx", "250 2.1.0 ok", *OK_TAIL]
    with ScriptedServer([script, script]) as server:
        results = [send(server, options=["--message-id", "yes"]) for _ in range(2)]
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    ids = []
    for data in server.data:
        # One header more, after Subject; the rest exactly as without it.
        match = re.search(rb"Subject: Message from example\.com\r\n"
                          rb"(Message-ID: <([0-9a-f]{32})@example\.com>\r\n)Content-Type: ", data)
        assert match, data
        ids.append(match.group(2))
        assert DATA_PATTERN.match(data.replace(match.group(1), b"")), data
    assert ids[0] != ids[1]


def test_cram_md5_answers_with_the_hmac():
    challenge = b"<4711.1700000000@mx.example.com>"
    expected = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()

    def check(line):
        answer = base64.b64decode(line).decode()
        return "235 2.7.0 ok" if answer == f"{USER} {expected}" else "535 5.7.8 bad digest"

    script = ["220 mx", "250-mx\r\n250 AUTH LOGIN CRAM-MD5",
              "334 " + base64.b64encode(challenge).decode(), check, "250 ok", *OK_TAIL]
    with ScriptedServer([script]) as server:
        result = send(server)
    assert result.returncode == 0, result.stderr
    assert server.lines[0][:2] == ["EHLO localhost", "AUTH CRAM-MD5"]
    assert server.lines[0][3:] == [MAIL, *SEND]
    assert DATA_PATTERN.match(server.data[0])


def test_no_auth_offered_sends_without_login():
    script = ["220 mx", "250-mx\r\n250-8BITMIME\r\n250 SIZE 1000000", "250 ok", *OK_TAIL]
    with ScriptedServer([script]) as server:
        result = send(server)
    assert result.returncode == 0, result.stderr
    assert server.lines == [["EHLO localhost", MAIL + " BODY=8BITMIME", *SEND]]
    assert DATA_PATTERN.match(server.data[0])


def test_unexpected_login_challenge_is_cancelled():
    script = ["220 mx", "250-mx\r\n250 AUTH LOGIN",
              "334 " + base64.b64encode(b"Who goes there?").decode(), "501 5.7.0 cancelled",
              "221 bye"]
    with ScriptedServer([script]) as server:
        result = send(server)
    assert result.returncode == 1
    assert reply_text(result) == "smtp: unexpected server challenge: Who goes there?"
    assert server.lines == [["EHLO localhost", "AUTH LOGIN", "*", "QUIT"]]


EHLO_AUTH = "250-mx\r\n250 AUTH PLAIN"


@pytest.mark.parametrize("script,error,lines", [
    pytest.param(["554 5.3.2 busy"], "554 5.3.2 busy", [], id="greeting"),
    pytest.param(["220 mx", "500 no", "501 no either", "221 bye"],
                 "smtp: could not send email 1: 501 no either",
                 ["EHLO localhost", "HELO localhost", "QUIT"], id="helo"),
    pytest.param(["220 mx", "250-mx\r\n250 STARTTLS", "454 4.7.0 TLS not available"],
                 "454 4.7.0 TLS not available", ["EHLO localhost", "STARTTLS"], id="starttls"),
    pytest.param(["220 mx", EHLO_AUTH, "535-5.7.8 authentication\r\n535 5.7.8 failed",
                  "501 cancelled", "221 bye"],
                 "535 5.7.8 authentication\n5.7.8 failed",
                 ["EHLO localhost", PLAIN, "*", "QUIT"], id="auth"),
    pytest.param(["220 mx", EHLO_AUTH, "235 ok", "550 5.1.0 sender rejected", "221 bye"],
                 "smtp: could not send email 1: 550 5.1.0 sender rejected",
                 ["EHLO localhost", PLAIN, MAIL, "QUIT"], id="mail"),
    pytest.param(["220 mx", EHLO_AUTH, "235 ok", "250 ok", "550 5.1.1 no such user", "221 bye"],
                 "smtp: could not send email 1: 550 5.1.1 no such user",
                 ["EHLO localhost", PLAIN, MAIL, RCPT, "QUIT"], id="rcpt"),
    pytest.param(["220 mx", EHLO_AUTH, "235 ok", "250 ok", "250 ok", "554 5.5.1 no recipients",
                  "221 bye"],
                 "smtp: could not send email 1: 554 5.5.1 no recipients",
                 ["EHLO localhost", PLAIN, MAIL, RCPT, "DATA", "QUIT"], id="data"),
    pytest.param(["220 mx", EHLO_AUTH, "235 ok", "250 ok", "250 ok", "354 go",
                  "552 5.3.4 too big", "221 bye"],
                 "smtp: could not send email 1: 552 5.3.4 too big",
                 ["EHLO localhost", PLAIN, MAIL, RCPT, "DATA", "QUIT"], id="end-of-data"),
])
def test_error_reply_in_each_step(script, error, lines):
    with ScriptedServer([script]) as server:
        result = send(server)
    assert result.returncode == 1
    assert reply_text(result) == error
    assert server.lines == [lines]


def test_login_name_without_at_logs_in_then_fails_at_the_sender():
    script = ["220 mx", EHLO_AUTH, "235 ok", "221 bye"]
    with ScriptedServer([script]) as server:
        result = send(server, user="contact")
    assert result.returncode == 1
    assert reply_text(result) == ("smtp: could not send email 1: smtp: invalid address "
                                  "\"contact\": mail: missing '@' or angle-addr")
    plain = "AUTH PLAIN " + base64.b64encode(f"\0contact\0{PASSWORD}".encode()).decode()
    assert server.lines == [["EHLO localhost", plain, "QUIT"]]


def test_drop_at_mail_from_reconnects_and_delivers():
    first = ["220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN", "235 ok", DROP]
    # The second server would make a fresh choice pick LOGIN: the first one's stays.
    second = ["220 mx", "250-mx\r\n250 AUTH LOGIN", "235 ok", "250 ok", *OK_TAIL]
    with ScriptedServer([first, second]) as server:
        result = send(server)
    assert result.returncode == 0, result.stderr
    assert server.lines == [["EHLO localhost", PLAIN, MAIL],
                            ["EHLO localhost", PLAIN, MAIL, *SEND]]
    assert server.data[0] is None
    assert DATA_PATTERN.match(server.data[1])


def test_drop_every_time_gives_up_after_three_reconnections():
    dropping = ["220 mx", "250 mx", DROP]
    with ScriptedServer([dropping] * 5) as server:
        result = send(server)
    assert result.returncode == 1
    assert reply_text(result).startswith("smtp: could not send email 1: smtp: connection closed")
    assert server.lines == [["EHLO localhost", MAIL]] * 4


@pytest.mark.parametrize("options,error", [
    (["--reply-timeout-ms", "1000"], "smtp: no reply within 1 s"),
    (["--exchange-timeout-ms", "1500"], "smtp: the exchange took longer than 1500 ms"),
])
def test_server_that_stops_answering_is_given_up(options, error):
    with ScriptedServer([["220 mx", SILENT]]) as server:
        result = send(server, options=options)
    assert result.returncode == 1
    assert reply_text(result) == error
    assert server.lines == [["EHLO localhost"]]


def test_no_password_on_an_unencrypted_connection():
    script = ["220 mx", "250-mx\r\n250 AUTH PLAIN LOGIN", "221 bye"]
    with ScriptedServer([script], host="127.0.0.2") as server:
        result = send(server)
    assert result.returncode == 1
    assert result.stderr == b"cannot send email: unencrypted connection\n"
    assert server.lines == [["EHLO localhost", "QUIT"]]
    sent = bytes(server.raw[0])
    for secret in (PASSWORD.encode(), base64.b64encode(PASSWORD.encode()),
                   base64.b64encode(f"\0{USER}\0{PASSWORD}".encode())):
        assert secret not in sent


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback address")
def test_bracketed_ipv6_loopback_counts_as_local():
    script = ["220 mx", EHLO_AUTH, "235 ok", "250 ok", *OK_TAIL]
    with ScriptedServer([script], host="::1") as server:
        result = send(server, host="[::1]")
    assert result.returncode == 0, result.stderr
    assert server.lines == [["EHLO localhost", PLAIN, MAIL, *SEND]]


def test_connection_refused_names_the_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound but not listening: connections are refused
        result = subprocess.run([TOOL, "127.0.0.1", str(port), USER, PASSWORD, RECEIVER, *FIELDS],
                                capture_output=True, timeout=60)
    assert result.returncode == 1
    assert reply_text(result) == f"smtp: cannot connect to 127.0.0.1:{port}: Connection refused"


def echoing_server(mechanism):
    """A script whose final refusal repeats every line the client sent during the login."""
    sent = []

    def remember(reply):
        def answer(line):
            sent.append(line)
            return reply
        return answer

    def refuse(line):
        sent.append(line)
        return "535 5.7.8 you sent " + " | ".join(sent)

    prompts = ["334 VXNlcm5hbWU6", remember("334 UGFzc3dvcmQ6")] if mechanism == "LOGIN" else []
    return ["220 mx", "250-mx\r\n250 AUTH " + mechanism, *prompts, refuse, "501 cancelled",
            "221 bye"]


@pytest.mark.parametrize("mechanism,error", [
    ("PLAIN", "535 5.7.8 you sent AUTH PLAIN [redacted]"),
    ("LOGIN", "535 5.7.8 you sent [redacted] | [redacted]"),
])
def test_credentials_echoed_by_the_server_are_not_logged(mechanism, error):
    with ScriptedServer([echoing_server(mechanism)]) as server:
        result = send(server)
    assert result.returncode == 1
    assert reply_text(result) == error
    log = result.stderr.decode()
    for secret in (PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
                   base64.b64encode(USER.encode()).decode(), PLAIN.split()[-1]):
        assert secret not in log
