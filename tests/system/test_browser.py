"""The example contact page in headless Chromium, against the demo's stack:
nginx set up by scripts/demo from examples/nginx.conf, the test-seam build
(which tells the digits) and an SMTP peer that records every message."""

import email
import email.policy
import json
import os
import shutil
import subprocess

import pytest

from harness import BUILD, REPO, ServiceRunner, SmtpRecorder, free_port, wait_listening

DEMO = REPO / "scripts" / "demo"
SITE = REPO / "examples" / "site"
DRIVER_DIR = REPO / "tests" / "browser"


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


class Front:
    """nginx as the demo runs it (scripts/demo nginx-conf), on a test port."""

    def __init__(self, tmp, backend_port, captcha_dir, site=SITE, site_conf=None):
        self.host = "127.0.0.1"
        self.port = free_port()
        self.dir = tmp / "nginx"
        subprocess.run([str(DEMO), "nginx-conf", str(self.dir), str(self.port), str(backend_port),
                        str(site), str(captcha_dir)], check=True, timeout=30)
        if site_conf is not None:  # another site, listening on self.port, in the same frame
            (self.dir / "site.conf").write_text(site_conf(self.port))
        self.stderr_path = tmp / "nginx-stderr.txt"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [nginx_binary(), "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                 "-e", "stderr", "-g", "daemon off;"],
                stdin=subprocess.DEVNULL, stderr=err)
        wait_listening(self)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the master stops its workers
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class RefusingSmtp(SmtpRecorder):
    """Records accepted messages; refuses those marked "[refuse]"."""

    def __init__(self):
        self.refused = []
        super().__init__()

    async def handle_DATA(self, server, session, envelope):
        if b"[refuse]" in envelope.content:
            self.refused.append(envelope)
            return "554 5.7.1 refused by the test"
        return await super().handle_DATA(server, session, envelope)


def chromium_or_skip():
    path = shutil.which("chromium") or ("/usr/bin/chromium" if os.access("/usr/bin/chromium", os.X_OK) else None)
    if not path:
        pytest.skip("Chromium is not installed (Debian package chromium; scripts/install-deps "
                    "installs it where the package can be had)")
    return path


def playwright_ready():
    """playwright-core in tests/browser/node_modules, from the lock file; it
    never downloads a browser (the Debian one is used)."""
    if (DRIVER_DIR / "node_modules" / "playwright-core" / "package.json").exists():
        return
    assert shutil.which("npm"), "npm is missing: scripts/install-deps installs nodejs and npm"
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                   cwd=DRIVER_DIR, env=env, check=True, timeout=240)


@pytest.fixture(scope="module")
def visit(tmp_path_factory):
    """Runs the whole visit once; the tests below read its report."""
    chromium = chromium_or_skip()
    playwright_ready()
    tmp = tmp_path_factory.mktemp("browser")
    smtp = RefusingSmtp()
    runner = ServiceRunner(tmp)
    front = None
    try:
        # Both spam traps on: a person's path through the page must trip neither.
        svc = runner.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                           honeypot_field="website", min_fill_time="1s")
        front = Front(tmp, svc.port, svc.captcha_dir)
        out = tmp / "screenshots"
        out.mkdir()
        proc = subprocess.run(
            ["node", str(DRIVER_DIR / "drive.mjs"), chromium, front.url + "/",
             f"http://{svc.host}:{svc.port}", str(out)],
            cwd=DRIVER_DIR, capture_output=True, text=True, timeout=180)
        assert proc.returncode == 0, f"driver failed:\n{proc.stderr}\n{proc.stdout}"
        # Kept beside the build as well, to be looked at.
        shutil.copytree(out, BUILD / "test-output" / "browser", dirs_exist_ok=True)
        smtp.wait_for(1)
        yield dict(report=json.loads(proc.stdout), svc=svc, smtp=smtp, front=front, out=out)
    finally:
        if front:
            front.stop()
        runner.stop_all()
        smtp.stop()


def picture(visit, which):
    """The file of the picture on show after step `which`."""
    key = "id" if which == "first" else "picture"
    return visit["svc"].captcha_dir / f"{visit['report'][which][key]}.png"


def test_page_loads_a_captcha_picture(visit):
    first = visit["report"]["first"]
    assert len(first["id"]) == 20 and first["id"].isalnum()
    assert first["width"] == 240
    assert visit["report"]["pageErrors"] == []


def test_limits_are_checked_in_bytes_before_sending(visit):
    limits = visit["report"]["limits"]
    assert "Too long by 2 of at most 200 bytes" in limits["nameError"] and limits["nameInvalid"] == "true"
    assert "Too long by 1 of at most 10000 bytes" in limits["messageError"]
    assert limits["count"] == "10001 of 10000 bytes"
    assert limits["emailError"] == ""
    assert "correct the marked fields" in limits["status"]
    assert limits["focused"] == "name"
    # Nothing was sent, so the captcha on show is still the first one.
    assert limits["sends"] == 0
    assert limits["picture"] == visit["report"]["first"]["id"]


def test_wrong_answer_asks_again_with_a_new_picture(visit):
    retry = visit["report"]["retry"]
    assert retry["http"] == 418
    assert "did not match" in retry["status"]
    assert retry["picture"] != visit["report"]["first"]["id"]
    # The wrongly answered picture is left to its expiry.
    assert picture(visit, "first").exists()
    assert retry["name"] == "Zoë Müller"
    assert retry["message"] == "Grüße aus Köln!\nPlease call me back."
    assert retry["digits"] == "" and retry["focused"] == "captcha-digits"


def test_refused_mail_asks_to_check_and_gives_a_new_picture(visit):
    refused = visit["report"]["refused"]
    assert refused["http"] == 400
    assert "not sent" in refused["status"] and "check the fields" in refused["status"]
    assert refused["picture"] != visit["report"]["retry"]["picture"]
    assert refused["name"] == "Zoë Müller"
    # The right digits spent that captcha before the mail was tried.
    assert not picture(visit, "retry").exists()
    assert len(visit["smtp"].refused) == 1


def test_right_answer_sends_the_message(visit):
    sent = visit["report"]["sent"]
    assert sent["http"] == 200
    assert sent["statusClass"] == "ok" and "has been sent" in sent["status"]
    assert sent["name"] == "" and sent["message"] == "" and sent["count"] == "0 of 10000 bytes"
    # A fresh picture for a next message; the answered one is gone.
    assert sent["picture"] != visit["report"]["refused"]["picture"]
    assert picture(visit, "sent").exists() and not picture(visit, "refused").exists()
    [envelope] = visit["smtp"].messages
    body = email.message_from_bytes(envelope.content, policy=email.policy.default) \
        .get_payload(decode=True).decode("utf-8")
    for text in ("Zoë Müller", "zoe@example.org", "+49 221 555 0100", "Müller & Töchter",
                 "Grüße aus Köln!"):
        assert text in body
    assert visit["report"]["sends"] == 3


def test_the_honeypot_stays_empty_and_out_of_reach(visit):
    trap = visit["report"]["honeypot"]
    assert trap == {"value": "", "tabIndex": "-1", "hidden": "true", "onScreen": False}
    # The message above went out: neither trap caught the person.
    assert "as spam" not in visit["svc"].stderr()


def test_screenshots_are_saved(visit):
    for name in ("retry.png", "filled.png", "sent.png"):
        data = (visit["out"] / name).read_bytes()
        assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10000
