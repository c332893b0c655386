"""The HTTPS client's settings seen from outside: proxies, trusted roots, redirects, re-sending,
cookies and the answer's header block; and no secret in any failure text."""

import base64
import gzip
import os
import pty
import select
import socket
import subprocess
import time
import tty

import pytest
import trustme

from conftest import DIRECT, ROUTES, UNSET
from expect import GOODBYE, POST_PREFIX, PROMPT, ai, conversation, request_document
from stand_in import Answer

KEY = "sk-test-key"  # what the runner puts in OPENAI_API_KEY
FIRST_URL = "https://api.openai.com/v1/chat/completions"


def turns(outcome, *secrets) -> list:
    """What each turn printed, for a run whose input ended without "exit". No text the run
    printed may hold the API key or any of `secrets`."""
    for secret in (KEY, *secrets):
        assert secret.encode() not in outcome.stdout + outcome.stderr, secret
    assert outcome.status == 0 and outcome.stderr == b"", outcome
    ending = PROMPT + b"\n" + GOODBYE
    assert outcome.stdout.endswith(ending), outcome.stdout.decode(errors="replace")
    parts = outcome.stdout[: -len(ending)].split(PROMPT)
    assert parts[0] == b"", outcome.stdout.decode(errors="replace")
    return parts[1:]


def ask(rulechat, service, *questions, secrets=(), **options) -> list:
    """Runs the program with one line per question and returns what each turn printed."""
    outcome = rulechat.run(b"".join(q + b"\n" for q in questions), service=service, **options)
    printed = turns(outcome, *secrets)
    assert len(printed) == len(questions), printed
    return printed


def cause(printed: bytes) -> bytes:
    """The cause in a turn's sending-failure line."""
    assert printed.startswith(POST_PREFIX) and printed.endswith(b"\n"), printed
    assert printed.count(b"\n") == 1, printed
    return printed[len(POST_PREFIX) : -1]


def bodies(service) -> list:
    return [r.body for r in service.requests]


@pytest.fixture
def closed_port():
    """A loopback port on which nothing listens, held for the test."""
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        yield placeholder.getsockname()[1]


# The two ways to the stand-in: its tunnelling HTTP proxy (the runner's default) and its SOCKS
# proxy, for failures that might depend on which one carries the connection.
VIA = ["http-proxy", "socks5"]


def via(service, kind: str) -> dict:
    return {} if kind == "http-proxy" else {"HTTPS_PROXY": service.socks_url}


def fill(template: dict, **values) -> dict:
    return {k: v if v is UNSET else v.format(**values) for k, v in template.items()}


# ------------------------------------------------------------------------------------------------
# Proxies


@pytest.mark.parametrize(
    "variables",
    [
        {"HTTPS_PROXY": UNSET, "https_proxy": "{proxy}"},
        {"HTTPS_PROXY": "", "https_proxy": "{proxy}"},
        {"HTTPS_PROXY": "{proxy}", "https_proxy": "http://127.0.0.1:{closed}"},
        {"HTTPS_PROXY": "127.0.0.1:{port}"},
        # NO_PROXY entries that do not name this host and port.
        {"NO_PROXY": "openai.com.evil"},
        {"NO_PROXY": "api.openai.com:8443"},
        {"NO_PROXY": "pi.openai.com"},
        {"NO_PROXY": ".api.openai.com"},
        {"NO_PROXY": "localhost,127.0.0.1,::1"},
        {"NO_PROXY": "example.org", "no_proxy": "api.openai.com"},
    ],
    ids=["lower-case-when-upper-unset", "lower-case-when-upper-empty", "upper-case-first",
         "no-scheme-is-http", "no-proxy-other-domain",
         "no-proxy-other-port", "no-proxy-not-a-label", "no-proxy-only-subdomains",
         "no-proxy-loopback", "NO_PROXY-before-no_proxy"],
)
def test_request_goes_through_the_proxy(rulechat, service, closed_port, variables):
    env = fill(variables, proxy=service.proxy_url, port=service.proxy_port, closed=closed_port)
    service.script(Answer.reply("One."), Answer.reply("Two."))
    assert ask(rulechat, service, b"first?", b"second?", env=env) == [ai("One."), ai("Two.")]
    assert service.connect_targets == ["api.openai.com:443"]
    assert service.proxy_connections == 1 and service.direct_connections == 0


