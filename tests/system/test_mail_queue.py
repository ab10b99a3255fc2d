"""The mail queue, the clean stop and the picture sweep, with real processes: a
mail server that is down and comes back, deferrals and refusals, SIGKILL while a
mail is stored or delivered, SIGTERM with mails in flight, a full disk, two
instances on one queue, and stale pictures."""

import json
import os
import random
import re
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from harness import (ScriptedSmtp, SmtpRecorder, form_for, free_port, refusing_port, run_once,
                     scrape, send, small_tmpfs, wait_until, write_config)


def entries(queue):
    return sorted(p for p in queue.iterdir() if p.name.endswith(".mail"))


def leftovers(queue):
    """Everything in the queue directory but its lock and an empty failed/."""
    names = sorted(p.name for p in queue.iterdir() if p.name not in ("lock", "failed"))
    return names + sorted("failed/" + p.name for p in (queue / "failed").iterdir())


def read_entry(path):
    """The fields of a queue entry file: numbers as ints, texts as bytes."""
    raw = path.read_bytes()
    header = b"contactd mail queue entry 1\n"
    assert raw.startswith(header)
    pos, fields = len(header), {}
    for name, text in [(b"first-failure", False), (b"attempts", False), (b"next-attempt", False),
                       (b"last-error", True), (b"from", True), (b"to", True), (b"data", True)]:
        end = raw.index(b"\n", pos)
        key, value = raw[pos:end].split(b" ")
        assert key == name
        pos = end + 1
        if text:
            fields[name.decode()] = raw[pos:pos + int(value)]
            pos += int(value) + 1
        else:
            fields[name.decode()] = int(value)
    assert raw[pos:] == b"end\n"
    return fields


def dot_stuffed(data):
    """The message as it goes over the wire after DATA."""
    lines = data.split(b"\r\n")
    out = b"\r\n".join(b"." + line if line.startswith(b".") else line for line in lines)
    if not out.endswith(b"\r\n"):
        out += b"\r\n"
    return out + b".\r\n"


def refused(svc):
    with socket.socket() as s:
        return s.connect_ex((svc.host, svc.port)) != 0


@pytest.fixture
def queue(tmp_path):
    path = tmp_path / "queue"
    path.mkdir()
    return path


@pytest.fixture
def peers():
    """Scripted mail servers (harness.ScriptedSmtp), closed after the test."""
    made = []
    yield lambda **kwargs: made.append(ScriptedSmtp(**kwargs)) or made[-1]
    for p in made:
        p.close()


def start(service, queue, smtp_port, **keys):
    return service.start(seam=True, smtp_host="127.0.0.1", smtp_port=smtp_port,
                         mail_queue_directory=str(queue), **keys)


def test_server_down_then_up_delivers_the_queued_bytes_once(service, queue, peers):
    reserved = refusing_port()  # nothing listens there yet
    port = reserved.getsockname()[1]
    svc = start(service, queue, port, mail_queue_retry="200ms")
    assert send(svc, **form_for(svc, svc.new_captcha())) == (200, b'{"success":true}')
    [entry] = entries(queue)
    assert svc.stderr() == (f"mail queued as {entry.name}: smtp: cannot connect to "
                            f"127.0.0.1:{port}: Connection refused\n")
    fields = read_entry(entry)
    assert fields["from"] == b"contact@example.com" and fields["to"] == b"office@example.com"
    assert fields["attempts"] == 1
    time.sleep(1)  # a few more attempts fail meanwhile
    peer = peers(sock=reserved)
    [raw] = peer.wait_for(1)
    assert raw == dot_stuffed(fields["data"])  # the very bytes composed at the first attempt
    assert wait_until(lambda: leftovers(queue) == [], timeout=30)
    time.sleep(1)
    assert len(peer.data) == 1


def test_the_queue_shows_in_the_metrics(service, queue):
    metrics_port = free_port()
    svc = start(service, queue, free_port(), mail_queue_retry="1h",
                metrics_address=f"127.0.0.1:{metrics_port}")
    assert send(svc, **form_for(svc, svc.new_captcha()))[0] == 200
    values = scrape(metrics_port)
    assert values["contactd_mail_queue_length"] == 1
    assert 0 <= values["contactd_mail_queue_oldest_seconds"] < 60
    assert values['contactd_mails_total{result="queued"}'] == 1
    assert values['contactd_mails_total{result="failed"}'] == 0


