#!/usr/bin/python3
"""What a message costs a bot under the adaptive price, in Argon2id evaluations it ran.

Two contactd processes share one redis-server (no pictures, floor FLOOR, ceiling CEILING).
Each bot sends MESSAGES messages, solving every challenge itself (Debian's python3-argon2,
one process) and solving afresh any challenge that comes back 409 with a higher price:
- flat-out: new captcha, solve, send, as fast as it can, through one instance;
- stockpiling: fetches one captcha a second (solving each at once), then sends them all
  in a burst;
- two instances: flat-out, alternating between the two instances.
A visitor's challenge is also fetched after a flood of challenge requests alone.
Between bots the price is left to fall back (the count's window, one minute).
Prints, per bot, the evaluations per message and the statuses, as JSON.

Usage: bench/pow_bots.py [--build DIR] [--messages 40] [--floor 4] [--ceiling 64]
"""

import argparse
import hashlib
import json
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness import RedisServer, ServiceRunner, SmtpRecorder  # noqa: E402
from argon2.low_level import Type, hash_secret_raw  # noqa: E402

FORM = {"name": "Ada", "email": "ada@example.org", "phone": "", "company": "",
        "message": "Hello."}
MAX = (1 << 256) - 1


class Bot:
    def __init__(self):
        self.evaluations = 0
        self.statuses = {}

    def solve(self, cid, pow):
        target = MAX // pow["difficulty"]
        found, n = [], 0
        bits = pow["prefilter"]
        while len(found) < pow["solutions"]:
            h = int.from_bytes(hashlib.sha256(cid.encode() + str(n).encode()).digest(), "big")
            if h >> (256 - bits) == 0:
                self.evaluations += 1
                d = hash_secret_raw(str(n).encode(), cid.encode(), time_cost=pow["passes"],
                                    memory_cost=pow["memory"], parallelism=1, hash_len=32,
                                    type=Type.ID, version=0x13)
                if int.from_bytes(d, "big") < target:
                    found.append(n)
            n += 1
        return ",".join(map(str, found))

    def fetch(self, svc):
        _, _, body = svc.request("POST", "/api/captcha/new")
        answer = json.loads(body)
        return answer["id"], answer["pow"]

    def send(self, svc, cid, pow, proof):
        """Sends, solving the fresh challenge of each 409 until the send is judged."""
        while True:
            fields = dict(FORM, captchaId=cid, proofOfWork=proof)
            status, _, body = svc.request("POST", "/api/contact/send",
                                          body=json.dumps(fields).encode())
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if status != 409:
                return status
            proof = self.solve(cid, json.loads(body)["pow"])


def flat_out(instances, messages):
    bot = Bot()
    for i in range(messages):
        svc = instances[i % len(instances)]
        cid, pow = bot.fetch(svc)
        bot.send(svc, cid, pow, bot.solve(cid, pow))
    return bot


def stockpiling(svc, messages):
    bot = Bot()
    kept = []
    for _ in range(messages):
        begin = time.monotonic()
        cid, pow = bot.fetch(svc)
        kept.append((cid, pow, bot.solve(cid, pow)))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - begin)))
    for cid, pow, proof in kept:
        bot.send(svc, cid, pow, proof)
    return bot


def price_now(svc):
    return Bot().fetch(svc)[1]["difficulty"]


def settle(svc, floor_d):
    """Waits for the price to fall back to the floor (the window is a minute)."""
    deadline = time.monotonic() + 90
    while price_now(svc) != floor_d and time.monotonic() < deadline:
        time.sleep(2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--messages", type=int, default=40)
    ap.add_argument("--floor", type=int, default=4)
    ap.add_argument("--ceiling", type=int, default=64)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="contactd-pow-bots."))
    smtp = SmtpRecorder()
    redis = RedisServer(tmp)
    runner = ServiceRunner(tmp)
    try:
        keys = dict(smtp_host=smtp.host, smtp_port=smtp.port, captcha_store=redis.url(),
                    captcha_proof_of_work=args.floor, captcha_proof_of_work_max=args.ceiling,
                    captcha_picture=False, captcha_expiration="10m")
        a = runner.start(binary=Path(args.build) / "contactd", **keys)
        b = runner.start(binary=Path(args.build) / "contactd", **keys)
        floor_d = price_now(a)
        out = {"floor": args.floor, "ceiling": args.ceiling, "messages": args.messages}
        # Challenges alone, as fast as one client asks for 10 s: the price stays.
        begin, asked = time.monotonic(), 0
        while time.monotonic() - begin < 10:
            price_now(a)
            asked += 1
        out["challenge_flood"] = {"asked_per_s": round(asked / 10),
                                  "visitor_difficulty_after": price_now(a) * 4}
        for name, run in (("flat_out", lambda: flat_out([a], args.messages)),
                          ("stockpiling", lambda: stockpiling(a, args.messages)),
                          ("two_instances", lambda: flat_out([a, b], args.messages))):
            settle(a, floor_d)
            begin = time.monotonic()
            bot = run()
            out[name] = {"evaluations_per_message": round(bot.evaluations / args.messages, 1),
                         "statuses": {str(k): v for k, v in sorted(bot.statuses.items())},
                         "seconds": round(time.monotonic() - begin, 1)}
        print(json.dumps(out))
    finally:
        runner.stop_all()
        redis.stop()
        smtp.stop()


if __name__ == "__main__":
    main()