@pytest.mark.direct
@pytest.mark.parametrize(
    "variables",
    [
        {"NO_PROXY": "api.openai.com"},
        {"NO_PROXY": ".openai.com"},
        {"NO_PROXY": "", "no_proxy": "example.org, API.OpenAI.com:443"},
        {"HTTPS_PROXY": UNSET, "ALL_PROXY": "{proxy}", "http_proxy": "{proxy}"},
    ],
    ids=["no-proxy-host", "no-proxy-domain", "lower-case-list", "only-other-proxy-variables"],
)
def test_request_goes_direct(rulechat, service, variables):
    env = fill(variables, proxy=service.proxy_url)
    service.script(Answer.reply("One."), Answer.reply("Two."))
    assert ask(rulechat, service, b"first?", b"second?", env=env) == [ai("One."), ai("Two.")]
    assert service.direct_connections == service.connections == 1
    assert service.proxy_connections == 0 and service.socks_connections == 0


@pytest.mark.parametrize(
    "variables, text",
    [
        ({"HTTPS_PROXY": "ftp://user:s3cret@127.0.0.1:{port}"},
         'unsupported proxy scheme "ftp" in HTTPS_PROXY'),
        ({"HTTPS_PROXY": UNSET, "https_proxy": "socks4://user:s3cret@127.0.0.1:{port}"},
         'unsupported proxy scheme "socks4" in https_proxy'),
        ({"HTTPS_PROXY": "http://user:s3cret@127.0.0.1:99999"},
         "proxy port is not a number from 1 to 65535 in HTTPS_PROXY"),
    ],
    ids=["ftp", "socks4-lower-case-variable", "port-out-of-range"],
)
def test_unusable_proxy_address(rulechat, service, variables, text):
    env = fill(variables, port=service.proxy_port)
    printed = ask(rulechat, service, b"first?", b"second?", env=env, secrets=["s3cret"])
    assert [cause(p) for p in printed] == [text.encode()] * 2
    assert service.proxy_connections == 0 and service.socks_connections == 0


@pytest.mark.parametrize(
    "given, credentials",
    [("user:p%40ss", "user:p@ss"), ("user:p@ss:w0rd", "user:p@ss:w0rd")],
    ids=["percent-encoded", "raw-at-sign-and-colon"],
)
def test_proxy_credentials_go_in_proxy_authorization(rulechat, service, given, credentials):
    service.proxy_credentials = credentials
    env = {"HTTPS_PROXY": f"http://{given}@127.0.0.1:{service.proxy_port}"}
    service.script(Answer.reply("One."), Answer.reply("Two."))
    password = credentials.split(":", 1)[1]
    printed = ask(rulechat, service, b"first?", b"second?", env=env, secrets=[password])
    assert printed == [ai("One."), ai("Two.")]
    expected = "Basic " + base64.b64encode(credentials.encode()).decode()
    assert [[v for k, v in fields if k.lower() == "proxy-authorization"]
            for fields in service.connect_headers] == [[expected]]
    assert all(r.header("proxy-authorization") is None for r in service.requests)


@pytest.mark.parametrize(
    "address, secret, named",
    [
        ("http://127.0.0.1:{port}", "p@ss", "407"),
        ("http://user:wr0ng%21@127.0.0.1:{port}", "wr0ng", "407"),  # also "wr0ng%21"
        ("http://user:s3cret@127.0.0.1:{closed}", "s3cret", "{closed}"),  # the proxy's port
    ],
    ids=["none", "wrong-password", "nothing-listening"],
)
def test_failed_proxy_connection(rulechat, service, closed_port, address, secret, named):
    service.proxy_credentials = "user:p@ss"
    env = {"HTTPS_PROXY": address.format(port=service.proxy_port, closed=closed_port)}
    printed = ask(rulechat, service, b"first?", b"second?", env=env, secrets=[secret])
    for turn in printed:
        assert named.format(closed=closed_port).encode() in cause(turn)
    assert service.requests == []


def test_proxy_refusal_with_a_large_body(rulechat, service):
    service.proxy_credentials = "user:p@ss"
    service.proxy_refusal_body = b"<html><body>" + b"<p>Log in first.</p>" * 50_000 \
        + b"</body></html>"  # 1 MB
    printed = ask(rulechat, service, b"first?", b"second?")
    refused = (f"the proxy 127.0.0.1:{service.proxy_port} refused the tunnel: "
               "407 Proxy Authentication Required").encode()
    assert [cause(turn) for turn in printed] == [refused] * 2
    assert service.proxy_connections == 2 and service.requests == []


def run_on_terminal(rulechat, service, stdin: bytes, timeout: float = 20) -> bytes:
    """Runs the program with its output on a terminal (in raw mode, so that the bytes come as
    written) and returns what it printed."""
    environment = rulechat.prepare(service)
    controller, terminal = pty.openpty()
    tty.setraw(terminal)
    process = subprocess.Popen([str(rulechat.binary)], stdin=subprocess.PIPE, stdout=terminal,
                               stderr=subprocess.PIPE, cwd=rulechat.workdir, env=environment)
    os.close(terminal)
    process.stdin.write(stdin)
    process.stdin.close()
    printed = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not select.select([controller], [], [], 0.5)[0]:
                if process.poll() is not None:
                    break
                continue
            try:
                data = os.read(controller, 65536)
            except OSError:  # EIO: the program closed its end
                break
            if not data:
                break
            printed += data
        assert process.wait(timeout=10) == 0 and process.stderr.read() == b""
    finally:
        if process.poll() is None:
            process.kill()
        os.close(controller)
    return bytes(printed)