def test_a_deferral_then_acceptance(service, queue, peers):
    peer = peers(rcpt=["451 4.3.0 try again later", "250 ok"])
    svc = start(service, queue, peer.port, mail_queue_retry="1s")
    assert send(svc, **form_for(svc, svc.new_captcha())) == (200, b'{"success":true}')
    [entry] = entries(queue)
    data = read_entry(entry)["data"]
    assert read_entry(entry)["last-error"] == \
        b"smtp: could not send email 1: 451 4.3.0 try again later"
    assert peer.wait_for(1) == [dot_stuffed(data)]
    assert wait_until(lambda: leftovers(queue) == [], timeout=30)
    assert peer.connections == 2


def test_a_refusal_is_told_at_once_and_never_queued(service, queue, peers):
    peer = peers(rcpt=["550 5.1.1 no such user"])
    svc = start(service, queue, peer.port)
    assert send(svc, **form_for(svc, svc.new_captcha())) == (400, b'{"success":false}')
    assert svc.stderr() == "cannot send email: smtp: could not send email 1: 550 5.1.1 no such user\n"
    assert leftovers(queue) == []


def test_a_full_queue_refuses_more(service, queue):
    svc = start(service, queue, free_port(), mail_queue_max=1, mail_queue_retry="1h")
    assert send(svc, **form_for(svc, svc.new_captcha()))[0] == 200
    assert send(svc, **form_for(svc, svc.new_captcha())) == (400, b'{"success":false}')
    assert svc.stderr().splitlines()[-1].endswith(
        "; not queued: the mail queue holds its most, 1 mail")
    assert len(entries(queue)) == 1


def test_a_full_disk_gives_400_never_200(service, tmp_path):
    with small_tmpfs(tmp_path / "small") as small:
        svc = start(service, small, free_port(), mail_queue_retry="1h")
        filler = small / "filler"
        with open(filler, "wb", buffering=0) as f:
            try:
                while f.write(b"x" * 1024):
                    pass
            except OSError:
                pass
        long_text = "x" * 10000
        fields = form_for(svc, svc.new_captcha(), message=long_text)
        assert send(svc, **fields) == (400, b'{"success":false}')
        line = svc.stderr().splitlines()[-1]
        assert line.startswith("cannot send email: smtp: cannot connect to ")
        assert "; not queued: cannot write " in line and line.endswith("No space left on device")
        assert leftovers(small) == ["filler"]
        filler.unlink()
        assert send(svc, **form_for(svc, svc.new_captcha(), message=long_text))[0] == 200
        assert len(entries(small)) == 1


def test_a_second_instance_on_the_queue_is_refused(service, queue):
    first = start(service, queue, free_port())
    conf = write_config(service.tmp / "second.conf",
                        **service.config(mail_queue_directory=str(queue)))
    status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err == (f'ERROR: mail queue directory "{queue}" is in use by another process '
                   f"(pid {first.proc.pid})\n")


def test_a_missing_queue_directory_is_refused(service, tmp_path):
    conf = write_config(service.tmp / "missing.conf",
                        **service.config(mail_queue_directory=str(tmp_path / "nowhere")))
    status, _, err = run_once(["-c", str(conf)])
    assert (status, err) == (1, f'ERROR: cannot use mail queue directory "{tmp_path}/nowhere": '
                                "No such file or directory\n")


def visitors_send(svc, tokens):
    """Each token's message sent by a visitor of its own at once; the tokens answered 200."""
    forms = {t: form_for(svc, svc.new_captcha(), message=f"message {t} end") for t in tokens}
    accepted, lock = [], threading.Lock()

    def go(token):
        try:
            status, _ = send(svc, **forms[token])
        except OSError:
            return
        if status == 200:
            with lock:
                accepted.append(token)

    threads = [threading.Thread(target=go, args=(t,)) for t in tokens]
    for t in threads:
        t.start()
    return threads, accepted


