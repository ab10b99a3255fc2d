"""Helpers for the system tests: start the built binaries against generated
configuration files and talk to them over loopback."""

import contextlib
import http.client
import json
import os
import random
import shutil
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest
from aiosmtpd.smtp import SMTP

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CONTACTD_BUILD_DIR", REPO / "build"))
CONTACTD = BUILD / "contactd"
TESTSEAM = BUILD / "tests" / "contactd-testseam"
SEND_CONTACT_MAIL = BUILD / "tests" / "send-contact-mail"
DEMO = REPO / "scripts" / "demo"
SITE = REPO / "examples" / "site"
# The browser tests' drivers (Node.js, playwright-core, axe-core).
DRIVER_DIR = REPO / "tests" / "browser"
# The Redis store's key prefix: a captcha is kept under PREFIX + its identifier.
PREFIX = "contactd:captcha:"


# Its own generator: tests that seed the shared one must not all pick the same ports.
_port_choice = random.Random()


def _ports_below_ephemeral():
    """Ports that the kernel never hands to an outgoing connection: those between
    10000 and the start of its ephemeral range, or None when that range starts low."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return (10000, first - 1) if first - 10000 >= 4096 else None


def free_port(host="127.0.0.1"):
    """A port that nothing holds now, for a server the test starts next. Chosen at
    random below the ephemeral range where there is room: a port from bind(0) is one
    that the many client sockets of tests running in parallel may take meanwhile."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    span = _ports_below_ephemeral()
    for _ in range(100 if span else 0):
        port = _port_choice.randint(*span)
        with socket.socket(family) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def refusing_port(host="127.0.0.1"):
    """A socket bound to a loopback port but not listening: connections to the
    port are refused, and, unlike a port from free_port(), no other process can
    take it meanwhile. Hand it to ScriptedSmtp(sock=...) to start listening."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.bind((host, 0))
    return s


def wait_until(predicate, timeout=10.0, step=0.02):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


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


def write_config(path, tables="", **keys):
    """The file of `keys`, then `tables` (TOML text such as [[contact_form]] entries)."""
    path.write_text("".join(f"{k} = {toml_value(v)}\n" for k, v in keys.items()) + tables)
    return path


@contextlib.contextmanager
def small_tmpfs(path, size="64k"):
    """A tmpfs of `size` mounted at `path` (made) for the block; the test is skipped
    where mounting is not allowed."""
    import pytest

    path.mkdir(exist_ok=True)
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
            capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (needs root and mount rights)")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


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

    def start(self, seam=False, binary=None, wrapper=(), tables="", **overrides):
        """Starts the service (the test-seam build with `seam`), behind the command
        line `wrapper` when one is given, such as prlimit; `tables` is TOML text written
        after the keys. A port of its own choosing that another test took first is chosen
        anew."""
        for _ in range(5):
            keys = self.config(**overrides)
            self.count += 1
            conf = write_config(self.tmp / f"server{self.count}.conf", tables, **keys)
            stderr_path = self.tmp / f"stderr{self.count}.txt"
            exe = binary or (TESTSEAM if seam else CONTACTD)
            with open(stderr_path, "wb") as err:
                proc = subprocess.Popen([*wrapper, str(exe), "-c", str(conf)], stderr=err,
                                        stdin=subprocess.DEVNULL)
            svc = Service(proc, keys["bind_host"], keys["bind_port"], stderr_path,
                          Path(keys.get("captcha_directory", "")))
            self.services.append(svc)
            try:
                wait_listening(svc)
                return svc
            except AssertionError:
                taken = "cannot listen at" in svc.stderr() and "in use" in svc.stderr()
                if "bind_port" in overrides or not taken:
                    raise
        raise AssertionError("no free port for contactd in five tries")

    def stop_all(self):
        for svc in self.services:
            svc.stop()


def listening_ports(pid):
    """The TCP ports process `pid` listens on, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def wait_listening(svc, timeout=10):
    """Returns once `svc.proc` itself listens on `svc.port`: a connection alone could
    reach another test's server that took the port first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if svc.proc.poll() is not None:
            raise AssertionError(f"contactd exited with {svc.proc.returncode}: {svc.stderr()}")
        try:
            if svc.port in listening_ports(svc.proc.pid):
                return
        except OSError:  # the process is ending: the next look says so
            pass
        time.sleep(0.02)
    raise AssertionError("contactd did not start listening")


class SmtpRecorder:
    """An aiosmtpd server on loopback that keeps every message it receives; the receivers
    in `refuse_rcpt` get 550 at RCPT."""

    def __init__(self, host="127.0.0.1", refuse_rcpt=()):
        from aiosmtpd.controller import Controller

        self.refuse_rcpt = set(refuse_rcpt)
        self.messages = []
        self.cond = threading.Condition()
        self.host = host
        self.port = free_port(host)
        self.controller = Controller(self, hostname=host, port=self.port)
        self.controller.start()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse_rcpt:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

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


class ScriptedSmtp:
    """A mail server on loopback, a thread per connection, that follows the dialogue
    until `stop_at`: "silent" stops answering after the greeting, "data" closes in the
    middle of the message, "final" closes before the final reply, "hold" keeps the
    final reply back until close() (or gives it at release()), "quit" never answers
    QUIT; otherwise the final reply comes after `delay` seconds. Each connection's RCPT gets the next of `rcpt` (the last one for all
    later connections). Records the raw data of every message it replied to."""

    def __init__(self, stop_at=None, rcpt=("250 OK",), delay=0.0, sock=None):
        self.stop_at = stop_at
        self.rcpt = list(rcpt)
        self.delay = delay
        self.data = []
        self.in_data = 0  # messages whose data has arrived
        self.connections = 0
        self.conns = []
        self.cond = threading.Condition()
        self.closing = threading.Event()
        self.released = threading.Event()
        if sock is not None:
            sock.listen()
            self.sock = sock
        else:
            self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                rcpt = self.rcpt[min(self.connections, len(self.rcpt) - 1)]
                self.connections += 1
                self.conns.append(conn)
            threading.Thread(target=self.session, args=(conn, rcpt), daemon=True).start()

    def session(self, conn, rcpt):
        f = conn.makefile("rb")
        try:
            conn.sendall(b"220 scripted ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                cmd = line.strip().upper()
                if self.stop_at == "silent":
                    continue
                if cmd.startswith(b"EHLO") or cmd.startswith(b"HELO"):
                    conn.sendall(b"250 scripted\r\n")
                elif cmd.startswith(b"MAIL"):
                    conn.sendall(b"250 OK\r\n")
                elif cmd.startswith(b"RCPT"):
                    conn.sendall(rcpt.encode() + b"\r\n")
                elif cmd == b"DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    if self.stop_at == "data":
                        f.readline()
                        return
                    raw = b""
                    while not raw.endswith(b"\r\n.\r\n"):
                        chunk = f.readline()
                        if not chunk:
                            return
                        raw += chunk
                    with self.cond:
                        self.in_data += 1
                        self.cond.notify_all()
                    if self.stop_at == "final":
                        return  # the message is in, the reply never comes
                    if self.stop_at == "hold":
                        while not self.closing.wait(0.02):
                            if self.released.is_set():
                                break
                        if not self.released.is_set():
                            return
                    time.sleep(self.delay)
                    with self.cond:
                        self.data.append(raw)
                        self.cond.notify_all()
                    conn.sendall(b"250 2.0.0 queued\r\n")
                elif cmd == b"QUIT":
                    if self.stop_at == "quit":
                        self.closing.wait()
                        return
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"500 what\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def wait_for(self, count, timeout=30):
        """The raw data of the first `count` messages replied to, or of those there are."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.data) >= count, timeout=timeout)
            return list(self.data)

    def wait_in_data(self, count, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: self.in_data >= count, timeout=timeout)

    def release(self):
        """Held final replies are given now."""
        self.released.set()

    def close(self):
        self.closing.set()
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass



