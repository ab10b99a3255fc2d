"""The shared store where operators run Redis: over TLS (certificates made here
with the openssl command), as an ACL user, and behind Sentinel with a master,
a replica and three sentinels, the master killed while captchas are issued and
answered."""

import json
import shutil
import subprocess
import threading
import time

import pytest

from harness import free_port, listening_ports

FORM = {
    "name": "Ada Lovelace",
    "email": "ada@example.org",
    "phone": "",
    "company": "",
    "message": "Hello from the shared store.",
}
MASTER = "contactd-main"


class RedisProcess:
    """redis-server (or redis-sentinel) with `args` on a free loopback port; started
    again on a new port when another test took the port first."""

    def __init__(self, workdir, name, args=(), sentinel_conf=None, tls_port=False):
        exe = "redis-sentinel" if sentinel_conf is not None else "redis-server"
        assert shutil.which(exe), f"{exe} is missing: run scripts/install-deps test"
        self.dir = workdir / name
        self.dir.mkdir(exist_ok=True)
        self.proc = None
        for attempt in range(5):
            self.port = free_port()
            log = self.dir / "redis.log"
            log.unlink(missing_ok=True)
            ports = ["--port", "0", "--tls-port", str(self.port)] if tls_port else [
                "--port", str(self.port)]
            common = ports + ["--bind", "127.0.0.1", "--dir", str(self.dir),
                              "--daemonize", "no", "--logfile", str(log)]
            if sentinel_conf is not None:
                conf = self.dir / "sentinel.conf"  # rewritten by the sentinel
                conf.write_text(sentinel_conf)
                argv = [exe, str(conf), *common, *args]
            else:
                argv = [exe, *common, "--save", "", "--appendonly", "no", *args]
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait(log):
                return
            if attempt == 4 or "in use" not in log.read_text(errors="replace"):
                raise AssertionError(f"{exe} did not start: {log.read_text(errors='replace')}")

    def _wait(self, log):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.port in listening_ports(self.proc.pid):
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        self.stop()
        return False

    def cli(self, *args, extra=()):
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *extra,
                              *args], capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        return out.stdout.decode().strip()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def redis_procs():
    started = []
    yield started
    for p in started:
        p.stop()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=d)


