"""The example contact page in headless Chromium, against the demo's stack:
nginx set up by scripts/demo from examples/nginx.conf, the test-seam build
(which tells the digits) and an SMTP peer that records every message. axe-core
audits the page in every state the visit passes through.

The visit runs twice: against a service with captcha_audio on, where "Listen
to the digits" must play them, and against one without audio, where the page
must say so. A shorter visit runs against a service that asks for a proof of
work, with pictures and without."""

import contextlib
import email
import email.policy
import hashlib
import json
import os
import shutil
import subprocess

import pytest
from argon2.low_level import Type, hash_secret_raw

from harness import (BUILD, DRIVER_DIR, REPO, Front, ServiceRunner, SmtpRecorder,
                     browser_driver_ready, chromium_or_skip)


class RefusingSmtp(SmtpRecorder):
    """Records accepted messages; refuses those marked "[refuse]"."""

    def __init__(self):
        self.refused = []
        super().__init__()

    async def handle_DATA(self, server, session, envelope):
        if b"[refuse]" in envelope.content:
            self.refused.append(envelope)
            return "554 5.7.1 refused by the test"
        return await super().handle_DATA(server, session, envelope)


def playwright_ready():
    """The browser driver's npm folder (harness.browser_driver_ready) and the page's own
    WebAssembly, as the build makes it."""
    browser_driver_ready()
    for name in ("pow.wasm", "pow-simd.wasm"):
        assert (REPO / "examples/site" / name).exists(), \
            f"examples/site/{name} is missing: build the target site_wasm"


@contextlib.contextmanager
def driven(tmp, smtp, driver, flags, mails, **keys):
    """The service (test seam, with `keys`) behind the nginx front, a run of `driver` against
    them with `flags`, and `mails` mails received: yields (report, svc, front, screenshots)."""
    chromium = chromium_or_skip()
    playwright_ready()
    runner = ServiceRunner(tmp)
    front = None
    try:
        svc = runner.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port, **keys)
        front = Front(tmp, svc.port, svc.captcha_dir)
        out = tmp / "screenshots"
        out.mkdir()
        proc = subprocess.run(
            ["node", str(DRIVER_DIR / driver), chromium, front.url + "/",
             f"http://{svc.host}:{svc.port}", str(out), *flags],
            cwd=DRIVER_DIR, capture_output=True, text=True, timeout=180)
        assert proc.returncode == 0, f"driver failed:\n{proc.stderr}\n{proc.stdout}"
        # Kept beside the build as well, to be looked at.
        shutil.copytree(out, BUILD / "test-output" / "browser", dirs_exist_ok=True)
        smtp.wait_for(mails)
        yield json.loads(proc.stdout), svc, front, out
    finally:
        if front:
            front.stop()
        runner.stop_all()
        smtp.stop()


@pytest.fixture(scope="module", params=[True, False], ids=["with-audio", "without-audio"])
def visit(request, tmp_path_factory):
    """Runs the whole visit once per service kind; the tests below read its report."""
    with_audio = request.param
    smtp = RefusingSmtp()
    # Both spam traps on: a person's path through the page must trip neither.
    audio = {"captcha_audio": True} if with_audio else {}
    with driven(tmp_path_factory.mktemp("browser"), smtp, "drive.mjs",
                ["--audio"] if with_audio else [], 1,
                honeypot_field="website", min_fill_time="1s", **audio) as (report, svc, front, out):
        yield dict(report=report, svc=svc, smtp=smtp, front=front, out=out, audio=with_audio)


def picture(visit, which):
    """The file of the picture on show after step `which`."""
    key = "id" if which == "first" else "picture"
    return visit["svc"].captcha_dir / f"{visit['report'][which][key]}.png"


SPECIAL = "accented letters and other special characters count as 2 or more"


def test_page_loads_a_captcha_picture(visit):
    report = visit["report"]
    first = report["first"]
    assert len(first["id"]) == 20 and first["id"].isalnum()
    assert first["width"] == 240
    # The text alternative names the way round the picture.
    assert "Listen to the digits" in first["alt"]
    assert report["pageErrors"] == []
    # The result region is there, empty but shown, before anything is announced in it.
    assert report["statusAtStart"] == {"inPage": True, "display": "block", "role": "status"}


