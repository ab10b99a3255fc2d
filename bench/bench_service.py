"""A contactd for the benchmark scripts: a working directory with a
configuration that listens on `port` and mails nowhere, the binary started
under an open-file limit."""

import subprocess
import tempfile
from pathlib import Path


def start_contactd(build, port, files, prefix):
    """Starts build/contactd with room for `files` descriptors; returns (process, work dir)."""
    work = Path(tempfile.mkdtemp(prefix=prefix))
    (work / "captcha").mkdir()
    (work / "server.conf").write_text(
        f'bind_port = {port}\nsmtp_host = "127.0.0.1"\nsmtp_port = 1\n'
        'smtp_username = "form@example.com"\nsmtp_password = "x"\n'
        f'smtp_receiver = "office@example.com"\ncaptcha_directory = "{work}/captcha"\n')
    proc = subprocess.Popen(["prlimit", f"--nofile={files}", f"{build}/contactd", "-c",
                             str(work / "server.conf")])
    return proc, work