def test_proxy_refusal_cannot_drive_the_terminal(rulechat, service):
    # C1 controls pass the status line's check (CSI "2J" clears the screen, OSC sets a title):
    # on a terminal they are shown in caret notation, as an answer's would be.
    service.proxy_credentials = "user:p@ss"
    service.proxy_refusal_reason = b"Log \xc2\x9b2J in \xc2\x9d0;owned\xc2\x9c first"
    printed = run_on_terminal(rulechat, service, b"first?\n")
    refused = (f"the proxy 127.0.0.1:{service.proxy_port} refused the tunnel: "
               "407 Log M-^[2J in M-^]0;ownedM-^\\ first").encode()
    assert printed == PROMPT + POST_PREFIX + refused + b"\n" + PROMPT + b"\n" + GOODBYE
    assert service.proxy_connections == 1 and service.requests == []


@pytest.mark.parametrize("scheme", ["socks5", "socks5h", "SOCKS5H"])
def test_socks5_proxy_is_asked_for_the_host_name(rulechat, service, scheme):
    env = {"HTTPS_PROXY": f"{scheme}://127.0.0.1:{service.socks_port}"}
    service.script(Answer.reply("One."), Answer.reply("Two."))
    assert ask(rulechat, service, b"first?", b"second?", env=env) == [ai("One."), ai("Two.")]
    (record,) = service.socks_requests
    assert (record.command, record.address_type, record.host, record.port) == (
        1, "domain", "api.openai.com", 443)
    assert 0 in record.methods
    assert service.proxy_connections == 0 and len(service.requests) == 2


def test_socks5_credentials(rulechat, service):
    service.socks_credentials = ("user", "p@ss")
    env = {"HTTPS_PROXY": f"socks5://user:p%40ss@127.0.0.1:{service.socks_port}"}
    service.script(Answer.reply("One."))
    assert ask(rulechat, service, b"first?", env=env, secrets=["p@ss"]) == [ai("One.")]
    (record,) = service.socks_requests
    assert (record.user, record.password, record.host) == ("user", "p@ss", "api.openai.com")
    assert 2 in record.methods


@pytest.mark.parametrize(
    "given, secret",
    [("", "p@ss"), ("user:wr0ng@", "wr0ng")],
    ids=["none", "wrong-password"],
)
def test_socks5_without_the_right_credentials(rulechat, service, given, secret):
    service.socks_credentials = ("user", "p@ss")
    env = {"HTTPS_PROXY": f"socks5h://{given}127.0.0.1:{service.socks_port}"}
    printed = ask(rulechat, service, b"first?", b"second?", env=env, secrets=[secret])
    for turn in printed:
        cause(turn)
    assert service.socks_connections == 2
    assert service.requests == [] and service.connections == 0


# ------------------------------------------------------------------------------------------------
# Trusted roots


def _unreadable_entry(roots, kind):
    """Puts in `roots` an entry that cannot be read as a file of certificates. The tests run as
    root, whom a mode of 000 does not stop, hence these."""
    entry = roots / "bad.pem"
    if kind == "broken-symlink":
        entry.symlink_to(roots / "gone.pem")
    elif kind == "fifo":
        os.mkfifo(entry)  # opening it to read would wait for a writer for ever
    elif kind == "directory":
        entry.mkdir()
    elif kind == "device":
        entry.symlink_to("/dev/zero")


@pytest.mark.parametrize("layout", ["one-directory", "second-of-two", "missing-one-first",
                                    "broken-symlink", "fifo", "directory", "device"])
def test_certificate_directory(rulechat, service, tmp_path, layout):
    roots = tmp_path / "roots"
    roots.mkdir()
    (roots / "my-ca.pem").write_bytes(open(service.ca_path, "rb").read())
    (roots / "README").write_text("Certificates for the tests.\n")
    (roots / "old").mkdir()
    directories = str(roots)
    if layout == "second-of-two":
        (tmp_path / "empty").mkdir()
        directories = f"{tmp_path / 'empty'}:{roots}"
    elif layout == "missing-one-first":  # a directory that is not there is passed over
        directories = f"{tmp_path / 'nowhere'}:{roots}"
    elif layout != "one-directory":
        _unreadable_entry(roots, layout)
    env = {"SSL_CERT_FILE": UNSET, "SSL_CERT_DIR": directories}
    service.script(Answer.reply("Trusted."))
    assert ask(rulechat, service, b"first?", env=env, timeout=20) == [ai("Trusted.")], \
        "the authority in SSL_CERT_DIR must be trusted"