def delivered_tokens(recorder):
    found = []
    for envelope in recorder.messages:
        found += re.findall(rb"message (tok-\d+-\d+) end", envelope.content)
    return [t.decode() for t in found]


def drain_and_check(service, queue, accepted, delivered=()):
    """Starts one more instance against a working server and checks that every mail
    answered 200 arrives at least once (here, or among `delivered` before) and that the
    queue ends empty."""
    smtp = SmtpRecorder()
    try:
        start(service, queue, smtp.port)
        arrived = lambda: set(delivered) | set(delivered_tokens(smtp))  # noqa: E731
        assert wait_until(lambda: leftovers(queue) == [] and set(accepted) <= arrived(),
                          timeout=60), (leftovers(queue), sorted(set(accepted) - arrived()))
    finally:
        smtp.stop()


def test_sigkill_while_mails_are_stored_loses_no_200(service, queue):
    random.seed(7)
    reserved = refusing_port()
    down = reserved.getsockname()[1]
    accepted = []
    for round_ in range(10):
        svc = start(service, queue, down, mail_queue_retry="1h")
        threads, got = visitors_send(svc, [f"tok-{round_}-{i}" for i in range(6)])
        time.sleep(random.uniform(0, 0.3))
        svc.proc.send_signal(signal.SIGKILL)
        svc.proc.wait(10)
        for t in threads:
            t.join(30)
        accepted += got
    reserved.close()
    assert accepted, "no round got as far as a stored mail"
    drain_and_check(service, queue, accepted)


def test_sigkill_while_mails_are_delivered_loses_none(service, queue, peers):
    random.seed(11)
    svc = start(service, queue, free_port(), mail_queue_retry="1h")
    threads, accepted = visitors_send(svc, [f"tok-0-{i}" for i in range(40)])
    for t in threads:
        t.join(60)
    assert len(accepted) == 40 and len(entries(queue)) == 40
    svc.stop()
    # Each delivery takes a while, so that the kills fall in the middle of some.
    peer = peers(delay=0.2)
    for _ in range(6):
        svc = start(service, queue, peer.port)
        time.sleep(random.uniform(0.1, 0.5))
        svc.stop()  # SIGKILL
    assert len(entries(queue)) < 40, "no delivery got through before a kill"
    earlier = [t.decode() for raw in peer.data for t in re.findall(rb"message (tok-\d+-\d+) end", raw)]
    drain_and_check(service, queue, accepted, earlier)


@pytest.mark.parametrize("with_queue", [False, True], ids=["no-queue", "queue"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_answers_the_mails_in_flight_then_exits_0(service, queue, peers, with_queue, signum):
    peer = peers(delay=1.5)
    keys = dict(mail_queue_directory=str(queue)) if with_queue else {}
    svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port, **keys)
    threads, accepted = visitors_send(svc, [f"tok-0-{i}" for i in range(3)])
    assert peer.wait_in_data(3)
    svc.proc.send_signal(signum)
    # The listener closes at once; the visitors in flight are still answered.
    assert wait_until(lambda: refused(svc), timeout=5)
    for t in threads:
        t.join(30)
    assert sorted(accepted) == [f"tok-0-{i}" for i in range(3)]
    assert svc.proc.wait(30) == 0
    name = signal.Signals(signum).name
    last = svc.stderr().splitlines()[-1]
    assert re.fullmatch(rf"stopped on {name} after [0-9.]+m?s: every request answered"
                        + ("; 0 mails queued" if with_queue else ""), last), last
    assert len(peer.data) == 3
    if with_queue:
        assert leftovers(queue) == []


@pytest.mark.parametrize("with_queue", [False, True], ids=["no-queue", "queue"])
def test_a_mail_still_sending_when_the_stop_times_out(service, queue, peers, with_queue):
    peer = peers(stop_at="hold")
    keys = dict(mail_queue_directory=str(queue), mail_queue_retry="1h") if with_queue else {}
    svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port,
                        shutdown_timeout="1s", **keys)
    threads, accepted = visitors_send(svc, ["tok-0-0"])
    assert peer.wait_in_data(1)
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(30) == 0
    for t in threads:
        t.join(30)
    last = svc.stderr().splitlines()[-1]
    if with_queue:
        # Left queued, and the visitor told so.
        assert accepted == ["tok-0-0"]
        assert re.fullmatch(r"stopped on SIGTERM after [0-9.]+s: every request answered; "
                            r"1 mail queued", last), last
        [entry] = entries(queue)
        assert read_entry(entry)["last-error"] == b"still sending when the service stopped"
    else:
        assert accepted == []
        assert re.fullmatch(r"stopped on SIGTERM after [0-9.]+s: 1 request unanswered", last), last


