"""The README's mail provider recipes, each run against a local peer that behaves
like that provider where it matters: the port and its TLS, the AUTH mechanisms
offered (only after TLS), the one login it accepts, and a sender that must be
one it has verified, in the envelope and in the From header alike.

The configurations are read from the README itself (the TOML block after each
"<!-- recipe: NAME -->" line), so the text operators copy is the text tested;
only smtp_host is pointed at the loopback peer, and smtp_port too where the
provider's port cannot be bound here."""

import email
import email.policy
import email.utils
import hashlib
import hmac
import re
import secrets
import tomllib
from dataclasses import dataclass

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

from harness import (REPO, UsualLoginPrompts, contact, free_port, loopback_with_port, make_ca,
                     make_server_cert, server_context, wait_until)

RECEIVER = "office@example.com"
EVERY_MECHANISM = ["PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER"]


@dataclass(frozen=True)
class Profile:
    port: int                    # the provider's port, as the recipe must name it
    mechanisms: tuple            # what its EHLO lists after TLS
    chosen: str                  # the one contactd uses
    senders: tuple               # verified addresses; "@domain" verifies a whole domain


# What each provider does that a configuration must get right.
PROFILES = {
    "sendgrid": Profile(587, ("PLAIN", "LOGIN"), "PLAIN", ("contact@example.com",)),
    "ses": Profile(587, ("PLAIN", "LOGIN"), "PLAIN", ("contact@example.com",)),
    "ses-465": Profile(465, ("PLAIN", "LOGIN"), "PLAIN", ("contact@example.com",)),
    "mailgun": Profile(587, ("PLAIN", "LOGIN"), "PLAIN", ("@mg.example.com",)),
    "postmark": Profile(587, ("PLAIN", "LOGIN", "CRAM-MD5"), "CRAM-MD5",
                        ("contact@example.com",)),
    "gmail": Profile(465, ("PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"), "PLAIN",
                     ("contact@example.com",)),
    "gmail-587": Profile(587, ("PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"), "PLAIN",
                         ("contact@example.com",)),
    "postfix": Profile(587, ("PLAIN", "LOGIN"), "PLAIN", ("contact-form@example.com",)),
}


def readme_recipes():
    """Name -> keys of every recipe in the README; "NAME from BASE" is BASE with
    the block's keys replaced."""
    readme = (REPO / "README.md").read_text()
    recipes = {}
    for match in re.finditer(r"<!-- recipe: ([\w-]+)(?: from ([\w-]+))? -->\n```toml\n(.*?)```",
                             readme, re.S):
        name, base, block = match.groups()
        keys = dict(recipes[base]) if base else {}
        keys.update(tomllib.loads(block))
        recipes[name] = keys
    return recipes


RECIPES = readme_recipes()


def test_every_profile_has_its_recipe_and_every_recipe_its_profile():
    assert sorted(RECIPES) == sorted(PROFILES)
    for name, keys in RECIPES.items():
        assert keys["smtp_port"] == PROFILES[name].port, name
        assert set(keys) <= {"smtp_host", "smtp_port", "smtp_username", "smtp_password",
                             "smtp_sender"}, name


def verified(profile, address):
    address = address.lower()
    return any(address == s or (s.startswith("@") and address.endswith(s))
               for s in profile.senders)


class ProviderPeer:
    """The handler and authenticator of one provider's peer, recording what it saw."""

    def __init__(self, profile, login, password):
        self.profile = profile
        self.login = login.encode()
        self.password = password.encode()
        self.logins = []
        self.messages = []
        self.refused = []

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.login
              and auth_data.password == self.password)
        self.logins.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.token_hex(8)}@peer.example>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(self.password, challenge, hashlib.md5).hexdigest().encode()
        ok = user == self.login and hmac.compare_digest(digest, expected)
        self.logins.append(("CRAM-MD5", ok))
        return AuthResult(success=ok, handled=False)

    # Offered as the providers list them; never used by contactd.
    async def auth_XOAUTH2(self, server, args):
        self.logins.append(("XOAUTH2", False))
        return AuthResult(success=False, handled=False)

    async def auth_OAUTHBEARER(self, server, args):
        self.logins.append(("OAUTHBEARER", False))
        return AuthResult(success=False, handled=False)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if not verified(self.profile, address):
            self.refused.append(address)
            return "550 5.7.1 The from address does not match a verified sender"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        parsed = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        _, header_address = email.utils.parseaddr(str(parsed["From"]))
        if not verified(self.profile, header_address):
            self.refused.append(str(parsed["From"]))
            return "550 5.7.1 The From header does not match a verified sender"
        self.messages.append({
            "from": envelope.mail_from,
            "to": list(envelope.rcpt_tos),
            "header_from": str(parsed["From"]),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        })
        return "250 2.0.0 Ok: queued"