def test_missing_certificate_directory_is_passed_over(rulechat, service, tmp_path):
    # Not a failure of its own: the service's authority is then just not among the roots.
    env = {"SSL_CERT_FILE": UNSET, "SSL_CERT_DIR": str(tmp_path / "nowhere")}
    printed = ask(rulechat, service, b"first?", b"second?", env=env)
    assert [cause(turn) for turn in printed] == [
        b"certificate verify failed: unable to get local issuer certificate"] * 2


def _roots_case(tmp_path, case):
    """Variables and the expected cause for an unusable set of trusted roots."""
    path = tmp_path / "roots.pem"
    if case == "missing-file":
        return {"SSL_CERT_FILE": str(path)}, \
            f"SSL_CERT_FILE: open {path}: no such file or directory".encode()
    if case == "directory-as-file":
        bundle = tmp_path / "bundle"
        bundle.mkdir()
        return {"SSL_CERT_FILE": str(bundle)}, \
            f"SSL_CERT_FILE: read {bundle}: is a directory".encode()
    if case == "path-through-a-file":
        path.write_bytes(b"")
        inner = path / "ca.pem"
        return {"SSL_CERT_FILE": str(inner)}, \
            f"SSL_CERT_FILE: open {inner}: not a directory".encode()
    if case == "endless-device":
        return {"SSL_CERT_FILE": "/dev/zero"}, b"SSL_CERT_FILE: /dev/zero is not a regular file"
    if case == "fifo":
        os.mkfifo(path)
        return {"SSL_CERT_FILE": str(path)}, f"SSL_CERT_FILE: {path} is not a regular file".encode()
    contents = {
        "empty-file": b"",
        "notes": b"These are not certificates.\n",
        "private-key-only": trustme.CA().issue_cert("a.example").private_key_pem.bytes(),
        "unended-certificate": b"-----BEGIN CERTIFICATE-----\nMIIB\n",
    }
    path.write_bytes(contents[case])
    return {"SSL_CERT_FILE": str(path)}, f"SSL_CERT_FILE: {path} holds no PEM certificate".encode()


@pytest.mark.parametrize("case", ["missing-file", "path-through-a-file", "directory-as-file",
                                  "endless-device", "fifo", "empty-file", "notes",
                                  "private-key-only", "unended-certificate"])
def test_unusable_trusted_roots(rulechat, service, tmp_path, case):
    env, expected = _roots_case(tmp_path, case)
    printed = ask(rulechat, service, b"first?", b"second?", env=env, timeout=20)
    assert [cause(turn) for turn in printed] == [expected] * 2
    assert service.proxy_connections == 0


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "certificate, words",
    [("wrong-host", b"name"), ("expired", b"expired"), ("untrusted", b"issuer"),
     # The host named in the subject's CN alone, without subjectAltName, is not taken.
     ("cn-only", b"not valid for the host name"),
     ("tls-1.1", b"protocol version")],
    ids=["wrong-host", "expired", "untrusted", "cn-only", "tls-1.1"],
)
def test_bad_server_certificate(rulechat, service, certificate, words, route):
    service.script_certificates(certificate)
    service.script(Answer.reply("Trusted again."))
    printed = ask(rulechat, service, b"first?", b"second?", env=route)
    assert words in cause(printed[0]).lower()
    assert printed[1] == ai("Trusted again.")
    assert bodies(service) == [
        request_document(conversation(("user", "first?"), ("user", "second?")))]
    assert service.connections == 2
    assert service.direct_connections == (2 if route == DIRECT else 0)


@pytest.mark.parametrize("route", ROUTES)
def test_server_name_is_the_host_asked(rulechat, service, route):
    # The service answers only for api.openai.com: each request's handshake must name it, and
    # the redirect's handshake names its own host and is refused.
    service.server_name = "api.openai.com"
    service.script(redirect(307, "https://chat.openai.com/v1/a"), Answer.reply("Named."))
    printed = ask(rulechat, service, b"first?", b"second?", env=route)
    assert [host_of(r) for r in service.requests] == ["api.openai.com"] * 2, \
        "a handshake was refused: the host's name was not sent as the server name"
    assert cause(printed[0]) == b"TLS handshake failed: tlsv1 unrecognized name", \
        "the redirect's handshake did not name the host it went to"
    assert printed[1] == ai("Named.")


# ------------------------------------------------------------------------------------------------
# Redirects

ASKED_FIELDS = ("content-type", "user-agent", "accept-encoding")