def make_cert(d, name, ca, san):
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
            cwd=d)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, a server certificate for localhost only (not 127.0.0.1, so that the
    name check shows), a client certificate, and a CA that signed none of them."""
    d = tmp_path_factory.mktemp("certs")
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    make_cert(d, "server", "ca", "DNS:localhost")
    make_cert(d, "client", "ca", "DNS:contactd-client")
    make_cert(d, "impostor", "other-ca", "DNS:localhost")
    return d


def tls_args(certs, clients="no"):
    return ["--tls-cert-file", str(certs / "server.pem"), "--tls-key-file",
            str(certs / "server.key"), "--tls-ca-cert-file", str(certs / "ca.pem"),
            "--tls-auth-clients", clients, "--requirepass", "tls-s3cret"]


def send(svc, captcha_id, digits):
    body = json.dumps(dict(FORM, captchaId=captcha_id, captchaDigits=digits)).encode()
    status, _, _ = svc.request("POST", "/api/contact/send", body=body, timeout=30)
    return status


def new_captcha(svc):
    status, _, body = svc.request("POST", "/api/captcha/new", timeout=30)
    return status, (json.loads(body)["id"] if status == 200 else None)


def wrong(digits):
    return "".join(str((int(d) + 1) % 10) for d in digits)


def start(service, smtp, url, **keys):
    return service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port,
                         captcha_store=url, **keys)


def round_trip(svc):
    """A captcha issued, a wrong answer refused on another one, and a right answer."""
    status, cid = new_captcha(svc)
    if status != 200:
        return status
    spent = new_captcha(svc)[1]
    assert send(svc, spent, wrong(svc.answer(spent))) == 418
    return send(svc, cid, svc.answer(cid))


# --- TLS ---------------------------------------------------------------------------------


@pytest.mark.parametrize("case", [
    # (URL host, keys beyond the URL, server asks for a client certificate, env, outcome)
    ("localhost", {"ca": "ca"}, "no", {}, 200),
    ("localhost", {"ca": "ca", "client": True}, "yes", {}, 200),
    ("localhost", {}, "no", {"SSL_CERT_FILE": "ca"}, 200),  # the system's roots, as set
    ("localhost", {"ca": "other-ca"}, "no", {}, "certificate verify failed"),
    ("localhost", {}, "no", {"SSL_CERT_FILE": "other-ca"}, "certificate verify failed"),
    ("127.0.0.1", {"ca": "ca"}, "no", {}, "certificate is not valid for 127.0.0.1"),
    ("localhost", {"ca": "ca"}, "yes", {}, "redis localhost:"),  # no client certificate
], ids=["ca-file", "client-cert", "ssl-cert-file", "other-ca", "other-ssl-cert-file",
        "name-mismatch", "client-cert-missing"])
def test_tls(service, smtp, certs, redis_procs, tmp_path, monkeypatch, case):
    host, keys, clients, env, outcome = case
    server = RedisProcess(tmp_path, "tls", tls_args(certs, clients), tls_port=True)
    redis_procs.append(server)
    for name, ca in env.items():
        monkeypatch.setenv(name, str(certs / f"{ca}.pem"))
    extra = {}
    if "ca" in keys:
        extra["captcha_store_ca_file"] = str(certs / f"{keys['ca']}.pem")
    if keys.get("client"):
        extra["captcha_store_cert_file"] = str(certs / "client.pem")
        extra["captcha_store_key_file"] = str(certs / "client.key")
    svc = start(service, smtp, f"rediss://:tls-s3cret@{host}:{server.port}/0", **extra)
    if outcome == 200:
        assert round_trip(svc) == 200, svc.stderr()
        assert svc.stderr() == ""
    else:
        assert new_captcha(svc)[0] == 500
        assert outcome in svc.stderr(), svc.stderr()
        assert "ERROR: captcha store unavailable: redis " in svc.stderr()
    assert "tls-s3cret" not in svc.stderr()


def test_tls_sends_the_server_name(service, smtp, certs):
    # A TLS server that shows the right certificate only to a client naming
    # "localhost" (SNI), and an impostor's to any other.
    port = free_port()
    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-quiet",
         "-cert", str(certs / "impostor.pem"), "-key", str(certs / "impostor.key"),
         "-servername", "localhost",
         "-cert2", str(certs / "server.pem"), "-key2", str(certs / "server.key")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while port not in listening_ports(server.pid):
            assert server.poll() is None and time.monotonic() < deadline, "s_server did not start"
            time.sleep(0.02)
        ca = str(certs / "ca.pem")
        svc = start(service, smtp, f"rediss://localhost:{port}/0", captcha_store_ca_file=ca)
        # The handshake passes (the certificate for the name sent); the server, not
        # being Redis, then fails the command.
        assert new_captcha(svc)[0] == 500
        assert f"redis localhost:{port}: " in svc.stderr()
        assert "certificate verify failed" not in svc.stderr(), svc.stderr()
        # No name goes out for an IP address: the impostor's chain is refused.
        by_address = start(service, smtp, f"rediss://127.0.0.1:{port}/0",
                           captcha_store_ca_file=ca)
        assert new_captcha(by_address)[0] == 500
        err = by_address.stderr()
        assert "certificate verify failed" in err and "not valid for" not in err, err
    finally:
        server.kill()
        server.wait(timeout=10)


def test_tls_store_with_an_unusable_client_key_does_not_start(service, smtp, certs, tmp_path):
    # The key of another certificate: readable, so accepted at load, refused at start.
    svc_keys = dict(captcha_store_cert_file=str(certs / "client.pem"),
                    captcha_store_key_file=str(certs / "server.key"))
    with pytest.raises(AssertionError, match="exited with 1"):
        start(service, smtp, "rediss://localhost:1/0", **svc_keys)
    err = service.services[-1].stderr()
    assert err.startswith("ERROR: captcha store: cannot load captcha_store_key_file ")
    assert err.count("\n") == 1


# --- ACL users ---------------------------------------------------------------------------


def test_acl_user(service, smtp, redis_procs, tmp_path):
    # Allowed only what the store needs, as the documents advise.
    user, password = "contactd-app-7q", "acl-s3cret"
    server = RedisProcess(tmp_path, "acl", ["--user", "default", "off", "--user", user, "on",
                                            f">{password}", "~contactd:*", "+set", "+get", "+getdel"])
    redis_procs.append(server)
    svc = start(service, smtp, f"redis://{user}:{password}@127.0.0.1:{server.port}/0")
    assert round_trip(svc) == 200
    assert svc.stderr() == ""
    # A wrong password: refused by Redis, and neither the user nor a password in the log.
    bad = start(service, smtp, f"redis://{user}:wrong-pw@127.0.0.1:{server.port}/0")
    assert new_captcha(bad)[0] == 500
    err = bad.stderr()
    assert "AUTH refused: WRONGPASS" in err
    for secret in (user, "wrong-pw", password):
        assert secret not in err


# --- Sentinel ----------------------------------------------------------------------------


def sentinel_conf(master_port):
    return (f"sentinel monitor {MASTER} 127.0.0.1 {master_port} 2\n"
            f"sentinel down-after-milliseconds {MASTER} 1000\n"
            f"sentinel failover-timeout {MASTER} 10000\n"
            f"sentinel parallel-syncs {MASTER} 1\n")


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def sentinel_set(redis_procs, tmp_path):
    """A master, its replica and three sentinels that know both and each other."""
    master = RedisProcess(tmp_path, "master")
    redis_procs.append(master)
    replica = RedisProcess(tmp_path, "replica", ["--replicaof", "127.0.0.1", str(master.port)])
    redis_procs.append(replica)
    sentinels = []
    for i in range(3):
        s = RedisProcess(tmp_path, f"sentinel{i}", sentinel_conf=sentinel_conf(master.port))
        redis_procs.append(s)
        sentinels.append(s)
    wait_for(lambda: "master_link_status:up" in replica.cli("INFO", "replication"),
             "the replica to sync")
    for s in sentinels:
        wait_for(lambda s=s: s.cli("SENTINEL", "replicas", MASTER).count("flags") == 1 and
                 s.cli("SENTINEL", "sentinels", MASTER).count("flags") == 2,
                 "the sentinels to know the replica and each other")
    return master, replica, sentinels


def test_sentinel_failover_under_load(service, smtp, sentinel_set):
    master, replica, sentinels = sentinel_set
    hosts = ",".join(f"127.0.0.1:{s.port}" for s in sentinels)
    svc = start(service, smtp, f"redis-sentinel://{hosts}/0#{MASTER}")
    assert round_trip(svc) == 200

    # Captchas issued before the kill and answered after it, and captchas answered
    # right up to the kill: one answer each, whatever happens next.
    issued, answered = [], []
    for group in (issued, answered):
        for _ in range(50):
            status, cid = new_captcha(svc)
            assert status == 200
            group.append((cid, svc.answer(cid)))
    for cid, digits in answered:
        assert send(svc, cid, digits) == 200

    master.stop()
    killed = time.monotonic()
    outcomes = {"new": {}, "right": {}, "wrong": {}}
    recovered = None
    # Issue-and-answer pairs until the service has served well for a while after the
    # failover; bounded in count and time.
    deadline = killed + 40
    pairs = 0
    while time.monotonic() < deadline and pairs < 5000:
        pairs += 1
        status, cid = new_captcha(svc)
        outcomes["new"][status] = outcomes["new"].get(status, 0) + 1
        if status != 200:
            assert status == 500
            continue
        other = new_captcha(svc)[1]
        digits = svc.answer(cid)
        right = send(svc, cid, digits)
        outcomes["right"][right] = outcomes["right"].get(right, 0) + 1
        # An answer the store could not judge is 500, never 418; a wrong one never 200.
        assert right in (200, 500), right
        if other is not None:
            w = send(svc, other, wrong(svc.answer(other)))
            outcomes["wrong"][w] = outcomes["wrong"].get(w, 0) + 1
            assert w in (418, 500), w
        if right == 200 and recovered is None:
            recovered = time.monotonic() - killed
        if recovered is not None and time.monotonic() - killed > recovered + 2:
            break
    assert recovered is not None, f"no captcha answered after the master was killed: {outcomes}"
    new_master = sentinels[0].cli("SENTINEL", "get-master-addr-by-name", MASTER).split()
    assert new_master[1] == str(replica.port)
    # Serving again, without a restart.
    for _ in range(20):
        assert round_trip(svc) == 200

    again = sum(send(svc, cid, digits) == 200 for cid, digits in answered)
    lost = sum(send(svc, cid, digits) == 418 for cid, digits in issued)
    print(f"\nfailover: first answer {recovered:.2f} s after the kill; outcomes {outcomes}; "
          f"answered before the kill and answerable again: {again} of {len(answered)}; "
          f"issued before the kill and lost: {lost} of {len(issued)}")
    assert again == 0
    assert svc.proc.poll() is None
    assert "ERROR: captcha store unavailable: redis master " + MASTER in svc.stderr()


def test_sentinel_switch_moves_connections_to_the_new_master(service, smtp, sentinel_set):
    # A failover asked of the sentinels: the old master stays up and becomes a replica,
    # so only the sentinels' announcement (or its READONLY answers) can move the service.
    master, replica, sentinels = sentinel_set
    hosts = ",".join(f"127.0.0.1:{s.port}" for s in sentinels)
    svc = start(service, smtp, f"redis-sentinel://{hosts}/0#{MASTER}")
    assert round_trip(svc) == 200
    assert sentinels[1].cli("SENTINEL", "failover", MASTER) == "OK"
    wait_for(lambda: sentinels[0].cli("SENTINEL", "get-master-addr-by-name",
                                      MASTER).split()[1:] == [str(replica.port)],
             "the sentinels to promote the replica")
    wait_for(lambda: "role:slave" in master.cli("INFO", "replication"),
             "the old master to follow the new one")
    results = []
    for _ in range(200):
        status, cid = new_captcha(svc)
        results.append(status)
        if status == 200:
            # Written to the new master, never to the replica.
            assert replica.cli("EXISTS", "contactd:captcha:" + cid) == "1"
            assert send(svc, cid, svc.answer(cid)) == 200
            if results[-5:] == [200] * 5:
                break
    assert results[-5:] == [200] * 5, results
    assert set(results) <= {200, 500}
