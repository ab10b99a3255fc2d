"""examples/nginx.conf as shipped, with only its ports, directories and
certificate moved to the test's: plain HTTP redirects to HTTPS on IPv4 and
IPv6, and the HTTPS server (HTTP/2 offered) serves the site and contactd."""

import http.client
import json
import re
import socket
import ssl
import subprocess

import pytest

from harness import REPO, Front, free_port, ipv6_loopback

EXAMPLE = (REPO / "examples" / "nginx.conf").read_text()


def replaced(text, old, new, count=1):
    text, n = re.subn(old, new, text, flags=re.M)
    assert n == count, f"examples/nginx.conf: {n} matches of {old!r}, {count} expected"
    return text


def make_cert(directory):
    key, cert = directory / "key.pem", directory / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=example.com", "-addext",
                    "subjectAltName=DNS:example.com,IP:127.0.0.1,IP:::1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture
def stack(service, tmp_path):
    svc = service.start()
    cert, key = make_cert(tmp_path)
    acme = tmp_path / "acme"
    (acme / ".well-known" / "acme-challenge").mkdir(parents=True)
    (acme / ".well-known" / "acme-challenge" / "token").write_text("proof")
    v6 = ipv6_loopback()
    https = free_port()

    def site_conf(http_port):
        text = EXAMPLE
        text = replaced(text, r"^(\s*)listen 80;", rf"\1listen 127.0.0.1:{http_port};")
        text = replaced(text, r"^(\s*)listen 443 ssl", rf"\1listen 127.0.0.1:{https} ssl")
        ipv6 = (rf"\1listen [::1]:{http_port};", rf"\1listen [::1]:{https} ssl") if v6 else ("", "")
        text = replaced(text, r"^(\s*)listen \[::\]:80;", ipv6[0])
        text = replaced(text, r"^(\s*)listen \[::\]:443 ssl", ipv6[1])
        text = replaced(text, r"ssl_certificate /\S+;", f"ssl_certificate {cert};")
        text = replaced(text, r"ssl_certificate_key /\S+;", f"ssl_certificate_key {key};")
        text = replaced(text, r"server 127\.0\.0\.1:8000;", f"server 127.0.0.1:{svc.port};")
        text = replaced(text, r"root /var/www/acme;", f'root "{acme}";')
        text = replaced(text, r"root /var/www/example\.com;", f'root "{REPO / "examples" / "site"}";')
        # The pictures and the audio files.
        return replaced(text, r"alias /run/contactd/\$1;", f'alias "{svc.captcha_dir}/$1";', count=2)

    front = Front(tmp_path, svc.port, svc.captcha_dir, site_conf=site_conf)
    context = ssl.create_default_context(cafile=str(cert))
    yield dict(svc=svc, front=front, https=https, v6=v6, context=context)
    front.stop()


def get(conn, method, path, headers=None):
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def hosts(stack):
    return ["127.0.0.1", "::1"] if stack["v6"] else ["127.0.0.1"]


def test_plain_http_redirects_to_https_on_ipv4_and_ipv6(stack):
    for host in hosts(stack):
        conn = http.client.HTTPConnection(host, stack["front"].port, timeout=10)
        status, headers, _ = get(conn, "GET", "/contact/?a=1", {"Host": "example.com"})
        assert (host, status, headers["Location"]) == \
            (host, 301, "https://example.com/contact/?a=1")
        # Nothing reaches contactd over plain HTTP.
        conn = http.client.HTTPConnection(host, stack["front"].port, timeout=10)
        assert get(conn, "POST", "/api/captcha/new")[0] == 301
    assert list(stack["svc"].captcha_dir.glob("*.png")) == []


def test_plain_http_serves_the_acme_challenges(stack):
    conn = http.client.HTTPConnection("127.0.0.1", stack["front"].port, timeout=10)
    status, _, body = get(conn, "GET", "/.well-known/acme-challenge/token")
    assert (status, body) == (200, b"proof")


def test_https_serves_the_site_and_contactd_on_ipv4_and_ipv6(stack):
    index = (REPO / "examples" / "site" / "index.html").read_bytes()
    for host in hosts(stack):
        def https():
            return http.client.HTTPSConnection(host, stack["https"], timeout=10,
                                               context=stack["context"])
        status, _, body = get(https(), "GET", "/")
        assert (host, status, body) == (host, 200, index)
        status, _, body = get(https(), "POST", "/api/captcha/new")
        assert status == 200
        picture = f"/captcha/{json.loads(body)['id']}.png"
        status, headers, body = get(https(), "GET", picture)
        assert (status, headers["Cache-Control"]) == (200, "no-store")
        assert body.startswith(b"\x89PNG")


def test_https_offers_http2(stack):
    context = stack["context"]
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", stack["https"]), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="example.com") as tls:
            assert tls.selected_alpn_protocol() == "h2"