def test_axe_finds_nothing_in_any_state(visit):
    audits = visit["report"]["audits"]
    assert set(audits) == {"empty", "dark", "narrow", "error", "warning", "listen", "retry", "sent"}
    found = {state: violations for state, violations in audits.items() if violations}
    assert found == {}, json.dumps(found, indent=1, ensure_ascii=False)


def test_picture_is_enlarged_crisp_and_beside_its_buttons(visit):
    wide = visit["report"]["layouts"]["wide"]
    pic = wide["picture"]
    assert pic["width"] >= 1.5 * wide["natural"]
    assert abs(pic["width"] - wide["digits"]["width"]) <= 1  # the digits field's width
    assert wide["rendering"] == "pixelated"
    for button in ("newButton", "listen"):
        box = wide[button]
        assert box["left"] >= pic["right"] and pic["top"] <= box["top"] < pic["bottom"]


@pytest.mark.parametrize("name,width", [("narrow", 320), ("zoom", 450)])
def test_page_fits_a_phone_and_200_percent_zoom(visit, name, width):
    view = visit["report"]["layouts"][name]
    assert view["viewport"] == width and view["scrollWidth"] <= width
    pic = view["picture"]
    assert abs(pic["width"] - view["digits"]["width"]) <= 1
    # The buttons go under the picture, side by side, inside the screen.
    for button in ("newButton", "listen", "send"):
        box = view[button]
        assert box["left"] >= 0 and box["right"] <= width
        assert box["top"] >= pic["bottom"]


def test_limits_are_told_in_characters_and_checked_in_bytes(visit):
    report = visit["report"]
    limits = report["limits"]
    assert limits["nameError"] == f"Too long by 1 character: at most 200, and {SPECIAL}."
    assert limits["nameInvalid"] == "true"
    assert limits["messageError"] == f"Too long by 1 character: at most 10000, and {SPECIAL}."
    assert limits["count"] == "Too long by 1 character"
    assert report["countAfter"] == f"9961 characters left ({SPECIAL})"
    assert limits["emailError"] == ""
    assert "correct the marked fields" in limits["status"]
    assert limits["focused"] == "name"
    # Nothing was sent, so the captcha on show is still the first one.
    assert limits["sends"] == 0
    assert limits["picture"] == report["first"]["id"]


def test_an_address_without_at_is_questioned_once(visit):
    report = visit["report"]
    warning = report["emailWarning"]
    assert "no “@”" in warning["emailError"] and "send again" in warning["emailError"]
    assert "check your e-mail address" in warning["status"]
    assert warning["focused"] == "email" and warning["sends"] == 0
    # Sent as it is on the second try (the service's rules stay as they are).
    assert report["tooMany"]["sends"] == 1
    # Mended, the warning goes.
    assert report["retry"]["emailError"] == ""


@pytest.mark.parametrize("step,where", [
    ("limits", "name"),
    ("emailWarning", "email"),
    ("tooMany", "send"),
    ("offline", "captcha-digits"),  # sent with Enter from that field
    ("retry", "captcha-digits"),
    ("refused", "captcha-digits"),
    ("sent", "captcha-digits"),  # sent with Enter from that field
    ("newPicture", "captcha-new"),
    ("listen", "captcha-listen"),
])
def test_focus_never_falls_to_the_body(visit, step, where):
    assert visit["report"][step]["focused"] == where


def test_the_keyboard_reaches_every_control_in_order(visit):
    player = ["captcha-audio"] if visit["audio"] else []  # shown once the digits were asked for
    assert visit["report"]["tabOrder"] == [
        "name", "email", "phone", "company", "message", "captcha-new", "captcha-listen",
        *player, "captcha-digits", "send", "office"]


def test_rate_limit_and_lost_connection_keep_the_captcha(visit):
    report = visit["report"]
    assert report["tooMany"]["http"] == 429 and "wait a minute" in report["tooMany"]["status"]
    assert "could not be reached" in report["offline"]["status"]
    # Neither reached the service, so the same picture was answered later.
    assert report["retry"]["answered"] == report["newPicture"]["picture"]


def test_new_picture_resets_the_recording(visit):
    renewed = visit["report"]["newPicture"]
    assert renewed["picture"] != renewed["previous"]
    assert renewed["status"] == "Here is a new picture."
    assert renewed["player"]["hidden"] and renewed["player"]["src"] == ""