class ProviderController(Controller):
    def factory(self):
        return UsualLoginPrompts(self.handler, **self.SMTP_kwargs)


# A loopback address other than 127.0.0.1 (so that a login proves the session was
# encrypted), with the provider's port where it can be bound (as root).
HOST = loopback_with_port(0)
PORT_HOSTS = {port: loopback_with_port(port) for port in (465, 587)}

pytestmark = pytest.mark.skipif(HOST is None, reason="no loopback address besides 127.0.0.1")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("pki"))
    ca_file = make_ca(directory, "ca")
    hosts = sorted({HOST, *(h for h in PORT_HOSTS.values() if h)})
    cert = make_server_cert(directory, "ca", "peer", ",".join(f"IP:{h}" for h in hosts))
    return ca_file, cert


def place(profile):
    """Where the peer listens: the provider's port, or for STARTTLS any free port
    (every port but 465 takes the same path); None when implicit TLS cannot be had."""
    host = PORT_HOSTS.get(profile.port)
    if host:
        return host, profile.port
    if profile.port == 465:
        return None
    return HOST, free_port(HOST)


def start_peer(peer, profile, host, port, cert):
    kwargs = dict(hostname=host, port=port, authenticator=peer.authenticate, auth_required=True,
                  enable_SMTPUTF8=True,
                  auth_exclude_mechanism=[m for m in EVERY_MECHANISM
                                          if m not in profile.mechanisms])
    if port == 465:
        # Implicit TLS: AUTH is offered from the first EHLO, which is already encrypted.
        kwargs.update(ssl_context=server_context(cert), auth_require_tls=False)
    else:
        kwargs.update(tls_context=server_context(cert), require_starttls=True)
    controller = ProviderController(peer, **kwargs)
    controller.start()
    return controller


@pytest.fixture
def provider(request, pki, service, monkeypatch):
    """Runs one recipe against its peer: (peer, service, recipe keys)."""
    ca_file, cert = pki
    monkeypatch.setenv("SSL_CERT_FILE", ca_file)
    controllers = []

    def run(name, **changes):
        profile = PROFILES[name]
        where = place(profile)
        if where is None:
            pytest.skip("port 465 cannot be bound on any 127.0.0.x (needs root and a free port)")
        host, port = where
        keys = dict(RECIPES[name], **changes)
        peer = ProviderPeer(profile, keys["smtp_username"], keys["smtp_password"])
        controllers.append(start_peer(peer, profile, host, port, cert))
        keys.update(smtp_host=host, smtp_port=port, smtp_receiver=RECEIVER)
        svc = service.start(seam=True, **{k: v for k, v in keys.items() if v is not None})
        return peer, svc, keys

    yield run
    for controller in controllers:
        controller.stop()


@pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")
@pytest.mark.parametrize("name", sorted(PROFILES))
def test_recipe_delivers_through_its_provider(provider, name):
    peer, svc, keys = provider(name)
    assert contact(svc) == 200
    profile = PROFILES[name]
    sender = keys.get("smtp_sender", keys["smtp_username"])
    _, address = email.utils.parseaddr(sender)
    assert peer.logins == [(profile.chosen, True)]
    assert peer.refused == []
    assert peer.messages == [{"from": address, "to": [RECEIVER], "header_from": sender,
                              "tls": True}]
    assert svc.stderr() == ""


def test_login_that_is_no_address_without_a_sender_warns_and_cannot_send(provider):
    peer, svc, keys = provider("sendgrid", smtp_sender=None)
    warning = (f"WARNING: 'smtp_username' in config file \"{svc_config(svc)}\" is not an "
               "address: set 'smtp_sender' to the address mails are sent from, or no mail can "
               "be sent\n")
    assert svc.stderr() == warning
    assert contact(svc) == 400
    # The login comes first, as without the key; then the sender cannot be read.
    assert peer.logins == [("PLAIN", True)]
    assert peer.messages == []
    assert wait_until(lambda: svc.stderr().count("\n") == 2)
    assert svc.stderr() == warning + (
        "cannot send email: smtp: could not send email 1: smtp: invalid address \"apikey\": "
        "mail: missing '@' or angle-addr\n")
    assert keys["smtp_password"] not in svc.stderr()


def test_sender_the_provider_has_not_verified_is_refused(provider):
    peer, svc, keys = provider("ses", smtp_sender="Contact form <other@example.net>")
    assert contact(svc) == 400
    assert peer.refused == ["other@example.net"]
    assert peer.messages == []
    assert wait_until(lambda: "cannot send email" in svc.stderr())
    assert svc.stderr() == ("cannot send email: smtp: could not send email 1: 550 5.7.1 The "
                            "from address does not match a verified sender\n")
    assert keys["smtp_password"] not in svc.stderr()


def svc_config(svc):
    """The configuration file the service was started with."""
    return svc.proc.args[-1]