def host_of(request) -> str:
    return (request.header("host") or request.header(":authority") or "").lower()


def redirect(status, location, **options) -> Answer:
    return Answer(status=status, headers=[("Location", location), ("Content-Type", "text/html")],
                  body=b"<html><body>Moved</body></html>", **options)


@pytest.mark.parametrize("statuses", [[301], [302], [303], [307], [308], [303, 307]],
                         ids=["301", "302", "303", "307", "308", "303-then-307"])
def test_redirect_method_and_fields(rulechat, any_service, statuses):
    locations = [f"https://api.openai.com/v1/moved/{i}?to=here" for i in range(len(statuses))]
    any_service.script(*(redirect(status, location)
                         for status, location in zip(statuses, locations)),
                       Answer.reply("Moved."))
    assert ask(rulechat, any_service, b"first?") == [ai("Moved.")]
    first, *later = any_service.requests
    assert [r.path for r in later] == [f"/v1/moved/{i}?to=here" for i in range(len(statuses))]
    assert [r.header("referer") for r in any_service.requests] == [None, FIRST_URL] + locations[:-1]
    for hop, request in enumerate(later, 1):
        if all(status in (307, 308) for status in statuses[:hop]):
            assert (request.method, request.body) == ("POST", first.body)
            assert request.header("content-length") == str(len(first.body))
        else:
            assert (request.method, request.body) == ("GET", b"")
            assert request.header("content-length") is None
        for name in ASKED_FIELDS + ("authorization",):
            assert request.header(name) == first.header(name), name


AUTHORIZATION_CHAINS = [
    ("subdomain", ["https://x.api.openai.com/v1/a"], [True, True]),
    ("upper-case-subdomain", ["https://X.API.OpenAI.com/v1/a"], [True, True]),
    ("sibling", ["https://chat.openai.com/v1/a"], [True, False]),
    ("parent", ["https://openai.com/v1/a"], [True, False]),
    ("look-alike", ["https://api.openai.com.other.example/v1/a"], [True, False]),
    ("away-and-back", ["https://other.example/v1/a", "https://api.openai.com/v1/b",
                       "https://x.api.openai.com/v1/c"], [True, False, False, False]),
]


@pytest.mark.parametrize("locations, authorized", [(l, a) for _, l, a in AUTHORIZATION_CHAINS],
                         ids=[name for name, _, _ in AUTHORIZATION_CHAINS])
def test_authorization_stays_within_the_first_host(rulechat, any_service, locations,
                                                   authorized):
    any_service.script(*(redirect(307, location) for location in locations),
                       Answer.reply("Arrived.", gzip=True))
    assert ask(rulechat, any_service, b"first?") == [ai("Arrived.")]
    requests = any_service.requests
    assert [r.header("authorization") == "Bearer " + KEY for r in requests] == authorized
    assert all(r.header("authorization") is None for r, a in zip(requests, authorized) if not a)
    addresses = [FIRST_URL] + locations
    assert [host_of(r) for r in requests] == [a.split("/")[2].lower() for a in addresses]
    assert [(r.header("referer") or "").lower() for r in requests] == [
        ""] + [a.lower() for a in addresses[:-1]]
    for request in requests:
        assert request.method == "POST" and request.body == requests[0].body
        for name in ASKED_FIELDS:
            assert request.header(name) == requests[0].header(name), name


@pytest.mark.direct
@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_redirect_to_loopback_goes_direct(rulechat, service, host):
    service.script(redirect(307, f"https://{host}/v1/here"), Answer.reply("Arrived."))
    assert ask(rulechat, service, b"first?") == [ai("Arrived.")]
    first, second = service.requests
    assert (host_of(second), second.path, second.body) == (host, "/v1/here", first.body)
    assert service.connect_targets == ["api.openai.com:443"]
    assert service.direct_connections == 1 and service.connections == 2


@pytest.mark.direct
def test_redirect_to_a_name_nowhere_to_be_found(rulechat, service):
    # In the private network the lookup fails at once, on this machine.
    service.script(redirect(307, "https://nowhere.example/v1/a"), Answer.reply("Next turn."))
    printed = ask(rulechat, service, b"first?", b"second?", env=DIRECT)
    assert b"nowhere.example" in cause(printed[0])
    assert printed[1] == ai("Next turn.")
    assert len(service.requests) == 2 and service.connections == 1


def test_referer_leaves_out_user_name_password_and_fragment(rulechat, service):
    service.script(redirect(302, "https://user:s3cret@x.api.openai.com/v1/a?q=1#part"),
                   redirect(302, "/v1/b"), Answer.reply("Arrived."))
    assert ask(rulechat, service, b"first?", secrets=["s3cret"]) == [ai("Arrived.")]
    first, second, third = service.requests
    assert (host_of(second), second.path) == ("x.api.openai.com", "/v1/a?q=1")
    assert (host_of(third), third.path) == ("x.api.openai.com", "/v1/b")
    assert [r.header("referer") for r in service.requests] == [
        None, FIRST_URL, "https://x.api.openai.com/v1/a?q=1"]
    assert all(r.header("authorization") == "Bearer " + KEY for r in service.requests)


