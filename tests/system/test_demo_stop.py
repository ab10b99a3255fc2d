"""scripts/demo run by make on a terminal, as `make demo` runs it: the ports come from the
environment, and Ctrl-C ends it with status 0, without make's "Error 130", every port free
again."""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess

import pytest

from harness import BUILD, REPO, free_port

pytestmark = pytest.mark.skipif(
    not (shutil.which("make") and (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"))),
    reason="make and nginx are needed (scripts/install-deps demo installs nginx)")


def read_until(fd, marker, limit=60.0):
    """What the terminal shows until `marker` appears, or until the program ends."""
    out = b""
    while marker not in out:
        ready, _, _ = select.select([fd], [], [], limit)
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's other side closed: the program ended
            break
        if not chunk:
            break
        out += chunk
    return out


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_ctrl_c_ends_make_demo_with_status_0(tmp_path):
    ports = {"CONTACTD_DEMO_SITE_PORT": free_port(), "CONTACTD_DEMO_API_PORT": free_port(),
             "CONTACTD_DEMO_SMTP_PORT": free_port()}
    # The demo target's last step alone: installing and building are not what is tested.
    (tmp_path / "Makefile").write_text(f"demo:\n\t{REPO}/scripts/demo\n")
    env = dict(os.environ, CONTACTD_BUILD_DIR=str(BUILD),
               **{name: str(port) for name, port in ports.items()})
    env.pop("CONTACTD_DEMO_FOREGROUND", None)
    env.pop("MAKEFLAGS", None)
    pid, fd = pty.fork()
    if pid == 0:  # the child: a session whose terminal is the pty, as a login shell's
        os.chdir(tmp_path)
        os.execvpe("make", ["make", "-s", "demo"], env)
    try:
        shown = read_until(fd, b"Press Ctrl-C to stop")
        assert b"The demo runs" in shown, shown.decode(errors="replace")
        assert f"http://127.0.0.1:{ports['CONTACTD_DEMO_SITE_PORT']}/".encode() in shown
        assert all(listening(port) for port in ports.values())
        os.write(fd, b"\x03")  # Ctrl-C, as typed: the terminal sends SIGINT to its foreground
        shown += read_until(fd, b"\0never")
        _, status = os.waitpid(pid, 0)
        pid = 0
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)
    text = shown.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 0, text
    assert "Error" not in text and "Interrupt" not in text, text
    assert not any(listening(port) for port in ports.values())


def test_a_port_that_is_not_a_number_is_refused():
    env = dict(os.environ, CONTACTD_BUILD_DIR=str(BUILD), CONTACTD_DEMO_API_PORT="80a")
    proc = subprocess.run([str(REPO / "scripts/demo")], env=env, capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1
    assert proc.stderr == "demo: CONTACTD_DEMO_API_PORT should be a port number, 1 to 65535 " \
                          "(not '80a')\n"
