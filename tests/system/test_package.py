"""The Debian package of `make deb`: its files and control data, and the
packaged binary run from a scratch root with the packaged configuration."""

import json
import re
import shutil
import subprocess

import pytest

from harness import (BUILD, DRIVER_DIR, REPO, Front, Service, ServiceRunner, SmtpRecorder,
                     browser_driver_ready, chromium_or_skip, free_port, wait_listening)

MISSING_SMTP_KEYS = ["smtp_host", "smtp_username", "smtp_password", "smtp_receiver"]


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def package_path():
    cache = (BUILD / "CMakeCache.txt").read_text()
    version = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", cache, re.M).group(1)
    arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
    return BUILD / f"contactd_{version}_{arch}.deb"


@pytest.fixture(scope="module")
def deb():
    path = package_path()
    assert path.exists(), f"{path} is missing: build it with `make deb`"
    return path


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    """The package unpacked into a scratch root, as dpkg would lay it out."""
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(root), check=True)
    return root


def listing(deb):
    """Path -> (mode, owner) of every entry of the package's data."""
    entries = {}
    for line in run("dpkg-deb", "-c", str(deb), check=True).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.split(" -> ")[0].removeprefix(".")] = (mode, owner)
    return entries


FILES = [
    ("/usr/bin/contactd", "-rwxr-xr-x"),
    ("/etc/contactd/server.conf", "-rw-------"),  # holds the SMTP password
    ("/lib/systemd/system/contactd.service", "-rw-r--r--"),
    ("/lib/systemd/system/contactd@.service", "-rw-r--r--"),
    ("/usr/share/man/man8/contactd.8.gz", "-rw-r--r--"),
    ("/usr/share/doc/contactd/README.md", "-rw-r--r--"),
    ("/usr/share/doc/contactd/copyright", "-rw-r--r--"),
    ("/usr/share/doc/contactd/changelog.gz", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/server.conf", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/nginx.conf", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/index.html", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/contact.js", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/style.css", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/pow-worker.js", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/pow.wasm", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/site/pow-simd.wasm", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/two-instances/contactd@.service", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/two-instances/a.conf", "-rw-r--r--"),
    ("/usr/share/doc/contactd/examples/two-instances/nginx.conf", "-rw-r--r--"),
]


def test_files_are_in_place_with_their_modes(deb):
    entries = listing(deb)
    wrong = {path: entries.get(path) for path, mode in FILES
             if entries.get(path) != (mode, "root/root")}
    assert wrong == {}
    assert not any(path.startswith("/usr/local") for path in entries)


def test_configuration_is_a_conffile_and_the_template(deb, root, tmp_path):
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"), check=True)
    assert (tmp_path / "control" / "conffiles").read_text() == "/etc/contactd/server.conf\n"
    assert (root / "etc/contactd/server.conf").read_bytes() == \
        (REPO / "examples/server.conf").read_bytes()


def test_dependencies_name_the_package_of_every_linked_library(deb, root):
    depends = run("dpkg-deb", "-f", str(deb), "Depends", check=True).stdout
    named = {m.group(1): m.group(2) for m in re.finditer(r"([a-z0-9.+-]+) \(([^)]*)\)", depends)}
    owners = set()
    for line in run("ldd", str(root / "usr/bin/contactd"), check=True).stdout.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if not match:
            continue  # the vDSO
        library = match.group(1)
        # With /usr merged, dpkg may know the file under its other name.
        other = library.removeprefix("/usr") if library.startswith("/usr/") else "/usr" + library
        found = run("dpkg", "-S", library)
        if found.returncode != 0:
            found = run("dpkg", "-S", other)
        assert found.returncode == 0, f"no package owns {library}"
        owners.add(found.stdout.split(":")[0])
    # dpkg-shlibdeps writes a lowest version for each; a list written by hand rarely does.
    assert owners and all(named.get(p, "").startswith(">= ") for p in owners), (owners, depends)


def test_binary_is_stripped(root):
    sections = run("readelf", "-S", "-W", str(root / "usr/bin/contactd"), check=True).stdout
    assert ".symtab" not in sections and ".debug" not in sections


def test_template_is_refused_until_the_smtp_settings_are_filled_in(root):
    conf = root / "etc/contactd/server.conf"
    proc = run(str(root / "usr/bin/contactd"), "-c", str(conf))
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        f"ERROR: missing value for '{key}' in config file \"{conf}\"" for key in MISSING_SMTP_KEYS]