def test_a_second_signal_ends_at_once_with_status_1(service, peers):
    peer = peers(delay=20)
    svc = service.start(seam=True, smtp_host="127.0.0.1", smtp_port=peer.port)
    threads, _ = visitors_send(svc, ["tok-0-0"])
    assert peer.wait_in_data(1)
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    assert svc.proc.poll() is None  # still waiting for the mail
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(5) == 1
    assert svc.stderr().splitlines()[-1] == "SIGTERM while stopping: stopped at once"


def test_an_idle_service_stops_at_once(service):
    # Ending within the wait, far short of its stop's time, shows it did not wait for it.
    svc = service.start(shutdown_timeout="1h")
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(10) == 0
    assert re.fullmatch(r"stopped on SIGTERM after [0-9.]+m?s: every request answered\n",
                        svc.stderr()), svc.stderr()


PICTURE_ID = "Ab3456789012345678Yz"


def plant(directory, name, age):
    path = directory / name
    path.write_bytes(b"x")
    old = time.time() - age
    os.utime(path, (old, old))
    return path


@pytest.mark.parametrize("sweep", [True, False], ids=["sweep", "no-sweep"])
def test_stale_pictures_are_swept_and_other_files_kept(service, tmp_path, sweep):
    captcha = tmp_path / "captcha"
    captcha.mkdir()
    stale = [plant(captcha, PICTURE_ID + ".png", 3600), plant(captcha, "B" + PICTURE_ID[1:] + ".wav", 3600),
             plant(captcha, "." + PICTURE_ID + ".png.3.tmp", 3600)]
    kept = [plant(captcha, "C" + PICTURE_ID[1:] + ".png", 0), plant(captcha, "notes.txt", 3600),
            plant(captcha, PICTURE_ID[1:] + ".png", 3600), plant(captcha, PICTURE_ID + ".PNG", 3600)]
    keys = dict(captcha_directory_sweep=True) if sweep else {}
    svc = service.start(captcha_expiration="2s", **keys)
    assert [p.exists() for p in stale] == [not sweep] * 3  # at start
    assert all(p.exists() for p in kept[1:])
    # Later: once per lifetime (here 2 s), whatever has outlived it.
    late = plant(captcha, "D" + PICTURE_ID[1:] + ".png", 3600)
    if sweep:
        assert wait_until(lambda: not late.exists() and not kept[0].exists(), timeout=10)
    else:
        time.sleep(3)
        assert late.exists() and kept[0].exists()
    assert all(p.exists() for p in kept[1:])
    assert svc.stderr() == ""


def test_a_hung_quit_after_the_250_leaves_nothing_queued(service, queue, peers):
    # The 250 after the data is the delivery; a server that then never answers QUIT
    # must not keep the mail waiting until the stop gives up on it (and sends it again).
    peer = peers(stop_at="quit")
    svc = start(service, queue, peer.port, shutdown_timeout="1s", mail_queue_retry="1h")
    threads, accepted = visitors_send(svc, ["tok-0-0"])
    assert len(peer.wait_for(1)) == 1
    svc.proc.send_signal(signal.SIGTERM)  # while QUIT hangs
    assert svc.proc.wait(30) == 0
    for t in threads:
        t.join(30)
    assert accepted == ["tok-0-0"]
    assert leftovers(queue) == []
    assert svc.stderr().splitlines()[-1].endswith("; 0 mails queued")


