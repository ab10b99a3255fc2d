"""scripts/demo run by make on a terminal, as `make demo` runs it: the ports come from the
environment, and Ctrl-C ends it with status 0, without make's "Error 130", every port free
again; its switches (make demo POW=N PICTURE=0), and its messages naming the file the operator
edits."""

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


def demo_env(**more):
    env = dict(os.environ, CONTACTD_BUILD_DIR=str(BUILD), CONTACTD_DEMO_SITE_PORT=str(free_port()),
               CONTACTD_DEMO_API_PORT=str(free_port()), CONTACTD_DEMO_SMTP_PORT=str(free_port()))
    for name in ("CONTACTD_DEMO_FOREGROUND", "CONTACTD_DEMO_PROOF_OF_WORK",
                 "CONTACTD_DEMO_PICTURE", "MAKEFLAGS"):
        env.pop(name, None)
    env.update(more)
    return env


@pytest.mark.parametrize("switches, message", [
    ({"CONTACTD_DEMO_PICTURE": "0"},
     "demo: CONTACTD_DEMO_PICTURE=0 (make demo PICTURE=0) needs a proof of work, which stands in "
     "for the picture: for example make demo POW=128 PICTURE=0\n"),
    ({"CONTACTD_DEMO_PICTURE": "no"},
     "demo: CONTACTD_DEMO_PICTURE (make demo PICTURE=...) should be 0 or 1 (not 'no')\n"),
    ({"CONTACTD_DEMO_PROOF_OF_WORK": "high"},
     "demo: CONTACTD_DEMO_PROOF_OF_WORK (make demo POW=...) should be a difficulty, a whole "
     "number such as 128 (not 'high')\n"),
])
def test_a_switch_that_cannot_work_is_refused(switches, message):
    proc = subprocess.run([str(REPO / "scripts/demo")], env=demo_env(**switches),
                          capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stderr) == (1, message)


def test_make_demo_passes_its_switches_to_the_script():
    shown = subprocess.run(["make", "-s", "-n", "-C", str(REPO), "demo", "POW=128", "PICTURE=0"],
                           capture_output=True, text=True, timeout=30, env=demo_env())
    assert shown.returncode == 0, shown.stderr
    assert "CONTACTD_DEMO_PROOF_OF_WORK='128' CONTACTD_DEMO_PICTURE='0' scripts/demo" in \
        shown.stdout.splitlines(), shown.stdout
    plain = subprocess.run(["make", "-s", "-n", "-C", str(REPO), "demo"], capture_output=True,
                           text=True, timeout=30, env=demo_env())
    assert plain.stdout.splitlines()[-1].strip() == "scripts/demo", plain.stdout


def test_a_refusal_names_the_file_the_operator_edits():
    """The demo runs a copy of examples/demo.conf that is gone when the message is read."""
    proc = subprocess.run([str(REPO / "scripts/demo")],
                          env=demo_env(CONTACTD_DEMO_PROOF_OF_WORK="100001"),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1
    conf = REPO / "examples/demo.conf"
    assert (f"ERROR: bad value for 'captcha_proof_of_work' in config file \"{conf}\": should be 0 "
            "(off) or a positive integer of at most 100000") in proc.stderr.splitlines(), proc.stderr
    assert "contactd-demo." not in proc.stderr
    assert proc.stderr.rstrip().endswith("demo: contactd did not start (see above)"), proc.stderr


@pytest.mark.skipif(not all((REPO / "examples/site" / name).exists()
                             for name in ("pow.wasm", "pow-simd.wasm")),
                    reason="the page's proof of work needs its WebAssembly (the target site_wasm)")
def test_the_demo_without_a_picture_asks_for_the_proof_of_work_alone():
    import json
    import urllib.request

    env = demo_env(CONTACTD_DEMO_PROOF_OF_WORK="1", CONTACTD_DEMO_PICTURE="0")
    proc = subprocess.Popen([str(REPO / "scripts/demo")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        shown = read_until(proc.stdout.fileno(), b"Press Ctrl-C to stop").decode(errors="replace")
        assert "a proof of work of difficulty 1 and no picture" in shown, shown
        api = int(env["CONTACTD_DEMO_API_PORT"])
        request = urllib.request.Request(f"http://127.0.0.1:{api}/api/captcha/new", data=b"",
                                         method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            body = json.loads(answer.read())
        assert body["pow"]["difficulty"] == 1 and body["pow"]["picture"] is False, body
        proc.send_signal(signal.SIGINT)
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert not listening(api)
