"""POST /api/captcha/new end to end: answers, picture files and their removal."""

import json
import re
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import pictures, wait_until

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_issue_writes_picture_before_answering(service):
    svc = service.start()
    status, resp, body = svc.request("POST", "/api/captcha/new", body=b"ignored")
    assert status == 200
    assert resp.getheader("Content-Type") == "application/json"
    answer = json.loads(body)
    assert list(answer) == ["success", "id"] and answer["success"] is True
    assert re.fullmatch(r"[A-Za-z0-9]{20}", answer["id"])
    assert len(body) == 44
    picture = svc.captcha_dir / (answer["id"] + ".png")
    data = picture.read_bytes()
    assert data.startswith(PNG_SIGNATURE)
    if shutil.which("pngcheck"):
        subprocess.run(["pngcheck", "-q", str(picture)], check=True)
    assert svc.stderr() == ""


@pytest.mark.parametrize("method", ["GET", "PUT", "HEAD", "post", "DELETE", "OPTIONS"])
def test_other_methods_get_405_and_no_picture(service, method):
    svc = service.start()
    status, resp, body = svc.request(method, "/api/captcha/new")
    assert status == 405
    if method != "HEAD":
        assert body == b'{"success":false}'
    assert resp.getheader("Content-Length") == "17"
    assert pictures(svc) == []


def test_each_request_gets_its_own_picture(service):
    svc = service.start()
    with ThreadPoolExecutor(max_workers=32) as pool:
        ids = list(pool.map(lambda _: svc.new_captcha(), range(300)))
    assert len(set(ids)) == 300
    assert pictures(svc) == sorted(i + ".png" for i in ids)


def test_missing_directory_gives_500_every_time(service):
    missing = service.tmp / "no" / "such" / "dir"
    svc = service.start(captcha_directory=str(missing))
    for _ in range(2):
        status, _, body = svc.request("POST", "/api/captcha/new")
        assert (status, body) == (500, b'{"success":false}')
    lines = svc.stderr().splitlines()
    assert len(lines) == 2
    for line in lines:
        assert re.fullmatch(rf'ERROR: cannot write file "{missing}/[A-Za-z0-9]{{20}}\.png": .+', line)
    assert not missing.exists()


def test_picture_removed_after_lifetime(service):
    svc = service.start(captcha_expiration="1s")
    started = time.monotonic()
    first = svc.new_captcha()
    second = svc.new_captcha()
    assert pictures(svc) == sorted([first + ".png", second + ".png"])
    assert wait_until(lambda: pictures(svc) == [], timeout=5)
    assert time.monotonic() - started >= 0.9
    assert svc.stderr() == ""


def test_zero_lifetime_removes_at_once(service):
    svc = service.start(captcha_expiration=0)
    svc.new_captcha()
    assert wait_until(lambda: pictures(svc) == [], timeout=2)


def test_picture_already_gone_is_silent(service):
    svc = service.start(captcha_expiration="300ms")
    captcha_id = svc.new_captcha()
    (svc.captcha_dir / (captcha_id + ".png")).unlink()
    time.sleep(0.8)
    svc.new_captcha()  # the service still answers
    assert svc.stderr() == ""


def test_threads_stay_constant_while_removals_wait(service):
    svc = service.start(captcha_expiration="1h")

    def threads():
        status = open(f"/proc/{svc.proc.pid}/status").read()
        return int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))

    # Warm up past the store's first collection, which may start its worker.
    with ThreadPoolExecutor(max_workers=16) as pool:
        list(pool.map(lambda _: svc.new_captcha(), range(200)))
        before = threads()
        list(pool.map(lambda _: svc.new_captcha(), range(3000)))
    assert len(pictures(svc)) == 3200
    assert threads() == before


def test_live_cap_refuses_with_503_until_a_removal(service):
    svc = service.start(captcha_max_live=3, captcha_expiration="3s")
    for _ in range(3):
        svc.new_captcha()
    started = time.monotonic()
    for _ in range(20):
        status, _, body = svc.request("POST", "/api/captcha/new")
        assert (status, body) == (503, b'{"success":false}')
    took = time.monotonic() - started
    assert len(pictures(svc)) == 3
    # One line per second at most, whatever the number of refusals.
    lines = svc.stderr().splitlines()
    assert 1 <= len(lines) <= int(took) + 2
    assert set(lines) == {"ERROR: too many live captchas (3), refusing new ones"}
    assert wait_until(lambda: pictures(svc) == [], timeout=8)
    svc.new_captcha()


def test_no_cap_by_default(service):
    svc = service.start(captcha_expiration="1h")
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda _: svc.new_captcha(), range(50)))
    assert len(pictures(svc)) == 50


@pytest.mark.parametrize("lifetime", [9223372036854775807, "2562047h47m16s"])
def test_a_near_endless_lifetime_keeps_the_picture_and_its_place(service, lifetime):
    # The removal deadline must not wrap into the past: the picture stays as
    # long as its captcha, and it keeps its place under the cap.
    svc = service.start(captcha_expiration=lifetime, captcha_max_live=1)
    captcha_id = svc.new_captcha()
    time.sleep(0.3)
    assert pictures(svc) == [captcha_id + ".png"]
    status, _, _ = svc.request("POST", "/api/captcha/new")
    assert status == 503