def adapted(text, **values):
    """The configuration text with the given keys' lines set to new values."""
    for key, value in values.items():
        text, count = re.subn(rf"^{key} = .*$", f"{key} = {value}", text, flags=re.M)
        assert count == 1, f"the packaged configuration has no line for {key}"
    return text


def test_packaged_binary_with_the_packaged_configuration_issues_a_captcha(root, tmp_path):
    captcha_dir = tmp_path / "run"
    captcha_dir.mkdir()
    port = free_port()
    conf = tmp_path / "server.conf"
    conf.write_text(adapted(
        (root / "etc/contactd/server.conf").read_text(), bind_port=port,
        captcha_directory=f'"{captcha_dir}"', smtp_host='"127.0.0.1"',
        smtp_username='"contact@example.com"', smtp_password='"secret"',
        smtp_receiver='"office@example.com"'))
    stderr_path = tmp_path / "stderr.txt"
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([str(root / "usr/bin/contactd"), "-c", str(conf)],
                                stdin=subprocess.DEVNULL, stderr=err)
    svc = Service(proc, "127.0.0.1", port, stderr_path, captcha_dir)
    try:
        wait_listening(svc)
        captcha_id = svc.new_captcha()
        assert (captcha_dir / f"{captcha_id}.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        assert svc.stderr() == ""
    finally:
        svc.stop()


UNITS = ["lib/systemd/system/contactd.service",
         "lib/systemd/system/contactd@.service",
         "usr/share/doc/contactd/examples/two-instances/contactd@.service"]


@pytest.mark.parametrize("unit", UNITS)
def test_unit_passes_systemd_analyze_verify(root, tmp_path, unit):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed (Debian's systemd package has it)")
    text = (root / unit).read_text()
    assert "\nExecStart=/usr/bin/contactd -c %d/server.conf\n" in text
    # verify checks that the binary exists: point the unit at the unpacked one.
    checked = tmp_path / unit.rsplit("/", 1)[1]
    checked.write_text(text.replace("ExecStart=/usr/bin/", f"ExecStart={root}/usr/bin/"))
    proc = run(analyze, "verify", str(checked))
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", "")


TWO_INSTANCES = "usr/share/doc/contactd/examples/two-instances"


def two_instance_steps():
    """The command lines of the README's two-instance steps, comments dropped."""
    readme = (REPO / "README.md").read_text()
    marker = readme.index("<!-- two-instances steps")
    block = readme[readme.index("```sh\n", marker) + 6:]
    block = block[:block.index("```")]
    return [line.split("#", 1)[0].strip() for line in block.splitlines() if line.strip()]


def unit_setting(text, key):
    values = re.findall(rf"^{key}=(.*)$", text, re.M)
    assert len(values) == 1, (key, values)
    return values[0]


def conf_value(text, key):
    match = re.search(rf'^{key} = "?([^"\n]*)"?$', text, re.M)
    assert match, key
    return match.group(1)


def test_installed_template_is_the_example(root):
    installed = (root / "lib/systemd/system/contactd@.service").read_bytes()
    assert installed == (root / TWO_INSTANCES / "contactd@.service").read_bytes()
    assert installed == (REPO / "examples/two-instances/contactd@.service").read_bytes()


def test_two_instance_steps_name_what_the_package_installs(root):
    steps = two_instance_steps()
    assert f"cd /{TWO_INSTANCES}" in steps
    assert (root / TWO_INSTANCES).is_dir()
    copy = next(s for s in steps if s.startswith("sudo install -m 600 "))
    *files, target = copy.split()[4:]
    assert target == "/etc/contactd/" and (root / "etc/contactd").is_dir()
    enable = next(s for s in steps if s.startswith("sudo systemctl enable --now "))
    instances = enable.split()[4:]
    # Each instance reads the file of its name that the copy put in place.
    unit = (root / "lib/systemd/system/contactd@.service").read_text()
    assert unit_setting(unit, "LoadCredential") == "server.conf:/etc/contactd/%i.conf"
    assert sorted(f"contactd@{f.removesuffix('.conf')}" for f in files) == sorted(instances)
    texts = {f: (root / TWO_INSTANCES / f).read_text() for f in files}
    # Both files name the unit's directory, distinct ports, and the ports nginx forwards to.
    runtime = unit_setting(unit, "RuntimeDirectory")
    assert {conf_value(t, "captcha_directory") for t in texts.values()} == {f"/run/{runtime}"}
    ports = sorted(int(conf_value(t, "bind_port")) for t in texts.values())
    assert len(set(ports)) == len(ports)
    nginx = (root / TWO_INSTANCES / "nginx.conf").read_text()
    assert sorted(int(p) for p in re.findall(r"^\s*server 127\.0\.0\.1:(\d+);", nginx, re.M)) == ports
    assert "sudo cp nginx.conf /etc/nginx/conf.d/contactd.conf" in steps


def test_two_instance_steps_enable_and_verify_offline(root, tmp_path):
    systemctl = shutil.which("systemctl")
    analyze = shutil.which("systemd-analyze")
    if not systemctl or not analyze:
        pytest.skip("systemctl or systemd-analyze is not installed (Debian's systemd package)")
    enable = next(s for s in two_instance_steps() if s.startswith("sudo systemctl enable --now "))
    instances = enable.split()[4:]
    # Enabling works on the unpacked tree as on a server: a link per instance.
    scratch = tmp_path / "root"
    shutil.copytree(root, scratch, symlinks=True)
    proc = run(systemctl, f"--root={scratch}", "enable", *instances)
    assert proc.returncode == 0, proc.stderr
    wants = scratch / "etc/systemd/system/multi-user.target.wants"
    for instance in instances:
        link = wants / f"{instance}.service"
        assert link.is_symlink() and str(link.readlink()) == "/lib/systemd/system/contactd@.service"
    # Each instance, as systemd loads it from the template, passes verify.
    units = tmp_path / "units"
    units.mkdir()
    text = (root / "lib/systemd/system/contactd@.service").read_text()
    (units / "contactd@.service").write_text(
        text.replace("ExecStart=/usr/bin/", f"ExecStart={root}/usr/bin/"))
    for instance in instances:
        proc = run(analyze, "verify", str(units / f"{instance}.service"))
        assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", ""), instance


def test_two_instances_each_keep_their_own_queue(root, tmp_path):
    steps = two_instance_steps()
    copy = next(s for s in steps if s.startswith("sudo install -m 600 "))
    files = copy.split()[4:-1]
    unit = (root / "lib/systemd/system/contactd@.service").read_text()
    state = unit_setting(unit, "StateDirectory")
    assert state == "contactd/%i"
    texts = {f.removesuffix(".conf"): (root / TWO_INSTANCES / f).read_text() for f in files}
    # Each file names, by its real path, the directory the unit makes for its instance, and
    # a metrics port of its own.
    for instance, text in texts.items():
        assert conf_value(text, "mail_queue_directory") == \
            "/var/lib/" + state.replace("%i", instance)
    metrics = [conf_value(t, "metrics_address") for t in texts.values()]
    assert len(set(metrics)) == len(metrics) == len(texts)

    # Both at once, from the packaged binary, each with its queue where the unit puts it
    # (under a scratch /var/lib): each takes the lock of its own directory.
    captcha_dir = tmp_path / "run"
    captcha_dir.mkdir()
    procs = {}
    try:
        for instance, text in texts.items():
            queue = tmp_path / conf_value(text, "mail_queue_directory").lstrip("/")
            queue.mkdir(parents=True)
            conf = tmp_path / f"{instance}.conf"
            conf.write_text(adapted(
                text, bind_port=free_port(), metrics_address=f'"127.0.0.1:{free_port()}"',
                captcha_directory=f'"{captcha_dir}"', mail_queue_directory=f'"{queue}"'))
            stderr_path = tmp_path / f"{instance}.stderr"
            with open(stderr_path, "wb") as err:
                proc = subprocess.Popen([str(root / "usr/bin/contactd"), "-c", str(conf)],
                                        stdin=subprocess.DEVNULL, stderr=err)
            port = int(conf_value(conf.read_text(), "bind_port"))
            procs[instance] = (Service(proc, "127.0.0.1", port, stderr_path, captcha_dir), queue)
        for svc, queue in procs.values():
            wait_listening(svc)
            assert (queue / "lock").exists()
            assert svc.stderr() == ""
    finally:
        for svc, _ in procs.values():
            svc.stop()


def stub_tools(directory, log):
    """deb-systemd-helper and systemctl that only record how they were called."""
    directory.mkdir()
    for tool in ("deb-systemd-helper", "systemctl"):
        path = directory / tool
        path.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{log}"\n')
        path.chmod(0o755)


def scratch_system(base):
    """A root with two enabled instances of the template, a third instance's file that is not
    enabled, a link of the operator's own, a note, and a queued mail."""
    wants = base / "etc/systemd/system/multi-user.target.wants"
    wants.mkdir(parents=True)
    (wants / "contactd@a.service").symlink_to("/lib/systemd/system/contactd@.service")
    (wants / "contactd@b.service").symlink_to("/usr/lib/systemd/system/contactd@.service")
    (wants / "contactd@own.service").symlink_to("/etc/systemd/system/contactd@own.service")
    conf = base / "etc/contactd"
    conf.mkdir()
    for name in ("a.conf", "b.conf", "c.conf", "own.conf", "notes.txt"):
        (conf / name).write_text("smtp_password = \"secret\"\n")
    queue = base / "var/lib/private/contactd"
    queue.mkdir(parents=True)
    (queue / "20250307T090500Z-0123456789abcdef.mail").write_text("data\n")


def listed(base):
    return sorted(str(p.relative_to(base)) for p in base.rglob("*") if not p.is_dir())


@pytest.mark.parametrize("action,gone,calls", [
    ("remove", [], ["deb-systemd-helper mask contactd.service"]),
    ("purge", ["etc/contactd/a.conf", "etc/contactd/b.conf",
               "etc/systemd/system/multi-user.target.wants/contactd@a.service",
               "etc/systemd/system/multi-user.target.wants/contactd@b.service"],
     ["deb-systemd-helper purge contactd.service", "deb-systemd-helper unmask contactd.service"]),
])
def test_postrm_removes_on_purge_what_the_package_knows_it_made(deb, tmp_path, action, gone,
                                                                 calls):
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"), check=True)
    base = tmp_path / "root"
    scratch_system(base)
    before = listed(base)
    log = tmp_path / "calls.log"
    stub_tools(tmp_path / "bin", log)
    proc = run("sh", str(tmp_path / "control/postrm"), action,
               env={"PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "DPKG_ROOT": str(base)})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert listed(base) == sorted(set(before) - set(gone))
    recorded = log.read_text().splitlines() if log.exists() else []
    assert [c for c in recorded if "daemon-reload" not in c] == calls


def test_purge_of_the_last_instance_file_removes_the_directory(deb, tmp_path):
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"), check=True)
    base = tmp_path / "root"
    wants = base / "etc/systemd/system/multi-user.target.wants"
    wants.mkdir(parents=True)
    (wants / "contactd@a.service").symlink_to("/lib/systemd/system/contactd@.service")
    (base / "etc/contactd").mkdir()
    (base / "etc/contactd/a.conf").write_text("")
    stub_tools(tmp_path / "bin", tmp_path / "calls.log")
    proc = run("sh", str(tmp_path / "control/postrm"), "purge",
               env={"PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "DPKG_ROOT": str(base)})
    assert proc.returncode == 0, proc.stderr
    assert not (base / "etc/contactd").exists()
    assert list(wants.iterdir()) == []


def test_maintainer_scripts_handle_the_template_instances(deb, tmp_path):
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"), check=True)
    postinst = (tmp_path / "control/postinst").read_text()
    prerm = (tmp_path / "control/prerm").read_text()
    assert "deb-systemd-invoke try-restart 'contactd@*.service'" in postinst
    assert "deb-systemd-invoke stop contactd.service 'contactd@*.service'" in prerm


def test_lintian_reports_no_error(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed (scripts/install-deps test installs it)")
    proc = run("lintian", "--fail-on", "error", str(deb))
    assert proc.returncode == 0, proc.stdout
    assert not re.search(r"^E: ", proc.stdout, re.M), proc.stdout


def test_manual_page_describes_every_configuration_key(root):
    # The keys are the loader's quoted snake_case names.
    keys = set(re.findall(r'"([a-z]+(?:_[a-z]+)+)"', (REPO / "src/service/config.cpp").read_text()))
    assert "bind_host" in keys and "captcha_expiration" in keys
    page = run("gzip", "-dc", str(root / "usr/share/man/man8/contactd.8.gz"), check=True).stdout
    undocumented = sorted(key for key in keys if not re.search(rf"^\\fB{key}\\fR \(", page, re.M))
    assert undocumented == []


def test_install_from_the_build_tree_keeps_an_existing_configuration(tmp_path):
    stage = tmp_path / "stage"

    def install():
        proc = run("cmake", "--install", str(BUILD), "--strip", "--prefix", "/usr/local",
                   env={"PATH": "/usr/bin:/bin", "DESTDIR": str(stage)})
        assert proc.returncode == 0, proc.stderr

    install()
    unit = (stage / "usr/local/lib/systemd/system/contactd.service").read_text()
    assert "\nExecStart=/usr/local/bin/contactd -c %d/server.conf\n" in unit
    template = (stage / "usr/local/share/doc/contactd/examples/two-instances/contactd@.service")
    assert "\nExecStart=/usr/local/bin/contactd -c %d/server.conf\n" in template.read_text()
    conf = stage / "etc/contactd/server.conf"
    assert conf.stat().st_mode & 0o777 == 0o600
    assert ".symtab" not in run("readelf", "-S", "-W", str(stage / "usr/local/bin/contactd"),
                                check=True).stdout
    assert (stage / "usr/local/share/man/man8/contactd.8.gz").exists()

    conf.write_text("# the operator's own\n")
    install()
    assert conf.read_text() == "# the operator's own\n"


@pytest.mark.parametrize("target", ["deb", "preinstall"])
def test_package_build_compiles_the_service_alone(tmp_path, target):
    # `deb` runs CPack, whose install step builds `preinstall`: a dry run of each, in a tree
    # configured afresh, lists what they would build.
    proc = run("cmake", "-S", str(REPO), "-B", str(tmp_path), "-G", "Unix Makefiles",
               "-DCMAKE_BUILD_TYPE=Release")
    assert proc.returncode == 0, proc.stderr
    # -k: a dry run cannot link what it did not compile, and goes on past that.
    plan = run("make", "-C", str(tmp_path), "-n", "-k", target).stdout
    targets = set(re.findall(r"([\w./-]+)/CMakeFiles/([\w-]+)\.dir/", plan))
    built = {name for _, name in targets}
    # The service's own libraries are one per folder of src/.
    libraries = {"contactd_" + d.name for d in (REPO / "src").iterdir() if d.is_dir()}
    assert built - libraries - {"contactd", "manpage", "site_wasm", "deb"} == set()
    if target == "deb":
        assert {"contactd", "manpage", "site_wasm"} <= built


SITE = "usr/share/doc/contactd/examples/site"


def site_steps():
    """The command lines of the README's steps that put the example site in place."""
    readme = (REPO / "README.md").read_text()
    marker = readme.index("<!-- site steps")
    block = readme[readme.index("```sh\n", marker) + 6:]
    return block[:block.index("```")].split("\n")[:-1]


def test_site_is_shipped_whole_without_its_sources(deb):
    site = sorted(p for p in listing(deb) if p.startswith(f"/{SITE}/") and p != f"/{SITE}/")
    assert site == sorted(f"/{SITE}/{name}" for name in (
        "contact.js", "index.html", "pow-simd.wasm", "pow-worker.js", "pow.wasm", "style.css"))


def installed_site(root, tmp_path):
    """The example site copied as the README's steps copy it, from the unpacked package."""
    mkdir, copy = site_steps()
    web_root = copy.split()[-1]
    assert mkdir == f"sudo mkdir -p {web_root.rstrip('/')}"
    assert copy == f"sudo cp -r /{SITE}/. {web_root}"
    web = tmp_path / "www"
    web.mkdir()
    run("cp", "-r", f"{root}/{SITE}/.", f"{web}/", check=True)
    return web


def test_installed_site_does_the_proof_of_work_in_chromium(root, tmp_path):
    chromium = chromium_or_skip()
    browser_driver_ready()
    web = installed_site(root, tmp_path)
    for name in ("pow.wasm", "pow-simd.wasm"):
        assert (web / name).read_bytes() == (REPO / "examples/site" / name).read_bytes()
    smtp = SmtpRecorder()
    runner = ServiceRunner(tmp_path)
    front = None
    try:
        # The packaged binary, asking for the proof of work alone (no digits to know).
        svc = runner.start(binary=root / "usr/bin/contactd", smtp_host=smtp.host,
                           smtp_port=smtp.port, captcha_proof_of_work=3, captcha_picture=False)
        front = Front(tmp_path, svc.port, svc.captcha_dir, site=web)
        proc = run("node", str(DRIVER_DIR / "drive_installed.mjs"), chromium, front.url + "/",
                   cwd=DRIVER_DIR)
        assert proc.returncode == 0, proc.stderr
        report = json.loads(proc.stdout)
        assert report["errors"] == []
        assert report["powStatus"] == "Spam check done: you can send your message."
        assert report["status"] == "Thank you! Your message has been sent."
        [body] = report["sends"]
        assert body["proofOfWork"] and "captchaDigits" not in body
        assert set(report["code"]) == {"/pow-simd.wasm"}
        assert len(smtp.wait_for(1)) == 1
    finally:
        if front:
            front.stop()
        runner.stop_all()
        smtp.stop()
