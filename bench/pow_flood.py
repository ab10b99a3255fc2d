#!/usr/bin/python3
"""A genuine send's latency while many connections send bogus proofs of work.

The service runs without pictures at difficulty D (so every request reaches the proof's
check), against a local aiosmtpd peer. GENUINE proofs are solved first (four processes,
Debian's python3-argon2); then CONNECTIONS connections each loop, for SECONDS, over a new
captcha and a send with a bogus proof: "unsearched" nonces (a bot that never hashes), or
"searched" ones that pass the SHA-256 prefilter (a bot that pays the cheap part, so each
proof costs the server an evaluation), or, as the baseline, sends to an "unknown" captcha
(refused before any proof is looked at), from three processes of their own. Meanwhile the
genuine sends go one after another from this one,
each timed from its request to its answer. Prints the genuine sends' median, 99th
percentile and maximum, their statuses, and the flood's request rate, as JSON.

Usage: bench/pow_flood.py [--build DIR] [--connections 1500] [--seconds 20]
                          [--genuine 60] [--difficulty 128] [--bogus unsearched|searched|unknown]
"""

import argparse
import asyncio
import hashlib
import json
import multiprocessing
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from harness import ServiceRunner, SmtpRecorder  # noqa: E402
from argon2.low_level import Type, hash_secret_raw  # noqa: E402

FORM = {"name": "Ada", "email": "ada@example.org", "phone": "", "company": "",
        "message": "Hello."}
MAX = (1 << 256) - 1
FLOODERS = 3  # processes sharing the flood's connections


def candidate(cid, bits, n):
    h = int.from_bytes(hashlib.sha256(cid.encode() + str(n).encode()).digest(), "big")
    return h >> (256 - bits) == 0


def solve(args):
    cid, pow = args
    target = MAX // pow["difficulty"]
    found, n = [], 0
    while len(found) < pow["solutions"]:
        if candidate(cid, pow["prefilter"], n):
            d = hash_secret_raw(str(n).encode(), cid.encode(), time_cost=pow["passes"],
                                memory_cost=pow["memory"], parallelism=1, hash_len=32,
                                type=Type.ID, version=0x13)
            if int.from_bytes(d, "big") < target:
                found.append(n)
        n += 1
    return cid, ",".join(map(str, found))


def bogus(cid, pow, kind, seed):
    if kind == "unknown":
        return "0"
    if kind == "unsearched":
        return ",".join(str(seed + i) for i in range(pow["solutions"]))
    found, n = [], seed
    while len(found) < pow["solutions"]:
        if candidate(cid, pow["prefilter"], n):
            found.append(n)
        n += 1
    return ",".join(map(str, found))


async def exchange(reader, writer, path, body):
    writer.write(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % (path.encode(), len(body)) + body)
    status = int((await reader.readline()).split()[1])
    length = 0
    while (line := await reader.readline()) not in (b"\r\n", b""):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, await reader.readexactly(length)


async def flooder(host, port, kind, deadline, counts, seed):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        counts["refused"] += 1
        return
    i = 0
    try:
        while time.monotonic() < deadline:
            status, body = await exchange(reader, writer, "/api/captcha/new", b"")
            if status != 200:
                counts[status] = counts.get(status, 0) + 1
                continue
            answer = json.loads(body)
            proof = bogus(answer["id"], answer["pow"], kind, seed * 1000003 + i)
            i += 1
            # The baseline sends to a captcha that is not there: refused before any proof.
            target = "X" * 20 if kind == "unknown" else answer["id"]
            fields = dict(FORM, captchaId=target, proofOfWork=proof)
            status, _ = await exchange(reader, writer, "/api/contact/send",
                                       json.dumps(fields).encode())
            counts[status] = counts.get(status, 0) + 1
    except (OSError, asyncio.IncompleteReadError, ValueError, IndexError):
        counts["dropped"] += 1
    finally:
        writer.close()


def flood(host, port, connections, first, seconds, kind, out):
    """One process of the flood, so that its loop takes no time from the genuine sender."""
    async def run():
        counts = {"refused": 0, "dropped": 0}
        deadline = time.monotonic() + seconds
        await asyncio.gather(*(flooder(host, port, kind, deadline, counts, c)
                               for c in range(first, first + connections)))
        out.put(counts)
    asyncio.run(run())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--genuine", type=int, default=60)
    ap.add_argument("--difficulty", type=int, default=128)
    ap.add_argument("--bogus", choices=["unsearched", "searched", "unknown"], default="unsearched")
    args = ap.parse_args()
    # One descriptor per flooding connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.connections + 256)), hard))
    smtp = SmtpRecorder()
    runner = ServiceRunner(Path(tempfile.mkdtemp(prefix="contactd-pow-flood.")))
    try:
        svc = runner.start(binary=Path(args.build) / "contactd", smtp_host=smtp.host,
                           smtp_port=smtp.port, captcha_proof_of_work=args.difficulty,
                           captcha_picture=False, captcha_expiration="10m")
        fetched = []
        for _ in range(args.genuine):
            _, _, body = svc.request("POST", "/api/captcha/new")
            answer = json.loads(body)
            fetched.append((answer["id"], answer["pow"]))
        with multiprocessing.Pool(4) as pool:
            proofs = pool.map(solve, fetched)
        out = multiprocessing.Queue()
        share = -(-args.connections // FLOODERS)
        floods = [multiprocessing.Process(target=flood, args=(
            svc.host, svc.port, min(share, args.connections - i * share), i * share,
            args.seconds, args.bogus, out)) for i in range(FLOODERS)]
        started = time.monotonic()
        for f in floods:
            f.start()
        time.sleep(min(3.0, args.seconds / 4))  # the flood's connections open first
        times, statuses = [], {}
        for cid, proof in proofs:
            fields = dict(FORM, captchaId=cid, proofOfWork=proof)
            begin = time.monotonic()
            status, _, _ = svc.request("POST", "/api/contact/send",
                                       body=json.dumps(fields).encode())
            times.append((time.monotonic() - begin) * 1000)
            statuses[status] = statuses.get(status, 0) + 1
            time.sleep(0.05)
        genuine_end = time.monotonic()
        flooded = {}
        for _ in floods:
            for k, v in out.get().items():
                flooded[k] = flooded.get(k, 0) + v
        for f in floods:
            f.join()
        elapsed = time.monotonic() - started
        sends = sum(v for k, v in flooded.items() if isinstance(k, int))
        times.sort()
        print(json.dumps({
            "bogus": args.bogus, "connections": args.connections, "difficulty": args.difficulty,
            "genuine": len(times), "genuine_statuses": statuses,
            "genuine_within_flood": genuine_end - started < args.seconds,
            "median_ms": round(statistics.median(times), 1),
            "p99_ms": round(times[min(len(times) - 1, int(0.99 * len(times)))], 1),
            "max_ms": round(times[-1], 1),
            "flood_answers": {str(k): v for k, v in flooded.items()},
            "flood_sends_per_s": round(sends / elapsed),
        }))
    finally:
        runner.stop_all()
        smtp.stop()


if __name__ == "__main__":
    main()
