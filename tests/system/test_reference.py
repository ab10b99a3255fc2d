"""doc/reference.toml against the code: every configuration key, route and metric the code
has is in the reference and nothing else is, with the code's types, defaults, labels and
messages; every refusal the loader can print (its list in src/service/config_reasons.cpp) has a
message in the reference, and each message there is one of them; and README.md and the manual
page's source hold what scripts/gen-reference writes.

The code's lists come from the code itself: build/tests/reference-lists prints the loader's
field table, the routes both routers register and the families of an exposition with every
optional part on, and the loader's list of refusals."""

import re
import subprocess
import tomllib

import pytest

from harness import BUILD, REPO, free_port

REFERENCE = tomllib.loads((REPO / "doc/reference.toml").read_text())
# The loader's type names, as its messages say them, and the reference's.
TYPES = {"string": "string", "int64": "integer", "duration": "duration", "bool": "boolean"}
UNITS = {"h": 3600 * 10**9, "m": 60 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def run(*args, timeout=60):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def nanoseconds(text):
    parts = re.findall(r"(\d+)(h|ms|m|s|us|ns)", text)
    assert parts and "".join(n + u for n, u in parts) == text, f"not a duration: {text!r}"
    return sum(int(n) * UNITS[u] for n, u in parts)


def write_conf(path, **values):
    path.write_text("".join(f"{key} = {value}\n" for key, value in values.items()))
    return path


@pytest.fixture(scope="module")
def code(tmp_path_factory):
    """What reference-lists prints: {"key": [...], "route": [...], "metric": [...]}."""
    tmp = tmp_path_factory.mktemp("lists")
    (tmp / "queue").mkdir()
    (tmp / "captcha").mkdir()
    conf = write_conf(
        tmp / "all.conf", smtp_host='"127.0.0.1"', smtp_port=2525,
        smtp_username='"contact@example.com"', smtp_password='"secret"',
        smtp_receiver='"office@example.com"', captcha_directory=f'"{tmp / "captcha"}"',
        captcha_audio="true", metrics_address=f'"127.0.0.1:{free_port()}"',
        mail_queue_directory=f'"{tmp / "queue"}"', captcha_proof_of_work="1",
        rspamd_url='"http://127.0.0.1:11333"')
    # A second form with two receivers: the families that only several forms have.
    conf.write_text(conf.read_text() + '[[contact_form]]\npath = "/api/other/send"\n'
                    'smtp_receiver = ["a@example.com", "b@example.com"]\n')
    proc = run(str(BUILD / "tests/reference-lists"), "-c", str(conf))
    assert proc.returncode == 0, proc.stderr
    lists = {"key": [], "route": [], "metric": [], "reason": [], "warning": []}
    for line in proc.stdout.splitlines():
        kind, *fields = line.split("\t")
        lists[kind].append(fields)
    assert all(lists.values()), proc.stdout
    return lists


def test_generated_sections_are_what_gen_reference_writes():
    proc = run("/usr/bin/python3", str(REPO / "scripts/gen-reference"), "--check")
    assert proc.returncode == 0, proc.stderr


def test_every_key_of_the_loader_is_in_the_reference_and_no_other(code):
    documented = [key["name"] for key in REFERENCE["key"]]
    loader = [name for name, _type, _preset in code["key"]]
    assert sorted(set(loader) - set(documented)) == [], "keys missing from doc/reference.toml"
    assert sorted(set(documented) - set(loader)) == [], "keys the loader does not know"


def test_each_key_has_the_loaders_type_and_default(code):
    loader = {name: (TYPES[kind], preset) for name, kind, preset in code["key"]}
    wrong = {}
    for key in REFERENCE["key"]:
        kind, preset = loader[key["name"]]
        if "default" in key:
            value = tomllib.loads(f"v = {key['default']}")["v"]
            if isinstance(value, bool):
                value = "true" if value else "false"
            elif kind == "duration" and isinstance(value, str):
                value = str(nanoseconds(value))
            documented = str(value)
        else:  # absent or required: no key means the empty preset
            documented = {"string": "", "integer": "0", "duration": "0", "boolean": "false"}[kind]
        if (key["type"], documented) != (kind, preset):
            wrong[key["name"]] = {"reference": (key["type"], documented), "code": (kind, preset)}
    assert wrong == {}


def test_every_route_is_in_the_reference_and_no_other(code):
    documented = sorted((e["listener"], e["path"]) for e in REFERENCE["endpoint"])
    assert sorted(tuple(route) for route in code["route"]) == documented


def test_every_metric_is_in_the_reference_with_its_type_and_labels(code):
    documented = {m["name"]: (m["type"], sorted(m.get("labels", []))) for m in REFERENCE["metric"]}
    exposed = {name: (kind, sorted(filter(None, labels.split(","))))
               for name, kind, labels in code["metric"]}
    assert sorted(exposed.keys() - documented.keys()) == [], "metrics missing from the reference"
    assert sorted(documented.keys() - exposed.keys()) == [], "metrics the service does not expose"
    assert {name: {"code": exposed[name], "reference": documented[name]}
            for name in exposed if exposed[name] != documented[name]} == {}


def reason_pattern(reason):
    """A reason of the loader's list as a pattern: "{}" stands for a filled part."""
    return re.compile("".join(".+" if part == "{}" else re.escape(part)
                              for part in re.split(r"(\{\})", reason)) + r"\Z")


def documented_reasons():
    """(key, reason) of every message of the reference; "missing" stays as it is."""
    return {(key["name"], case[1]) for key in REFERENCE["key"] for case in key.get("messages", [])}


def listed_reasons(code):
    return [(key, "missing" if kind == "missing" else reason)
            for key, kind, reason in code["reason"]]


def test_every_reason_the_loader_can_give_is_in_the_reference(code):
    """Each refusal of the loader's list has a message in the reference that shows it (and
    that the test below loads): a refusal added to the code without its documentation fails."""
    documented = documented_reasons()
    absent = [f"{key}: {reason}" for key, reason in listed_reasons(code)
              if not any(k == key and reason_pattern(reason).match(r) for k, r in documented)]
    assert absent == [], ("refusals of src/service/config_reasons.cpp without a message in "
                          "doc/reference.toml:\n" + "\n".join(absent))


def test_every_documented_reason_is_one_the_loader_lists(code):
    listed = listed_reasons(code)
    unknown = [f"{key}: {reason}" for key, reason in sorted(documented_reasons())
               if not any(k == key and reason_pattern(r).match(reason) for k, r in listed)]
    assert unknown == [], ("messages of doc/reference.toml that the loader's list, "
                           "src/service/config_reasons.cpp, does not hold:\n" + "\n".join(unknown))


def test_every_warning_of_the_start_is_in_its_keys_text(code):
    keys = {key["name"]: key for key in REFERENCE["key"]}
    absent = [line for key, line in code["warning"]
              if f"`{line}`" not in keys[key]["about"] + keys[key]["check"]]
    assert code["warning"] and absent == [], absent


MESSAGE_CASES = [(key["name"], *case) for key in REFERENCE["key"] for case in key.get("messages", [])]


@pytest.mark.parametrize("case", MESSAGE_CASES, ids=[f"{c[0]}={c[1]}" for c in MESSAGE_CASES])
def test_documented_message_is_what_the_loader_prints(case, tmp_path):
    name, value, reason, *more = case
    values = dict(bind_port=free_port(), smtp_host='"127.0.0.1"', smtp_port=2525,
                  smtp_username='"contact@example.com"', smtp_password='"secret"',
                  smtp_receiver='"office@example.com"',
                  captcha_directory=f'"{tmp_path / "captcha"}"')
    values[name] = value
    for line in more:
        other, other_value = (part.strip() for part in line.split("=", 1))
        values[other] = other_value
    conf = write_conf(tmp_path / "server.conf", **values)
    where = f"in config file \"{conf}\""
    want = (f"ERROR: missing value for '{name}' {where}" if reason == "missing"
            else f"ERROR: bad value for '{name}' {where}: {reason}")
    try:
        proc = run(str(BUILD / "contactd"), "-c", str(conf), timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail(f"contactd started with {name} = {value}: the reference says it is refused")
    assert proc.returncode == 1
    assert want in proc.stderr.splitlines(), proc.stderr


def test_template_shows_the_reference_defaults():
    """A key commented out in examples/server.conf shows the default it keeps (an example
    value, for a key whose default is its absence)."""
    keys = {key["name"]: key for key in REFERENCE["key"]}
    shown = re.findall(r"^#([a-z_]+) = (\S+)", (REPO / "examples/server.conf").read_text(), re.M)
    assert shown, "examples/server.conf shows no default"
    wrong = {name: value for name, value in shown if name not in keys or
             keys[name].get("default", value) != value}
    assert wrong == {}
