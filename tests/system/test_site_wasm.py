"""The example page's WebAssembly (both builds, with SIMD and without) in Node.js against
libargon2 (python3-argon2) and hashlib: the same digests, and searches that find exactly
the nonces a solver finds."""

import hashlib
import json
import shutil
import subprocess

import pytest
from argon2.low_level import Type, hash_secret_raw

from harness import REPO

SITE = REPO / "examples" / "site"
CHECK = REPO / "tests" / "browser" / "wasm_check.mjs"
ID = "Ab3dE6gH9jK2mN5pQ8sT"

ARGON2ID = [
    {"password": "0", "salt": ID, "memory": 4096, "passes": 1},
    {"password": "18446744073709551615", "salt": ID, "memory": 4096, "passes": 1},
    {"password": "12345", "salt": ID, "memory": 4096, "passes": 2},
    {"password": "7", "salt": ID, "memory": 13, "passes": 3},
    {"password": "", "salt": "saltsalt", "memory": 1027, "passes": 1},
    {"password": "p" * 100, "salt": "s" * 64, "memory": 8, "passes": 1},
]
SHA256 = ["", "a", ID + "17", "x" * 55, "x" * 56, "x" * 64, "x" * 119, "y" * 128]
MAX = 2**256 - 1


def argon2id(password, salt, memory, passes):
    return hash_secret_raw(password.encode(), salt.encode(), time_cost=passes,
                           memory_cost=memory, parallelism=1, hash_len=32, type=Type.ID,
                           version=19)


def solutions(salt, difficulty, prefilter, start, step, count):
    """The first `count` nonces start, start + step, ... that pass the prefilter and lie
    below the target, and the Argon2id evaluations it took to find them."""
    found, evaluations, nonce = [], 0, start
    while len(found) < count:
        text = str(nonce).encode()
        if int.from_bytes(hashlib.sha256(salt.encode() + text).digest(), "big") >> (256 - prefilter) == 0:
            evaluations += 1
            digest = argon2id(text.decode(), salt, 4096, 1)
            if int.from_bytes(digest, "big") < MAX // difficulty:
                found.append(str(nonce))
        nonce += step
    return found, evaluations


# (difficulty, prefilter, start, step, count, nonces per call): one worker of one, and
# worker 2 of 3; a prefilter of 0, of a few bits and of more bits than one call's nonces.
SEARCHES = [(4, 0, 0, 1, 2, 1), (3, 3, 2, 3, 2, 8), (2, 6, 1, 2, 1, 16)]


@pytest.fixture(scope="module")
def results():
    if not shutil.which("node"):
        pytest.skip("Node.js is not installed (scripts/install-deps test installs nodejs)")
    for name in ("pow.wasm", "pow-simd.wasm"):
        assert (SITE / name).exists(), f"{name} is missing: build the target site_wasm"
    cases = {
        "argon2id": ARGON2ID, "sha256": SHA256,
        "searches": [{"salt": ID, "memory": 4096, "passes": 1, "prefilter": b,
                      "target": (MAX // d).to_bytes(32, "big").hex(), "start": s, "step": w,
                      "count": n, "perCall": per}
                     for d, b, s, w, n, per in SEARCHES],
    }
    proc = subprocess.run(["node", str(CHECK), str(SITE)], input=json.dumps(cases),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("build", ["pow.wasm", "pow-simd.wasm"])
def test_digests_match_libargon2_and_hashlib(results, build):
    got = results[build]
    assert got["digests"] == [argon2id(c["password"], c["salt"], c["memory"], c["passes"]).hex()
                              for c in ARGON2ID]
    assert got["sha256"] == [hashlib.sha256(m.encode()).hexdigest() for m in SHA256]


@pytest.mark.parametrize("build", ["pow.wasm", "pow-simd.wasm"])
def test_search_finds_the_first_solutions_on_its_own_nonces(results, build):
    for (d, b, s, w, n, _), got in zip(SEARCHES, results[build]["searches"]):
        found, evaluations = solutions(ID, d, b, s, w, n)
        # The same nonces, and an evaluation only for the nonces the prefilter let through.
        assert (got["found"], got["evaluations"]) == (found, evaluations), (d, b, s, w)


@pytest.mark.parametrize("build", ["pow.wasm", "pow-simd.wasm"])
def test_memory_beyond_reach_is_refused(results, build):
    assert results[build]["refused"]
