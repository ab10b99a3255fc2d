"""The demo's SMTP peer (scripts/demo-smtp-peer) prints a real contact mail of
the test-seam build as people read it, and the wire form beside it with --raw."""

import subprocess
import time

import pytest

from harness import REPO, free_port, send

PEER = REPO / "scripts" / "demo-smtp-peer"
MESSAGE = "Grüße aus Köln!\na = b, and a long line: " + "x" * 90


def wait_for(path, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = path.read_text()
        if text in found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"{path.name} has no {text!r}: {path.read_text()!r}")


class Peer:
    def __init__(self, tmp, raw):
        self.port = free_port()
        self.out = tmp / f"peer{self.port}.txt"
        self.err = tmp / f"peer{self.port}-stderr.txt"
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                [str(PEER), "--port", str(self.port), *(["--raw"] if raw else [])],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        wait_for(self.err, "listening")  # said once it listens

    def printed(self, ending):
        return wait_for(self.out, ending)

    def stop(self):
        self.proc.terminate()
        assert self.proc.wait(timeout=10) == 0


def send_contact(service, peer):
    svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port)
    captcha_id = svc.new_captcha()
    fields = dict(name="Zoë Müller", email="zoe@example.org", phone="", company="Töchter & Co",
                  message=MESSAGE, captchaId=captcha_id, captchaDigits=svc.answer(captcha_id))
    assert send(svc, **fields)[0] == 200


@pytest.mark.parametrize("raw", [False, True])
def test_peer_prints_the_mail_decoded(service, tmp_path, raw):
    peer = Peer(tmp_path, raw)
    try:
        send_contact(service, peer)
        text = peer.printed("=== end of mail 1 ===")
    finally:
        peer.stop()
    decoded, _, wire = text.partition("=== mail 1 as received ===")
    assert decoded.startswith("=== mail 1: from ")
    for line in ("Subject: Message from example.com", "name: Zoë Müller", "company: Töchter & Co",
                 *MESSAGE.splitlines()):
        assert f"\n{line}\n" in decoded
    # No transfer encoding left in the decoded view.
    assert "=C3" not in decoded and "=3D" not in decoded and "quoted-printable" not in decoded
    if raw:
        assert "Zo=C3=AB M=C3=BCller" in wire and "a =3D b" in wire
    else:
        assert wire == ""
