#!/usr/bin/python3
"""Memory under stalled large headers: many connections each send a header just under the
1 MiB limit, without its blank line, and stall; the service's resident memory is read once
they are all open (peak and current), with how many were refused with 503.

Usage: bench/stalled_headers.py [--build DIR] [--connections 10000] [--header-bytes N]
                               [--seconds 240]
Under a hard open-file limit below twice the connection count plus the reserve, the service caps
its connections lower and the rest wait in the accept queue.
"""

import argparse
import resource
import selectors
import socket
import subprocess
import time
from pathlib import Path

from bench_service import start_contactd

ROOT = Path(__file__).resolve().parents[1]
LINE = b"X-Pad: " + b"p" * 1000 + b"\r\n"
HEAD = b"GET /api/contact/send HTTP/1.1\r\nHost: x\r\n"
PIECE = 64 * 1024


def stalled_header(size):
    """A header of about `size` bytes without its blank line, in fields of 1000 bytes (a single
    field may hold at most 64 KiB); nothing at all for 0."""
    if size == 0:
        return b""
    return HEAD + LINE * max(0, (size - len(HEAD)) // len(LINE))


def memory_of(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0]) // 1024  # MiB
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--port", type=int, default=18094)
    ap.add_argument("--seconds", type=float, default=240, help="bound on the whole run")
    ap.add_argument("--header-bytes", type=int, default=1024 * 1024 - 4096,
                    help="how much of a header each connection sends (0: nothing, idle)")
    args = ap.parse_args()
    STALLED = stalled_header(args.header_bytes)

    # As many descriptors as the connection cap wants, or as the hard limit allows.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    files = min(2 * args.connections + 1024, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (files, hard))
    proc, work = start_contactd(args.build, args.port, files, "contactd-stalled.")
    deadline = time.monotonic() + args.seconds
    sel = selectors.DefaultSelector()
    sent = {}  # socket: bytes of the header sent
    counts = {"pending": 0, "stalled": 0, "refused": 0, "closed": 0}

    def answered(s):
        try:
            answer = s.recv(4096)
        except OSError:
            answer = b""
        counts["refused" if answer.startswith(b"HTTP/1.1 503 ") else "closed"] += 1
        counts["stalled" if sent[s] == len(STALLED) else "pending"] -= 1
        sel.unregister(s)
        s.close()
        del sent[s]

    try:
        time.sleep(0.5)
        base = memory_of(proc.pid)
        started = time.monotonic()
        opened = 0
        # Connections open in batches, so that the accept queue never overflows; each sends its
        # header in pieces until it is all out, or the service answers or closes.
        while (opened < args.connections or counts["pending"]) and time.monotonic() < deadline:
            while opened < args.connections and counts["pending"] < 500:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", args.port))
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                sent[s] = 0
                counts["pending"] += 1
                opened += 1
            for key, events in sel.select(timeout=1):
                s = key.fileobj
                if events & selectors.EVENT_READ:
                    answered(s)
                    continue
                try:
                    sent[s] += s.send(STALLED[sent[s]:sent[s] + PIECE])
                except OSError:
                    continue  # full, or the answer or the close is read next
                if sent[s] == len(STALLED):
                    sel.modify(s, selectors.EVENT_READ)
                    counts["pending"] -= 1
                    counts["stalled"] += 1
        took = time.monotonic() - started
        # The service reads what the kernel holds for it at its own pace: wait until its
        # resident memory has not grown for a second (within the 10 s header limit of the first
        # connections, at most 8 s).
        settled, last, steady = time.monotonic(), memory_of(proc.pid)["VmRSS"], time.monotonic()
        while time.monotonic() - steady < 1 and time.monotonic() - settled < 8:
            for key, _ in sel.select(timeout=0.25):
                answered(key.fileobj)
            now = memory_of(proc.pid)["VmRSS"]
            if now > last:
                last, steady = now, time.monotonic()
        for key, _ in sel.select(timeout=0):
            answered(key.fileobj)
        mem = memory_of(proc.pid)
        print(f"{opened} connections, header {len(STALLED)} bytes, opened and sent in {took:.1f}s:"
              f" {counts['stalled']} stalled inside the header, {counts['refused']} refused with"
              f" 503, {counts['closed']} closed otherwise, {counts['pending']} still sending;"
              f" resident {mem['VmRSS']} MiB (peak {mem['VmHWM']} MiB, at start"
              f" {base['VmRSS']} MiB)")
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        proc.kill()
        proc.wait()
        for f in (work / "captcha").iterdir():
            f.unlink()
        (work / "captcha").rmdir()
        (work / "server.conf").unlink()
        work.rmdir()


if __name__ == "__main__":
    main()