@pytest.mark.parametrize("redirects, followed", [(9, True), (10, False)])
def test_redirects_stop_after_ten_requests(rulechat, service, redirects, followed):
    service.script(*(redirect(302, f"https://api.openai.com/v1/loop/{i}")
                     for i in range(redirects)),
                   Answer.reply("End of the chain."), *[Answer.reply("Next turn.")] * followed)
    printed = ask(rulechat, service, b"first?", b"second?")
    if followed:
        assert printed == [ai("End of the chain."), ai("Next turn.")], \
            "nine redirects must be followed: a question may take ten requests"
    else:
        assert printed[0] == POST_PREFIX + b"stopped after 10 redirects\n", \
            "a question must take at most ten requests"
        assert printed[1] == ai("End of the chain.")  # the next answer went to the next turn
    # Ten requests for the first turn either way, then the second turn's.
    assert [r.method for r in service.requests] == ["POST"] + ["GET"] * 9 + ["POST"]
    assert service.requests[9].path == "/v1/loop/8"


@pytest.mark.parametrize(
    "location, shown",
    [
        ("http://api.openai.com/v1/chat/completions", "http://api.openai.com/v1/chat/completions"),
        ("http://user:s3cret@other.example/v1/a", "http://other.example/v1/a"),
        ("ftp://other.example/rules.txt", "ftp://other.example/rules.txt"),
        # What a peer wrote is quoted up to 300 bytes.
        ("http://api.openai.com/" + "a" * 60_000,
         "http://api.openai.com/" + "a" * 278 + "... (cut; 60022 bytes in all)"),
    ],
    ids=["http", "http-with-password", "ftp", "http-60-kb"],
)
def test_redirect_off_https_is_refused(rulechat, service, location, shown):
    service.script(redirect(302, location), Answer.reply("Next turn."))
    printed = ask(rulechat, service, b"first?", b"second?", secrets=["s3cret"])
    assert cause(printed[0]) == (
        f'refused to follow a redirect to "{shown}": only https addresses are followed'.encode())
    assert printed[1] == ai("Next turn.")
    assert len(service.requests) == 2
    assert service.connect_targets == ["api.openai.com:443"]


BOMB_MEMBER = gzip.compress(b"\0" * (1 << 20), mtime=0)

BROKEN_REDIRECTS = [
    ("broken-off", dict(body=b"m" * 1000, ending="cut")),
    # 300 gzip members of 1 MiB each: 300 MiB once unpacked, which nothing here does.
    ("gzip-bomb", dict(body=BOMB_MEMBER, repeat=300, headers=[("Content-Encoding", "gzip")])),
    ("never-ending", dict(body=b"m" * 65536, repeat=1 << 20)),  # 64 GiB
]


@pytest.mark.parametrize("options", [o for _, o in BROKEN_REDIRECTS],
                         ids=[name for name, _ in BROKEN_REDIRECTS])
def test_redirect_is_followed_whatever_its_body(rulechat, any_service, options):
    options = dict(options)
    headers = [("Location", "/v1/chat/completions")] + options.pop("headers", [])
    any_service.script(Answer(status=307, headers=headers, **options), Answer.reply("One."),
                       Answer.reply("Two."))
    printed = ask(rulechat, any_service, b"first?", b"second?", timeout=30)
    assert printed == [ai("One."), ai("Two.")]
    # The first question went twice only as the redirect asked.
    assert bodies(any_service) == [DOC_ONE, DOC_ONE, DOC_TWO]
    assert len(any_service.requests) == 3


def test_cookies_are_never_sent_back(rulechat, service):
    service.script(
        Answer(status=302, headers=[("Location", "https://api.openai.com/v1/next"),
                                    ("Set-Cookie", "session=abc; Path=/; Secure")]),
        Answer.reply("One.", headers=[("Set-Cookie", "other=def; Path=/; Max-Age=3600")]),
        Answer.reply("Two."))
    assert ask(rulechat, service, b"first?", b"second?") == [ai("One."), ai("Two.")]
    assert len(service.requests) == 3
    assert all(r.header("cookie") is None for r in service.requests)


# ------------------------------------------------------------------------------------------------
# Sending again, only what never reached the service

DOC_ONE = request_document(conversation(("user", "first?")))
DOC_TWO = request_document(conversation(("user", "first?"), ("assistant", "One."),
                                        ("user", "second?")))
