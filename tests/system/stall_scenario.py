"""The service under three stalls at once, shared by the system test and the
benchmark: mails in flight against an SMTP server that answers slowly, a Redis
that accepts connections but has stopped answering, and a standard error that
nobody reads (a pipe, full before the service starts). Meanwhile a probe times
answers that need none of them: 404 and 405."""

import asyncio
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import TESTSEAM, free_port, wait_listening, write_config  # noqa: E402


class SwitchableRedis:
    """Enough of Redis for the captcha store (SET, GET, GETDEL, AUTH, SELECT) on
    loopback, one thread per connection, until `stop_answering`: from then on it
    reads every command and answers none, on old and new connections alike."""

    def __init__(self):
        self.data = {}
        self.getdels = 0
        self.lock = threading.Lock()
        self.silent = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def stop_answering(self):
        self.silent.set()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        f = conn.makefile("rb")
        try:
            while True:
                args = read_command(f)
                if args is None:
                    return
                if not self.silent.is_set():
                    conn.sendall(self.answer(args))
        except OSError:
            return

    def answer(self, args):
        name = args[0].upper()
        with self.lock:
            if name in (b"AUTH", b"SELECT"):
                return b"+OK\r\n"
            if name == b"SET":
                self.data[args[1]] = args[2]
                return b"+OK\r\n"
            if name in (b"GET", b"GETDEL"):
                value = self.data.get(args[1])
                if name == b"GETDEL":
                    self.getdels += 1
                    self.data.pop(args[1], None)
                if value is None:
                    return b"$-1\r\n"
                return b"$%d\r\n%s\r\n" % (len(value), value)
        return b"-ERR unknown command\r\n"

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.conns:
                c.close()


def read_command(f):
    """One RESP array of bulk strings, or None at the end of the connection."""
    line = f.readline()
    if not line.startswith(b"*"):
        return None
    args = []
    for _ in range(int(line[1:])):
        size = f.readline()
        if not size.startswith(b"$"):
            return None
        data = f.read(int(size[1:]) + 2)
        if len(data) < 2:
            return None
        args.append(data[:-2])
    return args


