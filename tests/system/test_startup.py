"""Start-up of build/contactd: command line, configuration refusals, the
listener, and the router's own answers."""

import json
import socket

import pytest

from harness import CONTACTD, run_once, write_config

USAGE = f'Usage of {CONTACTD}:\n  -c string\n    \tConfig file (default "server.conf")\n'


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--h"], ["--help"], ["-c", "x.conf", "-h"]])
def test_help_prints_usage_and_exits_0(args, tmp_path):
    status, out, err = run_once(args, cwd=tmp_path)
    assert (status, out, err) == (0, "", USAGE)


@pytest.mark.parametrize(
    "args, message",
    [
        (["-x"], "flag provided but not defined: -x\n"),
        (["--verbose=1"], "flag provided but not defined: -verbose\n"),
        (["-c"], "flag needs an argument: -c\n"),
        (["---c", "a"], "bad flag syntax: ---c\n"),
        (["-=c"], "bad flag syntax: -=c\n"),
    ],
)
def test_wrong_command_line_exits_2_with_usage(args, message, tmp_path):
    status, out, err = run_once(args, cwd=tmp_path)
    assert (status, out, err) == (2, "", message + USAGE)


@pytest.mark.parametrize(
    "args, loaded",
    [
        ([], "server.conf"),
        (["-c", "other.conf"], "other.conf"),
        (["-c=other.conf"], "other.conf"),
        (["--c", "other.conf"], "other.conf"),
        (["-c", "a.conf", "-c", "b.conf"], "b.conf"),
        (["extra", "-c", "other.conf"], "server.conf"),
        (["--", "-c", "other.conf"], "server.conf"),
        (["-c", "-h"], "-h"),
    ],
)
def test_config_path_from_command_line(args, loaded, tmp_path):
    # None of the files exists, so the open message names the file that was chosen.
    status, _, err = run_once(args, cwd=tmp_path)
    assert status == 1
    assert err == f'ERROR: cannot open config file "{loaded}": No such file or directory\n'


def test_refused_configuration_prints_every_check_and_exits_1(tmp_path):
    conf = write_config(tmp_path / "bad.conf", bind_port=0, smtp_host="", captcha_width=0)
    status, out, err = run_once(["-c", str(conf)])
    q = f'"{conf}"'
    assert status == 1 and out == ""
    assert err == (
        f"ERROR: bad value for 'bind_port' in config file {q}: should be an integer in 1-65535\n"
        f"ERROR: missing value for 'smtp_host' in config file {q}\n"
        f"ERROR: bad value for 'smtp_port' in config file {q}: should be an integer in 1-65535\n"
        f"ERROR: missing value for 'smtp_username' in config file {q}\n"
        f"ERROR: missing value for 'smtp_password' in config file {q}\n"
        f"ERROR: missing value for 'smtp_receiver' in config file {q}\n"
        f"ERROR: missing value for 'captcha_directory' in config file {q}\n"
        f"ERROR: missing value for 'captcha_width' in config file {q}\n"
    )


def test_port_in_use_is_a_listen_failure(service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        conf = write_config(service.tmp / "s.conf", **service.config(bind_port=port))
        status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err.startswith(f"cannot listen at 127.0.0.1:{port}: ")
    assert err.endswith("\n") and err.count("\n") == 1


def test_ipv6_bind_host_is_bracketed_for_listening(service):
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    from harness import free_port

    svc = service.start(bind_host="::1", bind_port=free_port("::1"))
    status, _, _ = svc.request("GET", "/api/captcha/new")
    assert status == 405


def test_router_answers(service):
    svc = service.start()
    status, resp, body = svc.request("GET", "/nothing/here")
    assert status == 404
    assert body == b"404 page not found\n"
    assert resp.getheader("Content-Type") == "text/plain; charset=utf-8"
    assert resp.getheader("X-Content-Type-Options") == "nosniff"

    status, _, body = svc.request("POST", "/api/captcha/new/")
    assert (status, body) == (404, b"404 page not found\n")

    for path, location in [
        ("//api/captcha/new", "/api/captcha/new"),
        ("/api/./contact/send?x=1", "/api/contact/send?x=1"),
        ("/api/x/../captcha/new", "/api/captcha/new"),
    ]:
        status, resp, _ = svc.request("POST", path)
        assert (status, resp.getheader("Location")) == (301, location), path

    status, resp, body = svc.request("GET", "/api/contact/send")
    assert (status, body) == (405, b'{"success":false}')
    assert resp.getheader("Content-Type") == "application/json"
    assert resp.getheader("Content-Length") == "17"
    assert resp.getheader("Date")

    status, _, body = svc.request("POST", "/api/captcha/new?lang=de&x")
    assert status == 200 and json.loads(body)["success"] is True