# The third turn's, after the second failed.
DOC_THREE = request_document(conversation(("user", "first?"), ("assistant", "One."),
                                          ("user", "second?"), ("user", "third?")))


@pytest.mark.parametrize(
    "refusals",
    [pytest.param([Answer(ending="refuse-stream")], id="refused-stream"),
     pytest.param([Answer(ending="refuse-stream")] * 3, id="refused-three-times"),
     pytest.param([Answer(ending="go-away")], id="go-away")],
)
def test_unprocessed_http2_request_is_sent_again(rulechat, service, refusals):
    service.script(Answer.reply("One."), *refusals, Answer.reply("Two."))
    printed = ask(rulechat, service, b"first?", b"second?")
    assert printed == [ai("One."), ai("Two.")]
    assert bodies(service) == [DOC_ONE] + [DOC_TWO] * (len(refusals) + 1)
    # The first refusal came on the connection kept from the first turn.
    assert service.requests[1].connection_id == service.requests[0].connection_id
    if refusals[0].ending == "go-away":
        refused, again = service.requests[1:]
        assert again.connection_id != refused.connection_id


@pytest.mark.parametrize("kind", VIA)
@pytest.mark.parametrize(
    "refusal",
    [pytest.param(Answer(ending="refuse-stream"), id="refused-stream"),
     pytest.param(Answer(ending="go-away"), id="go-away")],
)
def test_refused_for_ever_gives_up_after_eight_attempts(rulechat, service, refusal, kind):
    service.script(*[refusal] * 8, Answer.reply("Back."))
    printed = ask(rulechat, service, b"first?", b"second?", env=via(service, kind))
    assert printed[0].startswith(POST_PREFIX), "a request must be given up after eight attempts"
    cause(printed[0])
    assert bodies(service) == [DOC_ONE] * 8 + [
        request_document(conversation(("user", "first?"), ("user", "second?")))]
    assert printed[1] == ai("Back.")


@pytest.mark.parametrize("ending", ["close", "close-notify"])
def test_connection_closed_between_turns(rulechat, service_h1, ending):
    service_h1.script(Answer.reply("One.", ending=ending), Answer.reply("Two."))
    session = rulechat.start(service=service_h1)
    assert session.ask(b"first?") == ai("One.")
    service_h1.wait_closed(service_h1.requests[0].connection_id)
    time.sleep(0.2)  # for the proxy to pass the end on
    assert session.ask(b"second?") == ai("Two.")
    assert turns(session.finish()) == [ai("One."), ai("Two.")]
    assert bodies(service_h1) == [DOC_ONE, DOC_TWO]
    first, second = service_h1.requests
    assert second.connection_id != first.connection_id


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("how", ["close", "close-notify"])
def test_connection_closed_while_idle(rulechat, any_service, how, route):
    # close-notify: a TLS close_notify over HTTP/1.1, a GOAWAY over HTTP/2.
    any_service.close_when_idle = how
    any_service.script(Answer.reply("One."), Answer.reply("Two."))
    session = rulechat.start(service=any_service, env=route)
    assert session.ask(b"first?") == ai("One.")
    any_service.wait_closed(any_service.requests[0].connection_id)
    time.sleep(0.3)  # the next question comes 0.3 s after the service closed the connection
    assert session.ask(b"second?") == ai("Two.")
    assert turns(session.finish()) == [ai("One."), ai("Two.")]
    assert bodies(any_service) == [DOC_ONE, DOC_TWO]
    first, second = any_service.requests
    assert second.connection_id != first.connection_id


NOT_AGAIN = "; the request was not sent again, as the service may have received it"
# The ways a service can leave a request it has read unanswered, by protocol, and what the
# turn says: the connection closed or reset; over HTTP/2 also the stream reset with an error,
# or a GOAWAY naming the request's stream as processed.
UNANSWERED = [
    ("HTTP/2", "hang-up", "the connection closed before the answer was complete" + NOT_AGAIN),
    ("HTTP/1.1", "hang-up", "the connection closed before any answer came" + NOT_AGAIN),
    ("HTTP/2", "reset", "the connection broke before the answer was complete: connection reset "
                        "by peer" + NOT_AGAIN),
    ("HTTP/1.1", "reset", "the connection broke while reading the answer: connection reset by "
                          "peer" + NOT_AGAIN),
    ("HTTP/2", "reset-stream", "the service reset the stream (INTERNAL_ERROR)" + NOT_AGAIN),
    ("HTTP/2", "go-away-read", "the connection closed before the answer was complete" + NOT_AGAIN),
]


@pytest.mark.parametrize("kind", VIA)
@pytest.mark.parametrize("protocol, ending, text", UNANSWERED,
                         ids=[f"{ending}-{protocol}" for protocol, ending, _ in UNANSWERED])