def test_listen_says_plainly_when_audio_is_not_offered(visit):
    if visit["audio"]:
        pytest.skip("this visit's service speaks the digits")
    report = visit["report"]
    for step in ("listen", "listenAgain"):
        listen = report[step]
        assert "Audio is not offered" in listen["status"]
        assert listen["link"] == "mailto:office@example.com"
        assert "office@example.com" in listen["alt"]
        assert listen["player"]["hidden"]


def test_listen_plays_the_digits(visit):
    if not visit["audio"]:
        pytest.skip("this visit's service has no audio")
    report = visit["report"]
    shown = {"listen": report["first"]["id"], "listenAgain": report["newPicture"]["picture"],
             "listenBeforeSending": report["refused"]["picture"]}
    for step, captcha_id in shown.items():
        player = report[step]["player"]
        assert player["src"] == f"/captcha/{captcha_id}.wav", step
        assert not player["hidden"] and player["controls"] and player["error"] is None, step
        assert player["duration"] > 1 and player["played"], step
    # Listening did not spend the captcha: its digits were then accepted, and
    # its recording went with its picture; the unanswered one's stays.
    assert report["sent"]["http"] == 200
    recordings = visit["svc"].captcha_dir
    assert not (recordings / f"{shown['listenBeforeSending']}.wav").exists()
    assert (recordings / f"{shown['listen']}.wav").exists()


def test_wrong_answer_asks_again_with_a_new_picture(visit):
    retry = visit["report"]["retry"]
    assert retry["http"] == 418
    assert "did not match" in retry["status"]
    assert retry["picture"] != retry["answered"]
    # The wrongly answered picture is left to its expiry.
    assert (visit["svc"].captcha_dir / f"{retry['answered']}.png").exists()
    assert retry["name"] == "Zoë Müller"
    assert retry["message"] == "Grüße aus Köln!\nPlease call me back."
    assert retry["digits"] == ""


def test_refused_mail_asks_to_check_and_gives_a_new_picture(visit):
    refused = visit["report"]["refused"]
    assert refused["http"] == 400
    assert "not sent" in refused["status"] and "check the fields" in refused["status"]
    # The fields were fine here: the wording names the mail server's refusal as well.
    assert "mail server refused" in refused["status"] and "try again later" in refused["status"]
    assert refused["picture"] != visit["report"]["retry"]["picture"]
    assert refused["name"] == "Zoë Müller"
    # The right digits spent that captcha before the mail was tried.
    assert not picture(visit, "retry").exists()
    assert len(visit["smtp"].refused) == 1


def test_right_answer_sends_the_message(visit):
    sent = visit["report"]["sent"]
    assert sent["http"] == 200
    assert sent["statusClass"] == "ok" and "has been sent" in sent["status"]
    assert sent["name"] == "" and sent["message"] == "" and sent["count"] == "10000 characters left"
    # A fresh picture for a next message; the answered one is gone.
    assert sent["picture"] != visit["report"]["refused"]["picture"]
    assert picture(visit, "sent").exists() and not picture(visit, "refused").exists()
    [envelope] = visit["smtp"].messages
    body = email.message_from_bytes(envelope.content, policy=email.policy.default) \
        .get_payload(decode=True).decode("utf-8")
    for text in ("Zoë Müller", "zoe@example.org", "+49 221 555 0100", "Müller & Töchter",
                 "Grüße aus Köln!"):
        assert text in body
    # The played 429 and lost connection, then 418, 400 and 200.
    assert visit["report"]["sends"] == 5


def test_the_honeypot_stays_empty_and_out_of_reach(visit):
    trap = visit["report"]["honeypot"]
    assert trap == {"value": "", "tabIndex": "-1", "hidden": "true", "onScreen": False}
    # The message above went out: neither trap caught the person.
    assert "as spam" not in visit["svc"].stderr()


def test_screenshots_are_saved(visit):
    for name in ("empty.png", "dark.png", "narrow.png", "zoom.png", "error.png", "listen.png",
                 "retry.png", "filled.png", "sent.png"):
        data = (visit["out"] / name).read_bytes()
        assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10000


# The proof of work's visit (drive_pow.mjs): a small difficulty, so that the work
# takes a few evaluations; the driver holds the page's library back to see it running.
POW_DIFFICULTY = 3


