"""The proof of work bound to each captcha: the challenge in the issuing answer, the
proof checked on send (missing, malformed, wrong, reused, expired, from another
instance through Redis), guesses refused, the adaptive price under a bounded flood and
its re-challenge, and the mode without a picture. A small solver here does what the
example page does."""

import hashlib
import json
import time

import pytest
from argon2.low_level import Type, hash_secret_raw

from harness import run_once, wait_until, write_config
from harness import PREFIX, RedisServer

FORM = {
    "name": "Ada Lovelace",
    "email": "ada@example.org",
    "phone": "",
    "company": "",
    "message": "Hello with a proof of work.",
}
MAX = (1 << 256) - 1


def digest(cid, pow, nonce):
    return int.from_bytes(hash_secret_raw(
        str(nonce).encode(), cid.encode(), time_cost=pow["passes"], memory_cost=pow["memory"],
        parallelism=pow["lanes"], hash_len=32, type=Type.ID, version=0x13), "big")


def candidate(cid, pow, nonce):
    """Whether the nonce passes the challenge's SHA-256 prefilter."""
    bits = pow["prefilter"]
    h = int.from_bytes(hashlib.sha256(cid.encode() + str(nonce).encode()).digest(), "big")
    return h >> (256 - bits) == 0 if bits else True


def candidates(cid, pow, limit=10000000):
    return (n for n in range(limit) if candidate(cid, pow, n))


def solve(cid, pow, passing=True):
    """A proof as the page sends it: the first `solutions` candidates from 0 on whose
    digest is below the per-solution target, joined by commas. With `passing` false, a
    well-formed proof that searched the prefilter but whose first nonce fails."""
    target = MAX // pow["difficulty"]
    found = []
    for nonce in candidates(cid, pow):
        if (found and not passing) or (digest(cid, pow, nonce) < target) == passing:
            found.append(nonce)
            if len(found) == pow["solutions"]:
                return ",".join(map(str, found))
    raise AssertionError("no proof found")


def new(svc):
    status, _, body = svc.request("POST", "/api/captcha/new")
    assert status == 200, (status, body)
    answer = json.loads(body)
    return answer["id"], answer["pow"], body


def send(svc, cid, digits=None, nonce=None, **extra):
    fields = dict(FORM, captchaId=cid, **extra)
    if digits is not None:
        fields["captchaDigits"] = digits
    if nonce is not None:
        fields["proofOfWork"] = nonce
    status, _, answer = svc.request("POST", "/api/contact/send",
                                    body=json.dumps(fields).encode())
    return status, answer


def wrong(digits):
    return "".join(str((int(d) + 1) % 10) for d in digits)


def gauge(svc, metrics_port):
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    for line in text.splitlines():
        if line.startswith("contactd_proof_of_work_difficulty "):
            return float(line.split()[1])
    return None


def start(service, smtp, **keys):
    # Two evaluations expected per solution, so that a searched nonce may still fail.
    keys.setdefault("captcha_proof_of_work", 8)
    return service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port, **keys)


def test_challenge_in_the_answer_and_a_solution_passes(service, smtp):
    svc = start(service, smtp)
    cid, pow, body = new(svc)
    # One member more than without the proof of work, in this exact form.
    assert body == (b'{"success":true,"id":"' + cid.encode() +
                    b'","pow":{"algorithm":"argon2id","difficulty":2,"solutions":4,'
                    b'"prefilter":7,"memory":4096,"passes":1,"lanes":1}}')
    assert (svc.captcha_dir / f"{cid}.png").exists()
    assert send(svc, cid, svc.answer(cid), solve(cid, pow)) == (200, b'{"success":true}')
    assert len(smtp.wait_for(1)) == 1
    assert not (svc.captcha_dir / f"{cid}.png").exists()
    assert svc.stderr() == ""


@pytest.fixture
def redis(tmp_path):
    server = RedisServer(tmp_path)
    yield server
    server.stop()