# The contact form.

FORM = {
    "name": "Ada Lovelace",
    "email": "ada@example.org",
    "phone": "+44 20 1234",
    "company": "Analytical Engines",
    "message": "Hello,\nplease call me back.",
}


def send(svc, timeout=30, **fields):
    """POSTs `fields` as the contact form; the status and the body of the answer."""
    status, _, body = svc.request("POST", "/api/contact/send", body=json.dumps(fields).encode(),
                                  timeout=timeout)
    return status, body


def form_for(svc, captcha_id, digits=None, **overrides):
    """FORM answering `captcha_id` with `digits` (by default the right ones, from the test
    seam), with `overrides` applied."""
    fields = dict(FORM, captchaId=captcha_id,
                  captchaDigits=svc.answer(captcha_id) if digits is None else digits)
    fields.update(overrides)
    return fields


def send_answer(svc, captcha_id, digits):
    """send() of FORM answering `captcha_id` with `digits`."""
    return send(svc, **form_for(svc, captcha_id, digits))


def pictures(svc):
    """The names of the files in the service's captcha directory, sorted."""
    return sorted(p.name for p in svc.captcha_dir.iterdir())


# The metrics listener.

def http_get(port, path, method="GET"):
    """One request to 127.0.0.1:`port`: the status, the response and the body as text."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, resp, resp.read().decode()
    finally:
        conn.close()


def parse_metrics(text):
    """Every sample of an exposition, by series as written ('name{labels}')."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def scrape(port):
    """The samples of the metrics listener on `port`."""
    status, _, text = http_get(port, "/metrics")
    assert status == 200, text
    return parse_metrics(text)