@pytest.fixture(scope="module", params=[True, False], ids=["pow-with-picture", "pow-alone"])
def pow_visit(request, tmp_path_factory):
    with_picture = request.param
    smtp = SmtpRecorder()
    # No time trap: the driver sends the moment the work is done, faster than a person.
    with driven(tmp_path_factory.mktemp("browser-pow"), smtp, "drive_pow.mjs",
                ["--picture"] if with_picture else [], 2,
                honeypot_field="website", captcha_proof_of_work=POW_DIFFICULTY,
                captcha_picture=with_picture) as (report, svc, _, _):
        yield dict(report=report, svc=svc, smtp=smtp, picture=with_picture)


def test_pow_axe_finds_nothing_in_any_state(pow_visit):
    audits = pow_visit["report"]["audits"]
    assert set(audits) == {"idle", "working", "sent", "done", "refused"}
    found = {state: violations for state, violations in audits.items() if violations}
    assert found == {}, json.dumps(found, indent=1, ensure_ascii=False)


def test_pow_challenge_and_captcha_part_as_the_mode_asks(pow_visit):
    report = pow_visit["report"]
    assert report["pageErrors"] == []
    pow = report["challenge"]["pow"]
    # The whole work split among the solutions, rounded up.
    assert pow["algorithm"] == "argon2id"
    assert pow["difficulty"] == -(-POW_DIFFICULTY // pow["solutions"])
    with_picture = pow_visit["picture"]
    for step in ("idle", "working", "done"):
        state = report[step]
        assert (state["picture"], state["digits"], state["newButton"]) == (with_picture,) * 3, step
        assert state["legend"] == ("Are you human?" if with_picture else "Spam check"), step
    assert report["idle"]["help"] == ("Cannot read the picture or hear the digits?"
                                      if with_picture else "Cannot send the form?")


def pool(report):
    """The workers the page runs on the driver's machine: one per core, at most 8."""
    return min(8, report["cores"])


def test_pow_waits_for_the_form_to_be_touched(pow_visit):
    report = pow_visit["report"]
    idle = report["idle"]
    # Loaded but untouched: the workers are started (their code loading), but nothing is
    # shown or said yet, and Send is marked busy.
    assert idle["workers"] == {"started": pool(report), "ended": 0}
    assert (idle["box"], idle["powStatus"], idle["sendBusy"]) == (False, "", True)
    # The same after a message went out, until the form is used again.
    after = report["afterSent"]
    assert after["workers"]["started"] == pool(report)
    assert after["box"] is False and after["sendBusy"]


def test_pow_progress_is_shown_and_said(pow_visit):
    report = pow_visit["report"]
    working = report["working"]
    assert working["workers"]["started"] == pool(report)
    assert working["box"] and (working["bar"], working["percent"]) == (0, "0%")
    assert "running" in working["powStatus"] and working["powClass"] == "note busy"
    assert working["sendBusy"]
    done = report["done"]
    assert (done["bar"], done["percent"]) == (100, "100%")
    assert done["powStatus"] == "Spam check done: you can send your message."
    assert done["powClass"] == "note ok" and not done["sendBusy"]
    # The workers are kept from one search to the next: none more started, none ended.
    assert done["workers"] == {"started": pool(report), "ended": 0}


def test_pow_send_pressed_early_goes_once_the_work_is_done(pow_visit):
    report = pow_visit["report"]
    queued = report["queued"]
    assert queued["sends"] == 0 and queued["sendBusy"] and queued["focused"] == "send"
    assert queued["status"] == "Your message goes as soon as the spam check is done."
    sent = report["sent"]
    assert sent["http"] == 200 and "has been sent" in sent["status"]
    body = sent["body"]
    assert body["captchaId"] == report["challenge"]["id"]
    assert proof_errors(body["proofOfWork"], body["captchaId"], report["challenge"]["pow"]) == []
    # The digits go only where a picture asked for them.
    assert ("captchaDigits" in body) == pow_visit["picture"]


def test_pow_refused_proof_restarts_the_work_on_a_new_captcha(pow_visit):
    report = pow_visit["report"]
    refused = report["refused"]
    assert refused["http"] == 418
    if pow_visit["picture"]:
        assert "did not match" in refused["status"] and refused["focused"] == "captcha-digits"
    else:
        assert "spam check was not accepted" in refused["status"] and refused["focused"] == "send"
    after = refused["after"]
    assert after["answers"] == 3 and after["workers"]["started"] == pool(report)
    assert after["percent"] == "100%" and not after["sendBusy"]
    if pow_visit["picture"]:
        renewed = report["newPicture"]
        assert renewed["answers"] == 4
        assert renewed["workers"] == {"started": pool(report), "ended": 0}
        assert not renewed["sendBusy"]


def test_pow_message_goes_with_the_latest_captcha(pow_visit):
    report = pow_visit["report"]
    last = report["last"]
    assert last["http"] == 200 and last["body"]["captchaId"] == last["id"]
    assert "proofOfWork" in last["body"]
    assert report["sends"] == 3
    assert len(pow_visit["smtp"].wait_for(2)) == 2, pow_visit["svc"].stderr()
    assert "as spam" not in pow_visit["svc"].stderr()


def proof_errors(proof, captcha_id, pow):
    """What is wrong with `proof` for the challenge `pow` of captcha `captcha_id`, checked
    as the service checks it: k nonces in ascending order, each passing the prefilter and
    below the target."""
    nonces = proof.split(",")
    values = [int(n) if n.isdigit() and str(int(n)) == n else None for n in nonces]
    if None in values or values != sorted(set(values)):
        return [f"not ascending decimal nonces: {proof!r}"]
    errors = [] if len(values) == pow.get("solutions", 1) else [f"{len(values)} nonces"]
    salt = captcha_id.encode()
    target = (2**256 - 1) // pow["difficulty"]
    bits = pow.get("prefilter", 0)
    for n in nonces:
        if int.from_bytes(hashlib.sha256(salt + n.encode()).digest(), "big") >> (256 - bits):
            errors.append(f"{n} fails the prefilter")
        digest = hash_secret_raw(n.encode(), salt, time_cost=pow["passes"],
                                 memory_cost=pow["memory"], parallelism=1, hash_len=32,
                                 type=Type.ID, version=19)
        if int.from_bytes(digest, "big") >= target:
            errors.append(f"{n} is above the target")
    return errors


def test_pow_proof_holds_every_solution_and_passes_the_prefilter(pow_visit):
    general = pow_visit["report"]["general"]
    assert general["errors"] == []
    first, raised = general["challenges"][:2]
    assert (first["solutions"], first["prefilter"]) == (3, 4)
    assert raised["difficulty"] == 4 * first["difficulty"]
    sent, resent = general["sends"]
    assert sent["captchaId"] == resent["captchaId"] == general["id"]
    assert proof_errors(sent["proofOfWork"], general["id"], first) == []
    # The raised price's proof solves the fresh challenge.
    assert proof_errors(resent["proofOfWork"], general["id"], raised) == []


def test_pow_raised_price_is_paid_and_the_same_fields_sent_again(pow_visit):
    general = pow_visit["report"]["general"]
    sent, resent = general["sends"]
    # The same fields, digits included, with the new proof alone changed.
    assert {**sent, "proofOfWork": ""} == {**resent, "proofOfWork": ""}
    assert ("captchaDigits" in sent) == pow_visit["picture"]
    # Said while the new work ran (Send busy), then sending, then sent.
    said = [(step["status"], step["sendBusy"]) for step in general["said"]]
    assert said[-1] == ("Thank you! Your message has been sent.", False)
    assert ("The spam check asks for more work right now: your message goes as soon as it "
            "is done.", True) in said
    # The same workers searched both.
    assert general["workers"] == pool(pow_visit["report"])
    assert general["audits"]["rechallenged"] == []


def test_pow_workers_keep_one_instance_each(pow_visit):
    report = pow_visit["report"]
    # Four or five searches over the visit, and each worker fetched the code once, with SIMD
    # (this Chromium has it).
    assert report["code"] == ["/pow-simd.wasm"] * pool(report)


def test_pow_page_without_its_library_says_so_and_sends_nothing(pow_visit):
    broken = pow_visit["report"]["broken"]
    assert broken["errors"] == []
    assert broken["powStatus"] == (
        "The spam check cannot run in this browser, so this form cannot send your message: "
        "please write to us at office@example.com.")
    assert broken["powClass"] == "note problem" and broken["link"] == "mailto:office@example.com"
    assert broken["sendBusy"] and not broken["box"]
    # Send pressed: nothing went out, and the visitor is pointed at the sentence above.
    assert broken["sends"] == 0
    assert broken["status"] == "The message was not sent: see the spam check above."
    assert broken["audits"]["broken"] == []