class SlowSmtp:
    """Plain SMTP without extensions on loopback that waits `delay` seconds
    before every reply; counts the sessions open and the messages taken."""

    def __init__(self, delay):
        self.delay = delay
        self.open = 0
        self.delivered = 0
        self.loop = asyncio.new_event_loop()
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self.session, "127.0.0.1", 0, backlog=1024))
        self.port = self.server.sockets[0].getsockname()[1]
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    async def reply(self, writer, text):
        await asyncio.sleep(self.delay)
        writer.write(text.encode() + b"\r\n")
        await writer.drain()

    async def session(self, reader, writer):
        self.open += 1
        try:
            await self.reply(writer, "220 slow.example ready")
            while True:
                line = await reader.readline()
                if not line:
                    return
                command = line.decode("ascii", "replace").strip().upper()
                if command == "DATA":
                    await self.reply(writer, "354 go ahead")
                    while (await reader.readline()) not in (b".\r\n", b""):
                        pass
                    await self.reply(writer, "250 queued")
                    self.delivered += 1
                elif command == "QUIT":
                    await self.reply(writer, "221 bye")
                    return
                else:
                    await self.reply(writer, "250 ok")
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self.open -= 1
            writer.close()

    def close(self):
        async def shutdown():
            self.server.close()
            sessions = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in sessions:
                t.cancel()
            await asyncio.gather(*sessions, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def full_pipe():
    """A pipe whose buffer is already full; its write end blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, bytes(65536))  # NUL bytes, which no log line holds
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)  # the service gets a descriptor that blocks
    return read_end, write_end


class StalledService:
    """The test-seam build with its stderr on a full pipe nobody reads."""

    def __init__(self, tmp, binary=None, **keys):
        self.host = "127.0.0.1"
        self.port = free_port()
        captcha_dir = Path(tmp) / "captcha"
        captcha_dir.mkdir(exist_ok=True)
        conf = write_config(Path(tmp) / "stalled.conf", bind_host=self.host, bind_port=self.port,
                            smtp_username="contact@example.com", smtp_password="secret",
                            smtp_receiver="office@example.com",
                            captcha_directory=str(captcha_dir), **keys)
        self.stderr_read, stderr_write = full_pipe()
        self.proc = subprocess.Popen([str(binary or TESTSEAM), "-c", str(conf)],
                                     stdin=subprocess.DEVNULL, stderr=stderr_write)
        os.close(stderr_write)
        wait_listening(self)

    def stderr(self):
        return "(standard error is a pipe nobody reads)"

    def request(self, method, path, body=None, timeout=30):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def read_log(self, until, lines=1, timeout=10):
        """Reads the pipe from now on (the filling first) until `lines` lines hold `until`."""
        got = b""
        deadline = time.monotonic() + timeout
        os.set_blocking(self.stderr_read, False)
        while time.monotonic() < deadline:
            try:
                chunk = os.read(self.stderr_read, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                break
            got += chunk
            if got.count(until.encode()) >= lines:
                break
        return got.replace(b"\0", b"").decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        os.close(self.stderr_read)


FORM = {"name": "Ann", "email": "ann@example.org", "phone": "", "company": "",
        "message": "Hello"}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def probe(host, port, count, gap, timeout, window):
    """Times `count` requests, alternately a 404 and a 405, each on a fresh
    connection, for at most `window` seconds. Returns (seconds, status) pairs;
    the status is None when no answer came within `timeout`."""
    results = []
    end = time.monotonic() + window
    for i in range(count):
        if time.monotonic() > end:
            break
        path = "/no/such/page" if i % 2 == 0 else "/api/contact/send"
        started = time.perf_counter()
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            status = resp.status
        except OSError:
            status = None
        finally:
            conn.close()
        results.append((time.perf_counter() - started, status))
        time.sleep(gap)
    return results


def start_probe(svc, count, gap, timeout, window):
    """The probe in a process of its own, so that the load made here cannot
    delay it."""
    return subprocess.Popen([sys.executable, __file__, "probe", svc.host, str(svc.port), str(count),
                             str(gap), str(timeout), str(window)], stdout=subprocess.PIPE)


def run(tmp, mails=300, smtp_delay=4.0, probes=1000, gap=0.005, probe_timeout=5.0, window=20.0,
        issuers=64, binary=None, log=print):
    """Sets the stalls up one after the other while a probe runs throughout:
    the mails start (each reading the trusted roots, before the fix), Redis
    stops answering while requests for new captchas keep coming, and every
    diagnostic meets the full pipe. Returns the figures."""
    redis = SwitchableRedis()
    smtp = SlowSmtp(smtp_delay)
    svc = None
    stop = threading.Event()
    try:
        svc = StalledService(tmp, binary=binary, smtp_host="127.0.0.1", smtp_port=smtp.port,
                             captcha_store=redis.url())
        forms = []
        for _ in range(mails):
            status, body = svc.request("POST", "/api/captcha/new")
            assert status == 200, (status, body)
            cid = json.loads(body)["id"]
            status, digits = svc.request("GET", f"/test/captcha/answer?id={cid}")
            assert status == 200, status
            forms.append(json.dumps(dict(FORM, captchaId=cid,
                                         captchaDigits=digits.decode())).encode())
        log(f"{mails} captchas issued")

        prober = start_probe(svc, probes, gap, probe_timeout, window)
        time.sleep(0.2)

        def contact(body):
            try:
                svc.request("POST", "/api/contact/send", body=body, timeout=120)
            except OSError:
                pass

        for f in forms:
            threading.Thread(target=contact, args=(f,), daemon=True).start()
        # Every answer checked: the mails are on their way to the slow server.
        deadline = time.monotonic() + 60
        while redis.getdels < mails and time.monotonic() < deadline:
            time.sleep(0.01)
        redis.stop_answering()
        log(f"{redis.getdels} answers checked, Redis silent, {smtp.open} SMTP sessions open")

        def issue():
            while not stop.is_set():
                try:
                    svc.request("POST", "/api/captcha/new", timeout=10)
                except OSError:
                    pass

        for _ in range(issuers):
            threading.Thread(target=issue, daemon=True).start()
        results = json.loads(prober.communicate(timeout=window + probe_timeout + 30)[0])
        stop.set()
        took = [seconds for seconds, _ in results]
        failed = [status for i, (_, status) in enumerate(results) if status != (404, 405)[i % 2]]
        figures = {
            "probes": len(took),
            "failed": len(failed),
            "p50_ms": percentile(took, 0.50) * 1000,
            "p99_ms": percentile(took, 0.99) * 1000,
            "max_ms": max(took) * 1000,
            "smtp_open": smtp.open,
            "delivered": smtp.delivered,
        }
        log(f"{len(took)} probes: p50 {figures['p50_ms']:.1f} ms, p99 {figures['p99_ms']:.1f} ms, "
            f"max {figures['max_ms']:.1f} ms, {len(failed)} without their 404/405; SMTP sessions "
            f"open at the end {smtp.open}, mails delivered {smtp.delivered}")
        figures["log"] = svc.read_log(until="captcha store unavailable")
        return figures
    finally:
        stop.set()
        if svc:
            svc.stop()
        smtp.close()
        redis.close()


if __name__ == "__main__" and sys.argv[1:2] == ["probe"]:
    host, port, count, gap, timeout, window = sys.argv[2:]
    print(json.dumps(probe(host, int(port), int(count), float(gap), float(timeout), float(window))))
