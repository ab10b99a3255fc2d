"""Helpers for the system tests: start the built binaries against generated
configuration files and talk to them over loopback."""

import http.client
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CONTACTD_BUILD_DIR", REPO / "build"))
CONTACTD = BUILD / "contactd"
TESTSEAM = BUILD / "tests" / "contactd-testseam"


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ipv6_loopback():
    """Whether this machine has the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    text = str(value).replace("\\", "\\\\").replace('"', '\\"')
    return f'"{text}"'


def write_config(path, **keys):
    path.write_text("".join(f"{k} = {toml_value(v)}\n" for k, v in keys.items()))
    return path


def run_once(args, cwd=None, timeout=10):
    """Runs contactd to completion (for start-up failures and help)."""
    proc = subprocess.run([str(CONTACTD), *args], cwd=cwd, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Service:
    def __init__(self, proc, host, port, stderr_path, captcha_dir):
        self.proc = proc
        self.host = host
        self.port = port
        self.stderr_path = stderr_path
        self.captcha_dir = captcha_dir

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp, resp.read()
        finally:
            conn.close()

    def new_captcha(self):
        import json

        status, _, body = self.request("POST", "/api/captcha/new")
        assert status == 200, (status, body)
        return json.loads(body)["id"]

    def answer(self, captcha_id):
        """The digits of a captcha, from the test seam."""
        status, _, body = self.request("GET", f"/test/captcha/answer?id={captcha_id}")
        assert status == 200, (status, body)
        return body.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class ServiceRunner:
    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.services = []
        self.count = 0

    def config(self, **overrides):
        """The keys of a working configuration, with `overrides` applied."""
        captcha_dir = self.tmp / "captcha"
        captcha_dir.mkdir(exist_ok=True)
        keys = dict(
            bind_host="127.0.0.1",
            bind_port=free_port(),
            smtp_host="127.0.0.1",
            smtp_port=1,
            smtp_username="contact@example.com",
            smtp_password="secret",
            smtp_receiver="office@example.com",
            captcha_directory=str(captcha_dir),
        )
        keys.update(overrides)
        return {k: v for k, v in keys.items() if v is not None}

    def start(self, seam=False, binary=None, **overrides):
        keys = self.config(**overrides)
        self.count += 1
        conf = write_config(self.tmp / f"server{self.count}.conf", **keys)
        stderr_path = self.tmp / f"stderr{self.count}.txt"
        exe = binary or (TESTSEAM if seam else CONTACTD)
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([str(exe), "-c", str(conf)], stderr=err, stdin=subprocess.DEVNULL)
        svc = Service(proc, keys["bind_host"], keys["bind_port"], stderr_path,
                      Path(keys.get("captcha_directory", "")))
        self.services.append(svc)
        wait_listening(svc)
        return svc

    def stop_all(self):
        for svc in self.services:
            svc.stop()


def wait_listening(svc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if svc.proc.poll() is not None:
            raise AssertionError(f"contactd exited with {svc.proc.returncode}: {svc.stderr()}")
        try:
            with socket.create_connection((svc.host, svc.port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("contactd did not start listening")


class SmtpRecorder:
    """An aiosmtpd server on loopback that keeps every message it receives."""

    def __init__(self, host="127.0.0.1"):
        from aiosmtpd.controller import Controller

        self.messages = []
        self.cond = threading.Condition()
        self.host = host
        self.port = free_port(host)
        self.controller = Controller(self, hostname=host, port=self.port)
        self.controller.start()

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.messages.append(envelope)
            self.cond.notify_all()
        return "250 OK"

    def wait_for(self, count=1, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: len(self.messages) >= count, timeout=timeout)
            return list(self.messages)

    def stop(self):
        self.controller.stop()