def unsearched(cid, pow):
    """A proof of the right form whose nonces all fail the prefilter."""
    found = [n for n in range(100000) if not candidate(cid, pow, n)][:pow["solutions"]]
    return ",".join(map(str, found))


@pytest.mark.parametrize("nonce", [
    None,                       # missing
    "",                         # empty
    "01",                       # a leading zero
    "-0",
    " 0",
    "1e3",
    "0x1",
    "123456789012345678901",    # 21 digits
    "18446744073709551616",     # 2^64
    "wrong",                    # replaced below by a searched proof that fails
    "unsearched",               # replaced below by nonces that fail the prefilter
    "short",                    # one solution too few
    "long",                     # one too many
    "reversed",                 # not in increasing order
    "blank",                    # a blank after a comma
])
def test_a_missing_malformed_or_wrong_proof_spends_the_captcha(service, smtp, nonce):
    svc = start(service, smtp)
    cid, pow, _ = new(svc)
    digits = svc.answer(cid)
    good = solve(cid, pow)
    nonce = {
        "wrong": lambda: solve(cid, pow, passing=False),
        "unsearched": lambda: unsearched(cid, pow),
        "short": lambda: good.rsplit(",", 1)[0],
        "long": lambda: good + ",99999999",
        "reversed": lambda: ",".join(reversed(good.split(","))),
        "blank": lambda: good.replace(",", ", ", 1),
    }.get(nonce, lambda: nonce)()
    # Answered as a wrong answer is, with the right digits too.
    assert send(svc, cid, digits, nonce) == (418, b'{"success":false}')
    assert send(svc, cid, digits, good)[0] == 418
    # The picture is left for its removal, as after a wrong answer.
    assert (svc.captcha_dir / f"{cid}.png").exists()
    assert smtp.messages == []


def test_a_solution_with_wrong_digits_or_reused_is_refused(service, smtp):
    svc = start(service, smtp)
    cid, pow, _ = new(svc)
    nonce = solve(cid, pow)
    assert send(svc, cid, wrong(svc.answer(cid)), nonce)[0] == 418
    # Reused: the solution of a captcha that passed once.
    cid, pow, _ = new(svc)
    nonce = solve(cid, pow)
    assert send(svc, cid, svc.answer(cid), nonce)[0] == 200
    assert send(svc, cid, svc.answer(cid), nonce)[0] == 418
    # A solution for one captcha says nothing about another.
    other, other_pow, _ = new(svc)
    other_nonce = solve(other, other_pow, passing=False)
    assert send(svc, other, svc.answer(other), other_nonce)[0] == 418
    assert len(smtp.wait_for(1)) == 1


