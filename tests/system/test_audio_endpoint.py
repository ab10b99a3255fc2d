"""POST /api/captcha/audio end to end: off unless configured, the audio of a
live captcha written beside its picture without spending it, the same file
every time, and gone with the picture (answered or expired)."""

import json
import struct
import time

import pytest

from harness import form_for, pictures, send



def ask(svc, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    status, _, answer = svc.request("POST", "/api/captcha/audio", body=data)
    return status, answer


def wav_format(data):
    """(channels, rate, bits) of a PCM WAV, checking its framing."""
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt "
    assert struct.unpack("<I", data[4:8])[0] == len(data) - 8
    audio_format, channels, rate = struct.unpack("<HHI", data[20:28])
    bits = struct.unpack("<H", data[34:36])[0]
    assert audio_format == 1  # PCM
    return channels, rate, bits


def test_without_the_key_there_is_no_audio_endpoint(service):
    svc = service.start()
    cid = svc.new_captcha()
    status, _ = ask(svc, {"captchaId": cid})
    assert status == 404
    assert pictures(svc) == [cid + ".png"]


def test_audio_of_a_live_captcha_beside_its_picture(service, smtp):
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port, captcha_audio=True)
    cid = svc.new_captcha()
    assert ask(svc, {"captchaId": cid}) == (200, json.dumps(
        {"success": True, "id": cid}, separators=(",", ":")).encode())
    wav = (svc.captcha_dir / f"{cid}.wav").read_bytes()
    assert wav_format(wav) == (1, 16000, 8)
    assert 20000 < len(wav) <= 100000  # seconds of sound for six digits, in the stated budget
    # Asking again gives the identical file, and the captcha is not spent.
    assert ask(svc, {"captchaId": cid})[0] == 200
    assert (svc.captcha_dir / f"{cid}.wav").read_bytes() == wav
    assert send(svc, **form_for(svc, cid))[0] == 200
    # Answered: both files are gone, and there is no more audio for it.
    assert pictures(svc) == []
    assert ask(svc, {"captchaId": cid})[0] == 400
    assert svc.stderr() == ""


@pytest.mark.parametrize("body", [
    b"", b"{", b"[]", b'{"captchaId":1}', b"{}", b'{"captchaId":""}',
    b'{"captchaId":"AAAAAAAAAAAAAAAAAAAA"}',        # unknown
    b'{"captchaId":"../../../../../etc/passwd"}',    # never a path
    b'{"captchaId":"AAAAAAAAAAAAAAAAAAA/"}',
])
def test_bad_bodies_and_unknown_captchas_get_400(service, body):
    svc = service.start(captcha_audio=True)
    assert ask(svc, body) == (400, b'{"success":false}')
    assert pictures(svc) == []


def test_other_methods_get_405(service):
    svc = service.start(captcha_audio=True)
    status, _, body = svc.request("GET", "/api/captcha/audio")
    assert (status, body) == (405, b'{"success":false}')


def test_expired_captchas_get_no_audio_and_lose_theirs(service):
    svc = service.start(captcha_audio=True, captcha_expiration="1s", captcha_max_live=1)
    cid = svc.new_captcha()
    assert ask(svc, {"captchaId": cid})[0] == 200
    # The audio counts with its picture: still one place taken.
    assert svc.request("POST", "/api/captcha/new")[0] == 503
    time.sleep(1.3)
    # The memory store still holds the captcha (no collection ran), but its
    # lifetime has passed: no audio, and both files went at expiry.
    assert ask(svc, {"captchaId": cid})[0] == 400
    assert pictures(svc) == []
    assert svc.request("POST", "/api/captcha/new")[0] == 200


def test_languages_are_checked_at_load(service):
    from harness import run_once, write_config
    keys = service.config(captcha_audio_language="xx")
    conf = write_config(service.tmp / "bad.conf", **keys)
    status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert "bad value for 'captcha_audio_language'" in err and "should be one of" in err