def test_request_read_but_unanswered_is_not_sent_again(rulechat, request, protocol, ending,
                                                       text, kind):
    service = request.getfixturevalue("service" if protocol == "HTTP/2" else "service_h1")
    service.script(Answer.reply("One."), Answer(ending=ending), Answer.reply("Three."))
    printed = ask(rulechat, service, b"first?", b"second?", b"third?", env=via(service, kind))
    assert printed[0] == ai("One.")
    assert service.requests[1].connection_id == service.requests[0].connection_id
    assert cause(printed[1]) == text.encode()
    assert printed[2] == ai("Three.")
    assert bodies(service) == [DOC_ONE, DOC_TWO, DOC_THREE]


# More than the stand-in's HTTP/2 receive window of 16 MiB: a request that carries it is still
# going out when an answer given early comes.
LONG_ANSWER = "Rule. " * (3 << 20)


@pytest.mark.parametrize("gzip", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("history", ["short", "longer-than-the-window"])
def test_answer_followed_by_stream_reset_with_no_error(rulechat, service, history, gzip):
    # The answer comes before the service has read the request's body, and the stream is then
    # reset with NO_ERROR, as nginx does: the answer is complete all the same.
    first = "One." if history == "short" else LONG_ANSWER
    service.script(Answer.reply(first), Answer.reply("Early.", gzip=gzip, ending="early-reset"),
                   Answer.reply("Three."))
    session = rulechat.start(service=service)
    assert session.ask(b"first?") == ai(first)
    assert session.ask(b"second?") == ai("Early.")
    assert session.ask(b"third?") == ai("Three.")
    assert turns(session.finish()) == [ai(first), ai("Early."), ai("Three.")]
    assert len(service.requests) == 3 and service.requests[1].body == b""  # answered unread
    # Built around a stand-in for the long answer, which takes long to escape in Python.
    third = request_document(conversation(
        ("user", "first?"), ("assistant", "@"), ("user", "second?"), ("assistant", "Early."),
        ("user", "third?")))
    assert service.requests[2].body == third.replace(b'"@"', b'"' + first.encode() + b'"', 1)


# ------------------------------------------------------------------------------------------------
# The answer's header block


def filler(size: int) -> list:
    """Header fields of a little more than `size` bytes in all, about 1 KB each."""
    return [(f"X-Filler-{i}", "f" * 1000) for i in range(size // 1000)]


def test_large_header_block_is_read(rulechat, any_service):
    any_service.script(Answer.reply("One.", headers=filler(400 << 10)), Answer.reply("Two."))
    assert ask(rulechat, any_service, b"first?", b"second?") == [ai("One."), ai("Two.")]
    assert bodies(any_service) == [DOC_ONE, DOC_TWO]


# 12,000 interim heads of about 1,000 bytes: together over the limit, on either protocol.
HINTS = [(103, [("Link", "l" * 990)])] * 12_000


@pytest.mark.parametrize("options", [dict(headers=filler(11 << 20)), dict(interim=HINTS)],
                         ids=["fields", "interim-heads"])
def test_header_block_over_the_limit(rulechat, any_service, options):
    any_service.script(Answer.reply("One."), Answer.reply("Never shown.", **options),
                       Answer.reply("Three."))
    printed = ask(rulechat, any_service, b"first?", b"second?", b"third?")
    assert printed[0] == ai("One.")
    assert cause(printed[1]) == b"the answer's header block is larger than 10485760 bytes"
    assert printed[2] == ai("Three.")
    assert bodies(any_service) == [DOC_ONE, DOC_TWO, DOC_THREE]


def test_endless_continuation_frames(rulechat, service):
    # Empty CONTINUATION frames without end: stopped at 4,096 frames, not 1.3 million.
    service.script(Answer.reply("One."), Answer(ending="continuation-flood", repeat=200_000),
                   Answer.reply("Three."))
    printed = ask(rulechat, service, b"first?", b"second?", b"third?")
    assert printed[0] == ai("One.")
    assert cause(printed[1]) == (b"the answer's header block came in more than 4096 frames; the "
                                 b"request was not sent again, as the service may have received it")
    assert printed[2] == ai("Three.")
    assert bodies(service) == [DOC_ONE, DOC_TWO, DOC_THREE]


def test_connection_that_allows_no_stream_is_left(rulechat, service):
    # After its answer the service allows no new stream and says nothing more.
    service.script(Answer.reply("One.", ending="no-more-streams"), Answer.reply("Two."))
    printed = ask(rulechat, service, b"first?", b"second?", timeout=20)
    assert printed == [ai("One."), ai("Two.")]
    assert bodies(service) == [DOC_ONE, DOC_TWO]
    assert service.connections == 2