def test_checks_at_once_all_pass_and_a_double_send_passes_once(service, smtp):
    import threading

    svc = start(service, smtp)
    # Twelve solved captchas sent at once: more than the checks that run at once, so some
    # wait their turn; each is judged on its own.
    captchas = []
    for _ in range(12):
        cid, pow, _ = new(svc)
        captchas.append((cid, svc.answer(cid), solve(cid, pow)))
    cid, pow, _ = new(svc)
    double = (cid, svc.answer(cid), solve(cid, pow))
    jobs = captchas + [double, double]
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def go(i):
        barrier.wait()
        results[i] = send(svc, *jobs[i])[0]

    threads = [threading.Thread(target=go, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[:12] == [200] * 12
    assert sorted(results[12:]) == [200, 418]
    assert len(smtp.wait_for(13)) == 13
    assert svc.stderr() == ""


def test_a_solution_of_the_wrong_type_is_a_malformed_request(service, smtp):
    svc = start(service, smtp)
    cid, pow, _ = new(svc)
    # As for any member of the form: 400, and the captcha can still be answered.
    assert send(svc, cid, svc.answer(cid), 12)[0] == 400
    assert send(svc, cid, svc.answer(cid), [solve(cid, pow)])[0] == 400
    assert send(svc, cid, svc.answer(cid), solve(cid, pow))[0] == 200


def test_without_the_key_the_member_is_ignored(service, smtp):
    svc = service.start(seam=True, smtp_host=smtp.host, smtp_port=smtp.port)
    status, _, body = svc.request("POST", "/api/captcha/new")
    assert status == 200 and b"pow" not in body
    cid = json.loads(body)["id"]
    # Of a type the reader would refuse for its own members: unknown, so skipped.
    assert send(svc, cid, svc.answer(cid), 12) == (200, b'{"success":true}')


@pytest.mark.parametrize("picture", [True, False])
def test_an_expired_challenge_is_refused(service, smtp, picture):
    svc = start(service, smtp, captcha_expiration="1s", captcha_picture=picture)
    cid, pow, _ = new(svc)
    digits = svc.answer(cid) if picture else None
    nonce = solve(cid, pow)
    time.sleep(1.2)  # past the lifetime; the memory store still holds the captcha
    assert send(svc, cid, digits, nonce)[0] == 418
    assert smtp.messages == []


def test_a_challenge_from_one_instance_is_checked_by_another(service, smtp, redis):
    a = start(service, smtp, captcha_store=redis.url())
    # B would issue far harder challenges: it checks what A issued, kept with the captcha.
    b = start(service, smtp, captcha_store=redis.url(), captcha_proof_of_work=100000)
    cid, pow, _ = new(a)
    assert pow["difficulty"] == 2
    assert redis.command("EXISTS", PREFIX + cid + "-pow") == 1
    digits = a.answer(cid)
    nonce = solve(cid, pow)
    assert send(b, cid, digits, nonce) == (200, b'{"success":true}')
    # Spent for both, challenge and all.
    assert send(a, cid, digits, nonce)[0] == 418
    assert redis.command("EXISTS", PREFIX + cid) == 0
    assert redis.command("EXISTS", PREFIX + cid + "-pow") == 0
    # A wrong solution through A spends it for B.
    cid, pow, _ = new(b)
    assert pow["difficulty"] == 25000
    cid, pow, _ = new(a)
    assert send(a, cid, a.answer(cid), solve(cid, pow, passing=False))[0] == 418
    assert send(b, cid, a.answer(cid), solve(cid, pow))[0] == 418
    assert len(smtp.wait_for(1)) == 1
    assert a.stderr() == b.stderr() == ""


def test_a_challenge_expires_with_its_captcha_in_redis(service, smtp, redis):
    a = start(service, smtp, captcha_store=redis.url(), captcha_expiration="1s")
    cid, pow, _ = new(a)
    digits = a.answer(cid)
    nonce = solve(cid, pow)
    assert wait_until(lambda: redis.command("EXISTS", PREFIX + cid + "-pow") == 0, timeout=10)
    assert send(a, cid, digits, nonce)[0] == 418


def proof_counts(metrics_port):
    from harness import scrape

    samples = scrape(metrics_port)
    prefix = 'contactd_proof_of_work_total{result="'
    return {k[len(prefix):-2]: v for k, v in samples.items() if k.startswith(prefix) and v}


def test_the_price_follows_the_messages_sent_not_the_challenges_asked(service, smtp):
    from harness import free_port

    metrics_port = free_port()
    svc = start(service, smtp, captcha_proof_of_work=4, captcha_proof_of_work_max=64,
                metrics_address=f"127.0.0.1:{metrics_port}", captcha_picture=False)
    assert gauge(svc, metrics_port) == 4
    # A bounded flood of challenges alone leaves the price at the floor.
    assert {new(svc)[1]["difficulty"] for _ in range(80)} == {1}
    # Fetched early, at the floor price.
    early, early_pow, _ = new(svc)
    early_proof = solve(early, early_pow)
    # Six messages a minute stay at the floor; the seventh doubles it.
    for _ in range(7):
        cid, pow, _ = new(svc)
        assert send(svc, cid, nonce=solve(cid, pow))[0] == 200
    assert wait_until(lambda: new(svc)[1]["difficulty"] == 2, timeout=5, step=0.2)
    assert gauge(svc, metrics_port) == 8
    # The early captcha is priced now: sent back with a fresh challenge, not spent.
    status, body = send(svc, early, nonce=early_proof)
    assert status == 409, body
    fresh = json.loads(body)
    assert fresh == {"success": False, "pow": dict(early_pow, difficulty=2)}
    assert send(svc, early, nonce=solve(early, fresh["pow"])) == (200, b'{"success":true}')
    assert len(smtp.wait_for(8)) == 8
    assert proof_counts(metrics_port) == {"solved": 8, "repriced": 1}
    assert svc.stderr() == ""


def test_the_price_is_shared_by_the_instances_of_one_store(service, smtp, redis):
    a = start(service, smtp, captcha_store=redis.url(), captcha_proof_of_work=4,
              captcha_proof_of_work_max=64, captcha_picture=False)
    b = start(service, smtp, captcha_store=redis.url(), captcha_proof_of_work=4,
              captcha_proof_of_work_max=64, captcha_picture=False)
    # Seven messages spread over both instances raise the price of each.
    for i in range(7):
        svc = (a, b)[i % 2]
        cid, pow, _ = new(svc)
        assert send(svc, cid, nonce=solve(cid, pow))[0] == 200
    for svc in (a, b):
        assert wait_until(lambda: new(svc)[1]["difficulty"] == 2, timeout=5, step=0.2)
    assert len(smtp.wait_for(7)) == 7
    assert a.stderr() == b.stderr() == ""


@pytest.mark.parametrize("floor", [128, 1024])
def test_guesses_get_no_mail_through(service, smtp, floor):
    """10,000 proofs that were not searched for, at the suggested floor and at the
    template's ceiling (20,000 in all): every one is refused."""
    from harness import free_port
    import http.client

    metrics_port = free_port()
    svc = start(service, smtp, captcha_proof_of_work=floor, captcha_picture=False,
                metrics_address=f"127.0.0.1:{metrics_port}")
    conn = http.client.HTTPConnection(svc.host, svc.port, timeout=30)
    refused = 0
    try:
        for i in range(10000):
            conn.request("POST", "/api/captcha/new", body=b"")
            cid = json.loads(conn.getresponse().read())["id"]
            # A fixed guess and a counting one, as a bot that never hashes sends them.
            guess = "0,1,2,3" if i % 2 else ",".join(str(4 * i + j) for j in range(4))
            fields = dict(FORM, captchaId=cid, proofOfWork=guess)
            conn.request("POST", "/api/contact/send", body=json.dumps(fields).encode())
            resp = conn.getresponse()
            resp.read()
            refused += resp.status == 418
    finally:
        conn.close()
    assert refused == 10000
    counts = proof_counts(metrics_port)
    assert counts.get("solved", 0) == 0 and counts["wrong"] == 10000, counts
    assert smtp.messages == []


def test_digits_are_judged_before_the_proof(service, smtp):
    from harness import free_port

    metrics_port = free_port()
    svc = start(service, smtp, metrics_address=f"127.0.0.1:{metrics_port}")
    # Wrong digits with a good proof, and with no proof: the proof is not looked at.
    cid, pow, _ = new(svc)
    assert send(svc, cid, wrong(svc.answer(cid)), solve(cid, pow))[0] == 418
    cid, pow, _ = new(svc)
    assert send(svc, cid, wrong(svc.answer(cid)))[0] == 418
    assert proof_counts(metrics_port) == {}
    # Right digits: each outcome counted once.
    cid, pow, _ = new(svc)
    assert send(svc, cid, svc.answer(cid), solve(cid, pow))[0] == 200
    cid, pow, _ = new(svc)
    assert send(svc, cid, svc.answer(cid), solve(cid, pow, passing=False))[0] == 418
    cid, pow, _ = new(svc)
    assert send(svc, cid, svc.answer(cid), "7,3")[0] == 418
    assert proof_counts(metrics_port) == {"solved": 1, "wrong": 1, "malformed": 1}
    assert len(smtp.wait_for(1)) == 1


def test_answers_without_a_proof_are_reported_once_a_minute(service, smtp):
    svc = start(service, smtp)
    for _ in range(3):
        cid, _, _ = new(svc)
        assert send(svc, cid, svc.answer(cid))[0] == 418
    # The first is reported at once; the two after it wait for the next minute.
    assert svc.stderr() == ("WARNING: proof of work: 1 answers without a proof of work: "
                            "is the page's library in place?\n")


def test_without_a_picture_nothing_is_written_and_no_digits_are_asked(service, smtp):
    svc = start(service, smtp, captcha_picture=False, captcha_max_live=3)
    cid, pow, body = new(svc)
    assert body == (b'{"success":true,"id":"' + cid.encode() +
                    b'","pow":{"algorithm":"argon2id","difficulty":2,"solutions":4,'
                    b'"prefilter":7,"memory":4096,"passes":1,"lanes":1,"picture":false}}')
    assert send(svc, cid, nonce=solve(cid, pow)) == (200, b'{"success":true}')
    assert len(smtp.wait_for(1)) == 1
    # One attempt per identifier.
    assert send(svc, cid, nonce=solve(cid, pow))[0] == 418
    cid, pow, _ = new(svc)
    assert send(svc, cid, nonce=solve(cid, pow, passing=False))[0] == 418
    assert send(svc, cid, nonce=solve(cid, pow))[0] == 418
    # Digits sent anyway are not looked at.
    cid, pow, _ = new(svc)
    assert send(svc, cid, "000000", solve(cid, pow))[0] == 200
    # The cap still counts the captchas of the lifetime: three issued, the fourth refused.
    status, _, _ = svc.request("POST", "/api/captcha/new")
    assert status == 503
    assert list(svc.captcha_dir.iterdir()) == []
    assert len(smtp.wait_for(2)) == 2


def test_without_a_picture_the_traps_still_hold(service, smtp):
    svc = start(service, smtp, captcha_picture=False, honeypot_field="website",
                min_fill_time="1s")
    # Caught by the time trap, then by the honeypot: answered as real messages are.
    cid, pow, _ = new(svc)
    assert send(svc, cid, nonce=solve(cid, pow)) == (200, b'{"success":true}')
    cid, pow, _ = new(svc)
    nonce = solve(cid, pow)
    time.sleep(1.1)
    assert send(svc, cid, nonce=nonce, website="x") == (200, b'{"success":true}')
    # Only the message that fell into neither trap is mailed.
    cid, pow, _ = new(svc)
    nonce = solve(cid, pow)
    time.sleep(1.1)
    assert send(svc, cid, nonce=nonce, message="the real one") == (200, b'{"success":true}')
    messages = smtp.wait_for(1)
    assert len(messages) == 1 and b"the real one" in messages[0].content


@pytest.mark.parametrize("keys,message", [
    ({"captcha_picture": False},
     "bad value for 'captcha_picture' in config file {q}: false needs captcha_proof_of_work"),
    ({"captcha_proof_of_work_max": 10},
     "bad value for 'captcha_proof_of_work_max' in config file {q}: needs captcha_proof_of_work"),
    ({"captcha_proof_of_work": 10, "captcha_proof_of_work_max": 9},
     "bad value for 'captcha_proof_of_work_max' in config file {q}: "
     "should be at least captcha_proof_of_work"),
    ({"captcha_proof_of_work": -1},
     "bad value for 'captcha_proof_of_work' in config file {q}: "
     "should be 0 (off) or a positive integer of at most 100000"),
    ({"captcha_proof_of_work": 1, "captcha_picture": False, "captcha_audio": True},
     "bad value for 'captcha_audio' in config file {q}: "
     "needs captcha_picture (the digits it speaks)"),
    ({"captcha_proof_of_work": 1, "honeypot_field": "ProofOfWork"},
     "bad value for 'honeypot_field' in config file {q}: "
     "should not be one of the form's own members"),
])
def test_the_keys_are_checked_at_load(service, keys, message):
    conf = write_config(service.tmp / "bad.conf", **service.config(**keys))
    status, _, err = run_once(["-c", str(conf)])
    assert status == 1
    assert err == "ERROR: " + message.replace("{q}", f'"{conf}"') + "\n"