def test_a_250_read_after_the_stop_gave_up_removes_the_entry(service, queue, peers):
    peer = peers(stop_at="hold")
    svc = start(service, queue, peer.port, shutdown_timeout="1s", mail_queue_retry="1h")
    threads, accepted = visitors_send(svc, ["tok-0-0"])
    assert peer.wait_in_data(1)
    svc.proc.send_signal(signal.SIGTERM)
    # The stop's time runs out: the mail is kept and the visitor answered...
    assert wait_until(lambda: len(entries(queue)) == 1, timeout=30)
    for t in threads:
        t.join(30)
    assert accepted == ["tok-0-0"]
    # ... then the server's 250 comes while the process still lives: it decides.
    peer.release()
    assert svc.proc.wait(30) == 0
    assert leftovers(queue) == []
    assert "(attempt 1, kept while it was still sending)" in svc.stderr()


def test_the_visitor_waits_no_longer_than_the_first_attempt_bound(service, queue, peers):
    peer = peers(delay=3)
    svc = start(service, queue, peer.port, mail_queue_first_attempt="200ms",
                mail_queue_retry="1h")
    assert send(svc, **form_for(svc, svc.new_captcha())) == (200, b'{"success":true}')
    # Answered while the server still holds its reply; the mail is safe meanwhile.
    assert peer.data == [] and len(entries(queue)) == 1
    assert read_entry(entries(queue)[0])["last-error"] == b"still sending after 200ms"
    assert len(peer.wait_for(1)) == 1
    assert wait_until(lambda: leftovers(queue) == [], timeout=30)
    time.sleep(0.5)
    assert peer.connections == 1 and len(peer.data) == 1  # the 250 removed it: no second copy


def test_files_that_are_not_entries_cannot_freeze_the_queue(service, queue):
    fifos = ["20250307T090500Z-00000000000000a1.mail", "20250307T090500Z-00000000000000a2.mail"]
    for name in fifos:
        os.mkfifo(queue / name)
    link = "20250307T090500Z-00000000000000a3.mail"
    os.symlink("/dev/zero", queue / link)
    svc = start(service, queue, free_port(), mail_queue_retry="1h")
    form = json.dumps(form_for(svc, svc.new_captcha())).encode()
    status, _, body = svc.request("POST", "/api/contact/send", body=form, timeout=20)
    assert (status, body) == (200, b'{"success":true}')
    moved = sorted(fifos + [link])
    assert wait_until(lambda: sorted(p.name for p in (queue / "failed").iterdir()) == moved,
                      timeout=30)
    assert len(entries(queue)) == 1
    err = svc.stderr()
    for name in moved:
        assert (f'ERROR: mail queue: "{queue}/{name}" moved to failed/: cannot read it: '
                "not a regular file of an entry's size") in err


def test_a_mail_given_up_after_its_lifetime_fires_the_alert(service, queue, tmp_path):
    metrics_port = free_port()
    svc = start(service, queue, free_port(), mail_queue_retry="100ms",
                mail_queue_lifetime="500ms", metrics_address=f"127.0.0.1:{metrics_port}")
    assert send(svc, **form_for(svc, svc.new_captcha()))[0] == 200
    assert wait_until(lambda: len(list((queue / "failed").iterdir())) == 1, timeout=30)
    assert wait_until(lambda: scrape(metrics_port)['contactd_mails_total{result="expired"}'] == 1)
    values = scrape(metrics_port)
    assert values['contactd_mails_total{result="queued"}'] == 1
    assert values['contactd_mails_total{result="failed"}'] == 0
    assert values["contactd_smtp_exchange_seconds_count"] >= 2  # the retries are timed too
    # The README's alert rules, evaluated on the counter as scraped before and after.
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    rules = re.search(r"```yaml\n(groups:\n  - name: contactd\n.*?)```", readme, re.S).group(1)
    (tmp_path / "rules.yml").write_text(rules)
    (tmp_path / "test.yml").write_text(f"""rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'contactd_mails_total{{result="expired"}}'
        values: '0 0 {int(values['contactd_mails_total{result="expired"}'])}'
      - series: 'contactd_mails_total{{result="failed"}}'
        values: '0 0 0'
    alert_rule_test:
      - eval_time: 2m
        alertname: ContactMailFailing
        exp_alerts:
          - exp_labels: {{result: expired}}
""")
    status, out, err = run_once_promtool(tmp_path)
    assert status == 0, out + err


def run_once_promtool(directory):
    import subprocess
    done = subprocess.run(["promtool", "test", "rules", "test.yml"], cwd=directory,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr
