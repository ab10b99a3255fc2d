"""Draws captchas, their audio and contact mails from a test-seam build under a fixed random
stream (bench/fixed_random.c, preloaded) and prints a SHA-256 prefix of each, so that two builds
can be compared byte for byte: a change that should keep the bytes keeps this output.

    gcc -shared -fPIC -O2 -o /tmp/fixed_random.so bench/fixed_random.c -lpthread
    /usr/bin/python3 bench/same_bytes.py OLD/tests/contactd-testseam > old.txt
    /usr/bin/python3 bench/same_bytes.py build/tests/contactd-testseam > new.txt
    diff old.txt new.txt

The mails' Date header is left out of their hashes (it is the clock's)."""
import hashlib, http.client, json, os, re, socket, subprocess, sys, tempfile, time
from aiosmtpd.controller import Controller

binary = sys.argv[1]
mails = []
class H:
    async def handle_DATA(self, server, session, envelope):
        mails.append(envelope.content)
        return "250 OK"
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
smtp_port = free(); port = free()
ctl = Controller(H(), hostname="127.0.0.1", port=smtp_port); ctl.start()
d = tempfile.mkdtemp(); cap = os.path.join(d, "c"); os.mkdir(cap)
conf = os.path.join(d, "s.conf")
open(conf, "w").write(f'''bind_port = {port}
smtp_host = "127.0.0.1"
smtp_port = {smtp_port}
smtp_username = "contact@example.com"
smtp_password = "pw"
smtp_receiver = "office@example.com"
captcha_directory = "{cap}"
captcha_audio = true
site_name = "example.org"
''')
env = dict(os.environ, LD_PRELOAD=os.environ.get("FIXED_RANDOM", "/tmp/fixed_random.so"))
proc = subprocess.Popen([binary, "-c", conf], env=env, stderr=subprocess.PIPE)
for _ in range(100):
    try: socket.create_connection(("127.0.0.1", port), 0.2).close(); break
    except OSError: time.sleep(0.05)
def req(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse(); data = r.read(); c.close(); return r.status, data
h = lambda b: hashlib.sha256(b).hexdigest()[:16]
for i in range(4):
    st, body = req("POST", "/api/captcha/new"); cid = json.loads(body)["id"]
    req("POST", "/api/captcha/audio", {"captchaId": cid})
    png = open(os.path.join(cap, cid + ".png"), "rb").read()
    wav = open(os.path.join(cap, cid + ".wav"), "rb").read()
    st, digits = req("GET", f"/test/captcha/answer?id={cid}")
    form = {"name": "Zoë", "email": "zoe@example.org", "phone": "1", "company": "Ç",
            "message": "Hello\nworld " * (i + 1), "captchaId": cid, "captchaDigits": digits.decode()}
    st, _ = req("POST", "/api/contact/send", form)
    print(cid, digits.decode(), "png", h(png), "wav", h(wav), "send", st)
time.sleep(0.5)
for m in mails:
    m = re.sub(rb"\r\nDate: [^\r]*", b"", b"\r\n" + m)
    print("mail", h(m))
proc.terminate(); proc.wait(); ctl.stop()