# Redis.

def resp_encode(args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def resp_read(f):
    line = f.readline()
    kind, rest = line[:1], line[1:-2]
    if kind in (b"+", b"-"):
        return rest.decode() if kind == b"+" else RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = f.read(n + 2)[:-2]
        return data.decode()
    if kind == b"*":
        return [resp_read(f) for _ in range(int(rest))]
    raise AssertionError(f"unexpected reply {line!r}")


class RedisServer:
    """redis-server on a free loopback port with its own directory and no persistence."""

    def __init__(self, tmp_path, password=None):
        assert shutil.which("redis-server"), "redis-server is missing: run scripts/install-deps"
        self.dir = tmp_path / "redis"
        self.dir.mkdir(exist_ok=True)
        self.password = password
        self.proc = None
        # A port that another test took first is chosen anew.
        for attempt in range(5):
            self.port = free_port()
            (self.dir / "redis.log").unlink(missing_ok=True)
            try:
                self.start()
                return
            except AssertionError:
                if attempt == 4 or "in use" not in (self.dir / "redis.log").read_text():
                    raise

    def url(self, db=0, password=None):
        auth = f":{password}@" if password else ""
        return f"redis://{auth}127.0.0.1:{self.port}/{db}"

    def start(self):
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                "--dir", str(self.dir), "--save", "", "--appendonly", "no",
                "--daemonize", "no", "--logfile", str(self.dir / "redis.log")]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, (self.dir / "redis.log").read_text()
            try:
                # Its own listener, not another test's server that took the port first.
                if self.port in listening_ports(self.proc.pid) and self.command("PING") == "PONG":
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def command(self, *args, db=0):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            f = s.makefile("rb")
            prefix = []
            if self.password:
                prefix.append(("AUTH", self.password))
            if db:
                prefix.append(("SELECT", str(db)))
            for p in prefix:
                s.sendall(resp_encode(p))
                assert resp_read(f) == "OK"
            s.sendall(resp_encode(args))
            return resp_read(f)


# nginx in front, as the demo runs it.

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


# ---------------------------------------------------------------- TLS peers and SMTP servers

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(directory, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
            "-subj", f"/CN=contactd test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return os.path.join(directory, f"{name}.pem")


def make_server_cert(directory, ca, name, alt_names):
    with open(os.path.join(directory, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=mail test", cwd=directory)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
            cwd=directory)
    return os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")


def server_context(cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert)
    return context


def loopback_with_port(port):
    """A loopback address other than 127.0.0.1 on which `port` can be bound, or None."""
    for last in range(23, 60):
        host = f"127.0.0.{last}"
        try:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, port))
            return host
        except OSError:
            continue
    return None


class UsualLoginPrompts(SMTP):
    # The prompts most servers send; aiosmtpd's own are "User Name\0" and "Password\0".
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


def contact(svc):
    """One accepted contact through the running service: the mail-out's status code."""
    return send(svc, timeout=20, **form_for(svc, svc.new_captcha()))[0]


def chromium_or_skip():
    """Debian's Chromium, or the test skips."""
    path = shutil.which("chromium") or (
        "/usr/bin/chromium" if os.access("/usr/bin/chromium", os.X_OK) else None)
    if not path:
        pytest.skip("Chromium is not installed (Debian package chromium; scripts/install-deps "
                    "installs it where the package can be had)")
    return path


