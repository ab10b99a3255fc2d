#!/usr/bin/python3
"""Slow clients: thousands of connections that send part of a request and
stall, held open while wrk measures normal requests; then how long the
service takes to close the stalled ones.

Usage: bench/slow_clients.py [--build DIR] [--stalled 5000] [--mode header|body]
"""

import argparse
import os
import resource
import selectors
import socket
import subprocess
import time
from pathlib import Path

from bench_service import start_contactd

ROOT = Path(__file__).resolve().parents[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--stalled", type=int, default=5000)
    ap.add_argument("--mode", choices=["header", "body"], default="header")
    ap.add_argument("--port", type=int, default=18093)
    ap.add_argument("--wrk-seconds", type=int, default=15)
    ap.add_argument("--settle", type=float, default=0.0)
    args = ap.parse_args()

    resource.setrlimit(resource.RLIMIT_NOFILE, (args.stalled + 1024, args.stalled + 1024))
    proc, work = start_contactd(args.build, args.port, args.stalled + 1024, "contactd-slow.")
    try:
        time.sleep(0.5)
        partial = (b"POST /api/captcha/new HTTP/1.1\r\nHost: x\r\n" if args.mode == "header"
                   else b"POST /api/contact/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                        b"\r\n{\"name\":")
        sel = selectors.DefaultSelector()
        opened = time.monotonic()
        for _ in range(args.stalled):
            s = socket.create_connection(("127.0.0.1", args.port))
            s.sendall(partial)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        print(f"{args.stalled} stalled connections ({args.mode}) open after "
              f"{time.monotonic() - opened:.1f}s")
        time.sleep(args.settle)
        # wrk measures normal requests while the stalled connections are watched.
        wrk = subprocess.Popen(["wrk", "-t", "2", "-c", "16", "-d", f"{args.wrk_seconds}s",
                                "--latency", f"http://127.0.0.1:{args.port}/api/contact/send"],
                               stdout=subprocess.PIPE, text=True)
        closed, first, last = 0, None, None
        deadline = time.monotonic() + 60
        while closed < args.stalled and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the service (an answer before it is read on)
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    closed += 1
                    now = time.monotonic() - opened
                    first = now if first is None else first
                    last = now
        out = wrk.communicate()[0]
        for line in out.splitlines():
            if any(k in line for k in ("Requests/sec", "99%", "50%", "Socket errors", "Non-2xx")):
                print("normal clients:", line.strip())
        if args.stalled:
            print(f"stalled connections closed by the service: {closed} of {args.stalled}, "
                  f"first after {first:.1f}s, last after {last:.1f}s from the first connect")
        print(f"service alive: {proc.poll() is None}")
    finally:
        proc.kill()
        proc.wait()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