def browser_driver_ready():
    """playwright-core and axe-core in tests/browser/node_modules, from the lock file; it
    never downloads a browser (the Debian one is used)."""
    modules = DRIVER_DIR / "node_modules"
    if not all((modules / name / "package.json").exists()
               for name in ("playwright-core", "axe-core")):
        assert shutil.which("npm"), "npm is missing: scripts/install-deps installs nodejs and npm"
        env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=DRIVER_DIR, env=env, check=True, timeout=240)


# rspamd.

# The rspamd configuration of the tests: one scanner worker on loopback, no controller,
# no DNS (a resolver that nothing answers), no module that looks anything up (only the
# rules of RSPAMD_RULES are loaded), and a three-word list of domain suffixes instead of
# the public one, whose compilation takes ten seconds. Scores are therefore fixed: GTUBE
# rejects, and a message holding "contactd-test-score-N" scores N.
RSPAMD_CONF = """\
options {{
    pidfile = "{dir}/rspamd.pid";
    filters = "";
    explicit_modules = [];
    dns {{ nameserver = ["127.0.0.1:1"]; timeout = 100ms; retransmits = 1; }}
    local_addrs = [];
    url_tld = "{dir}/tld.dat";
    hs_cache_dir = "{dir}/";
    cache_file = "{dir}/symbols.cache";
    control_socket = "{dir}/rspamd.sock mode=0600";
    history_file = "{dir}/history";
    rrd = "{dir}/rspamd.rrd";
    stats_file = "{dir}/stats.ucl";
    dynamic_conf = "{dir}/dynamic";
    tempdir = "{dir}";
}}
logging {{
    type = "file";
    filename = "{dir}/rspamd.log";
    level = "info";
}}
actions {{
    reject = 15;
    rewrite_subject = 10;
    add_header = 6;
    greylist = 4;
    subject = "***SPAM*** %s";
}}
lua = "{dir}/rules.lua";
worker "normal" {{
    bind_socket = "127.0.0.1:{port}";
    count = 1;
    mime = true;
}}
"""
RSPAMD_RULES = """\
rspamd_config:register_symbol({
  name = 'CONTACTD_TEST_SCORE',
  score = 1.0,
  callback = function(task)
    for _, part in ipairs(task:get_text_parts() or {}) do
      local n = tostring(part:get_content()):match('contactd%-test%-score%-(%d+%.?%d*)')
      if n then return true, tonumber(n) end
    end
    return false
  end
})
"""
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"


class RspamdServer:
    """Debian's rspamd with the tests' own configuration in a directory of its own, on a
    free loopback port; as root its workers run as _rspamd. Stopped by its process id."""

    def __init__(self, port=None):
        assert shutil.which("rspamd"), "rspamd is missing: run scripts/install-deps rspamd"
        import tempfile

        # Not under pytest's directory, which the _rspamd user cannot enter.
        self.dir = Path(tempfile.mkdtemp(prefix="contactd-rspamd-"))
        self.proc = None
        # A port of its own choosing that another test took first is chosen anew.
        for attempt in range(1 if port else 5):
            self.port = port or free_port()
            try:
                self.start()
                return
            except AssertionError:
                self.stop()
                if port or attempt == 4 or "Address already in use" not in self.log():
                    self.close()
                    raise

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        path = self.dir / "rspamd.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self):
        (self.dir / "rspamd.conf").write_text(RSPAMD_CONF.format(dir=self.dir, port=self.port))
        (self.dir / "rules.lua").write_text(RSPAMD_RULES)
        (self.dir / "tld.dat").write_text("com\norg\nnet\n")
        (self.dir / "rspamd.log").unlink(missing_ok=True)
        args = ["rspamd", "-f", "-c", str(self.dir / "rspamd.conf")]
        if os.geteuid() == 0:
            shutil.chown(self.dir, "_rspamd", "_rspamd")
            for p in self.dir.iterdir():
                shutil.chown(p, "_rspamd", "_rspamd")
            args += ["-u", "_rspamd", "-g", "_rspamd"]
        # A session of its own: its workers are stopped with it, as one group.
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.log()
            try:
                if self.port in listening_ports(self.proc.pid) and \
                        http_get(self.port, "/ping")[2].strip() == "pong":
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("rspamd did not start: " + self.log())

    def check(self, message, **headers):
        """rspamd's own verdict on `message` (bytes), as JSON."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", "/checkv2", body=message, headers=headers)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            import signal

            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
