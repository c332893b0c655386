#!/usr/bin/python3
"""A local stand-in for the chat-completions service, for rulechat's tests and demo.

It runs three listeners on 127.0.0.1, each on a port the system picks:

* a TLS service with a certificate for "api.openai.com" (and the other names in HOST_NAMES, for
  redirects) issued by a certificate authority made at start-up; it speaks HTTP/2 or HTTP/1.1,
  whichever ALPN settles on (it can be told to offer only HTTP/1.1, for a run or for one test).
  Other certificates (a wrong host name, an expired one, one from a CA nobody trusts) can be
  queued for the next connections. With direct=True it also listens on 127.0.0.1:443, the
  service's own port, for a program that resolves the service's name to loopback (in a network
  of its own, as the end-to-end tests run) and goes there with no proxy;
* a tunnelling HTTP proxy that answers every CONNECT, whatever host it names, by piping the
  connection to the TLS service; it can be told to require Basic credentials;
* a SOCKS 5 proxy that does the same for every CONNECT command, recording the address it was
  asked for; it can be told to require the user-name/password method (RFC 1929).

The two proxies' handshakes are in proxies.py, the made-up answers in made_up.py.

The program reaches it with HTTPS_PROXY=<proxy_url> (or <socks_url>) and SSL_CERT_FILE=<ca_path>,
or, with direct=True, with SSL_CERT_FILE alone.

Every request is recorded (protocol, connection id, method, path, header fields in wire order,
body). Answers come from a script, one per request; with the script empty, the service makes up
a plausible chat-completions answer about the rule set named in the system message (made_up.py).

In-process use::

    with StandIn() as service:
        service.script(Answer(json={"choices": []}), Answer.reply("Castling is ..."))
        ...  # run the program with service.environment()
        service.requests[0].json()["messages"]

From the command line: ``/usr/bin/python3 stand_in.py [--http1.1-only] [--verbose]``.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime
import gzip as gzip_module
import http
import json as json_module
import os
import random
import select
import shutil
import signal
import socket
import ssl
import string
import struct
import tempfile
import threading
import time
import warnings
import zlib
from typing import Callable, Iterable, Optional, Sequence

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import trustme
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from made_up import made_up_content
from proxies import SocksRequest, serve_connect, serve_socks

# The service's certificate names: the real host, the hosts the redirect tests lead to, and the
# loopback names.
HOST_NAMES = ("api.openai.com", "x.api.openai.com", "chat.openai.com", "openai.com",
              "other.example", "api.openai.com.other.example", "localhost", "127.0.0.1")

# The certificates the service can present, by name; see StandIn.script_certificates. "tls-1.1"
# is the good one on a server that speaks nothing newer than TLS 1.1.
CERTIFICATES = ("good", "wrong-host", "expired", "untrusted", "cn-only", "tls-1.1")

# The reason phrase of the HTTP proxy's 407 answers, unless a test sets another.
PROXY_REFUSAL_REASON = b"Proxy Authentication Required"

# Upper bound for one HTTP/1.1 header block; a client that sends more is dropped.
MAX_HEAD_BYTES = 256 * 1024

# How long a connection waits for its next request before StandIn.close_when_idle closes it.
IDLE_SECONDS = 0.5


# ------------------------------------------------------------------------------------------------
# Records and scripted answers


@dataclasses.dataclass
class Request:
    """One request as the service received it."""

    protocol: str  # "HTTP/1.1" or "HTTP/2"
    connection_id: int  # the same for requests on the same TLS connection, from 1 up
    method: str
    path: str
    headers: list  # [(name, value)] in wire order, exactly as received (latin-1 text)
    body: bytes

    def header(self, name: str) -> Optional[str]:
        """The value of the first field called `name` (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json_module.loads(self.body)


# How an answer can end; see Answer.ending.
ENDINGS = ("whole", "close", "close-notify", "cut", "end-early", "reset-body", "cut-head",
           "early-reset", "hang-up", "reset", "reset-stream", "refuse-stream", "go-away",
           "go-away-read", "no-more-streams", "continuation-flood", "early-answer-reset")


@dataclasses.dataclass
class Answer:
    """One scripted answer.

    body is sent as it is; json, when given, is encoded compactly in its place. encoding
    ("gzip" in any letter case, "deflate" or "br") compresses the body that way and names it in
    Content-Encoding exactly as written; gzip=True is short for encoding="gzip". repeat sends the
    body, as it goes out, that many times in a row (Content-Length counting them all), without
    ever holding more than one copy: answers of gigabytes. interim: heads of interim answers,
    (status, [(name, value)]), sent before the answer. length=False leaves out Content-Length:
    over HTTP/1.1 the body then runs to the close.

    ending says how the answer ends; pause is how many seconds it waits where one is named, so
    that the client has surely taken in what came:

    * "whole": the whole answer, and the connection stays open.
    * "close", "close-notify": the whole answer, without "Connection: close", then the
      connection closes: over HTTP/1.1 at once, or after a TLS close_notify; over HTTP/2 without
      a word, or after a GOAWAY naming this answer's stream as the last one.
      StandIn.close_after_each gives every "whole" answer one of these two endings.
    * "cut": the header block with the full Content-Length and the first half of the body, a
      pause, then the connection closes (HTTP/1.1) or the stream is reset (HTTP/2).
    * "end-early": the same head and half body, then the answer ends as if it were whole: over
      HTTP/2 the stream ends (END_STREAM) and the connection stays open; over HTTP/1.1, where
      the body can end no other way, as "cut".
    * "reset-body": the same head and half body, a pause, then the connection ends in a TCP
      reset (RST), which both proxies pass on to the client as a reset of their own.
    * "cut-head": the status line and the first half of the header fields' bytes, then the
      connection closes; over HTTP/2, a HEADERS frame holding the first half of the encoded
      header block, without END_HEADERS, then the connection closes.
    * "early-reset": over HTTP/2, the whole answer goes out as soon as the request's header
      block has come, before its body is read, and the stream is then reset with NO_ERROR, as
      nginx does when it answers without reading the body; the request is recorded without its
      body. Over HTTP/1.1, as "whole".

    These give no answer at all, once the request has been read whole (it is recorded all the
    same): "hang-up" closes the connection; "reset" resets it; over HTTP/2, "reset-stream"
    resets the stream with INTERNAL_ERROR, "refuse-stream" with REFUSED_STREAM, "go-away" sends
    GOAWAY naming the stream before this one as the last one processed and "go-away-read" one
    naming this stream, each then closing the connection (over HTTP/1.1 "reset-stream" acts as
    "reset", the other three as "hang-up").

    Over HTTP/2 only: "no-more-streams" sends the whole answer, then SETTINGS allowing no stream
    (SETTINGS_MAX_CONCURRENT_STREAMS 0), and keeps the connection open and silent;
    "continuation-flood" answers with a HEADERS frame holding the answer's header block without
    END_HEADERS, then `repeat` empty CONTINUATION frames, the pause and the close. Over HTTP/1.1
    only: "early-answer-reset" sends the whole answer as soon as the request's head has come,
    then reads its body, waits the pause and resets the connection.
    """

    status: int = 200
    headers: Sequence = ()
    body: Optional[bytes] = None
    json: object = None
    gzip: bool = False
    encoding: Optional[str] = None
    ending: str = "whole"
    pause: float = 0.2
    repeat: int = 1
    interim: Sequence = ()
    length: bool = True

    @classmethod
    def reply(cls, content, role="assistant", **options) -> "Answer":
        """A chat-completions answer with one choice holding this message."""
        document = completion_document([{"role": role, "content": content}], "gpt-4o-mini")
        return cls(json=document, **options)

    def payload(self) -> bytes:
        if self.body is not None:
            return bytes(self.body)
        if self.json is not None:
            return json_module.dumps(self.json, separators=(",", ":")).encode()
        return b""


@dataclasses.dataclass
class _Response:
    """An answer made ready for the wire."""

    status: int
    headers: list  # [(name, value)] without Content-Length
    body: bytes  # one copy of the body as sent, compressed where asked
    ending: str
    pause: float
    repeat: int = 1  # copies of `body` in the answer's body
    interim: Sequence = ()
    length_field: bool = True  # Content-Length goes with the head

    @property
    def length(self) -> int:
        """The length of the whole body, as Content-Length gives it."""
        return len(self.body) * self.repeat

    @property
    def sent_length(self) -> int:
        """How much of the body goes out: all of it, or its first half when cut short."""
        if self.ending in ("cut", "end-early", "reset-body"):
            return self.length // 2
        return self.length

    def piece(self, at: int, size: int) -> memoryview:
        """At most `size` bytes of the body from offset `at`, within one copy and within what
        goes out; empty at the end."""
        size = min(size, self.sent_length - at)
        if size <= 0 or not self.body:
            return memoryview(b"")
        start = at % len(self.body)
        return memoryview(self.body)[start : start + size]


def brotli_stored(data: bytes) -> bytes:
    """A brotli stream made of uncompressed meta-blocks: valid brotli without a compressor."""
    out = bytearray()
    first = True
    for start in range(0, len(data), 65536):
        chunk = data[start : start + 65536]
        bits = 0
        count = 0
        if first:
            count = 1  # WBITS: a single 0 bit means a 16-bit window
            first = False
        # ISLAST=0, MNIBBLES=4 (code 0), MLEN-1 in 16 bits, ISUNCOMPRESSED=1.
        bits |= 0 << count
        count += 1
        bits |= 0 << count
        count += 2
        bits |= (len(chunk) - 1) << count
        count += 16
        bits |= 1 << count
        count += 1
        out += bits.to_bytes((count + 7) // 8, "little")
        out += chunk
    if first:
        out += bytes([0b110])  # WBITS 0, ISLAST=1, ISLASTEMPTY=1
    else:
        out += bytes([0b11])  # ISLAST=1, ISLASTEMPTY=1
    return bytes(out)


def encode_body(data: bytes, encoding: str) -> bytes:
    name = encoding.lower()
    if name == "gzip":
        return gzip_module.compress(data, mtime=0)
    if name == "deflate":
        return zlib.compress(data)
    if name == "br":
        return brotli_stored(data)
    raise ValueError(f"no such content encoding: {encoding}")


def _subject_only_cert(ca: "trustme.CA", host: str) -> "trustme.LeafCert":
    """A leaf signed by `ca` that names `host` in its subject's CN alone, without
    subjectAltName, as certificates did before RFC 2818 was followed."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
            .issuer_name(ca._certificate.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca._private_key, hashes.SHA256()))
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return trustme.LeafCert(key_pem, cert.public_bytes(serialization.Encoding.PEM),
                            [ca.cert_pem.bytes()])


def _random_id() -> str:
    return "chatcmpl-" + "".join(random.choices(string.ascii_letters + string.digits, k=24))


def completion_document(choices_messages: list, model: str, prompt_tokens: int = 0) -> dict:
    choices = [
        {"index": i, "message": message, "logprobs": None, "finish_reason": "stop"}
        for i, message in enumerate(choices_messages)
    ]
    completion_tokens = sum(len(str(m.get("content", "")).split()) for m in choices_messages)
    return {
        "id": _random_id(),
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model,
        "choices": choices,
        "usage": {
            "prompt_tokens": prompt_tokens,
            "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens,
        },
    }


def error_document(message: str, kind: str = "invalid_request_error") -> dict:
    return {"error": {"message": message, "type": kind, "param": None, "code": None}}


def default_answer(body: bytes) -> Answer:
    """What the service says to a request when nothing is scripted."""
    try:
        document = json_module.loads(body)
    except (ValueError, UnicodeDecodeError):
        return Answer(
            status=400,
            json=error_document(
                "We could not parse the JSON body of your request. (HINT: This likely means "
                "you aren't using your HTTP library correctly. The OpenAI API expects a JSON "
                "payload, but what was sent was not valid JSON.)"
            ),
        )
    if not isinstance(document, dict):
        document = {}
    messages = document.get("messages")
    if not isinstance(messages, list):
        messages = []
    model = document.get("model") if isinstance(document.get("model"), str) else "gpt-4o-mini"
    content = made_up_content(messages)
    prompt_tokens = sum(
        len(str(m.get("content", "")).split()) for m in messages if isinstance(m, dict)
    )
    return Answer(
        json=completion_document([{"role": "assistant", "content": content}], model, prompt_tokens)
    )


def prepare(answer: Answer) -> _Response:
    body = answer.payload()
    headers = [(str(k), str(v)) for k, v in answer.headers]
    names = {k.lower() for k, _ in headers}
    if "content-type" not in names and body:
        headers.insert(0, ("Content-Type", "application/json"))
    encoding = answer.encoding or ("gzip" if answer.gzip else None)
    if encoding:
        body = encode_body(body, encoding)
        headers.append(("Content-Encoding", encoding))
    headers = [(k, v) for k, v in headers if k.lower() != "content-length"]
    if answer.ending not in ENDINGS:
        raise ValueError(f"no such ending: {answer.ending!r}")
    if answer.repeat < 1:
        raise ValueError(f"repeat must be 1 or more: {answer.repeat}")
    return _Response(status=answer.status, headers=headers, body=body, ending=answer.ending,
                     pause=answer.pause, repeat=answer.repeat, interim=answer.interim,
                     length_field=answer.length)


# ------------------------------------------------------------------------------------------------
# The service


def _shutdown_quietly(sock: socket.socket) -> None:
    try:
        # The base method, so that an SSLSocket owned by another thread is left intact.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class _Listener:
    """A listening socket whose accept loop runs in a thread and ends when told to."""

    def __init__(self, name: str, handle: Callable[[socket.socket, int], None], owner: "StandIn",
                 port: int = 0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self._handle = handle
        self._owner = owner
        self._wake_r, self._wake_w = os.pipe()
        self.thread = threading.Thread(target=self._loop, name=f"stand-in {name}", daemon=True)

    def _loop(self) -> None:
        while True:
            ready, _, _ = select.select([self.sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            _no_delay(conn)
            number = self._owner._accepted(self)
            self._owner._spawn(self._handle, conn, number)

    def stop(self) -> None:
        os.write(self._wake_w, b"x")
        self.thread.join()
        self.sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


class StandIn:
    """The stand-in service: a TLS server speaking HTTP/2 and HTTP/1.1, a CONNECT proxy and a
    SOCKS 5 proxy.

    Per-test settings, cleared by reset(): http2 (whether HTTP/2 is offered to the connections
    that start from now on; reset() restores the value given at construction), proxy_credentials ("user:password", which the HTTP
    proxy then requires as Basic Proxy-Authorization, answering 407 otherwise),
    socks_credentials ((user, password), which the SOCKS proxy then requires by RFC 1929),
    close_after_each ("close" or "close-notify": the service closes every connection after one
    answer, as that Answer.ending says, made-up answers included), close_when_idle ("close" or
    "close-notify": the service closes, as those endings say, every connection that has waited
    IDLE_SECONDS for its next request, as a service with a short keep-alive time does; over
    HTTP/2 the GOAWAY names the last stream answered), proxy_refusal_body (the body of the HTTP
    proxy's 407 answers, sent whole with its Content-Length), proxy_refusal_reason (their reason
    phrase, bytes as they go out) and keep_requests (how many of the
    latest requests `requests` holds, for long runs; None for all of them; request_count counts
    them all the same). body_bytes_sent counts the bytes of answer bodies the service has
    written since the last reset.
    """

    def __init__(self, http2: bool = True, log: Optional[Callable[[str], None]] = None,
                 direct: bool = False):
        self.http2 = http2
        self._http2_first = http2
        self.direct = direct  # whether start() listens on 127.0.0.1:443 too
        self._log = log
        self._lock = threading.Lock()
        self._script: collections.deque = collections.deque()
        self.requests: list[Request] = []
        self.connect_targets: list[str] = []  # the target of every CONNECT, accepted or not
        self.connect_headers: list[list] = []  # the header fields of each CONNECT, [(name, value)]
        self.socks_requests: list[SocksRequest] = []
        self.connections = 0  # connections the TLS service accepted (handshake done or not)
        self.direct_connections = 0  # those of them that came straight to port 443
        self.closed_ids: set[int] = set()  # ids of the connections the TLS service is done with
        self.proxy_connections = 0  # TCP connections the proxy accepted
        self.socks_connections = 0  # TCP connections the SOCKS proxy accepted
        self.proxy_credentials: Optional[str] = None
        self.socks_credentials: Optional[tuple] = None
        self.close_after_each: Optional[str] = None
        self.close_when_idle: Optional[str] = None
        self.proxy_refusal_body = b""
        self.proxy_refusal_reason = PROXY_REFUSAL_REASON
        self.keep_requests: Optional[int] = None
        # The one server name (SNI) the service answers for; None: any name, or none.
        self.server_name: Optional[str] = None
        self.request_count = 0
        self.body_bytes_sent = 0
        # Local ports of the proxies' connections to the service that the service reset on
        # purpose, so that the proxy resets its client in turn.
        self._reset_ports: set[int] = set()
        self._certificates: collections.deque = collections.deque()
        self._contexts: dict = {}
        self._closed = threading.Condition(self._lock)
        self._next_connection_id = 0
        self._threads: set[threading.Thread] = set()
        self._sockets: set[socket.socket] = set()
        self._started = False
        self._stopping = False
        self._dir: Optional[str] = None
        self.ca_path = ""

    # --- life cycle ---------------------------------------------------------------------------

    def start(self) -> "StandIn":
        """Starts listening; raises OSError when port 443 is asked for and cannot be had."""
        # First, so that nothing is left to undo when port 443 is taken or not ours to take.
        direct = [_Listener("direct", self._serve_tls, self, port=443)] if self.direct else []
        self._ca = trustme.CA()
        self._dir = tempfile.mkdtemp(prefix="stand-in-")
        self.ca_path = os.path.join(self._dir, "ca.pem")
        self._ca.cert_pem.write_to_path(self.ca_path)
        self._context_for("good", self.http2)

        self._listeners = [_Listener("service", self._serve_tls, self),
                           _Listener("proxy", lambda conn, _: serve_connect(self, conn), self),
                           _Listener("socks", lambda conn, _: serve_socks(self, conn), self)] + direct
        self._service, self._proxy, self._socks = self._listeners[:3]
        self.port = self._service.port
        self.proxy_port = self._proxy.port
        self.socks_port = self._socks.port
        for listener in self._listeners:
            listener.thread.start()
        self._started = True
        return self

    def _context_for(self, kind: str, http2: bool) -> ssl.SSLContext:
        """The server context presenting the certificate called `kind` and offering HTTP/2 or
        not, made on first use."""
        with self._lock:
            if (kind, http2) in self._contexts:
                return self._contexts[kind, http2]
        if kind in ("good", "tls-1.1"):
            cert = self._ca.issue_cert(*HOST_NAMES)
        elif kind == "wrong-host":
            cert = self._ca.issue_cert("wrong.example")
        elif kind == "expired":
            yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
            cert = self._ca.issue_cert(*HOST_NAMES, not_after=yesterday)
        elif kind == "untrusted":
            cert = trustme.CA().issue_cert(*HOST_NAMES)
        elif kind == "cn-only":
            cert = _subject_only_cert(self._ca, HOST_NAMES[0])
        else:
            raise ValueError(f"no such certificate: {kind}")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if kind == "tls-1.1":  # the old protocol speaks only with old ciphers, at level 0
            with warnings.catch_warnings():  # that it is deprecated is the point
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.TLSv1_1
                context.maximum_version = ssl.TLSVersion.TLSv1_1
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        cert.configure_cert(context)
        context.set_alpn_protocols(["h2", "http/1.1"] if http2 else ["http/1.1"])
        context.sni_callback = self._check_server_name
        with self._lock:
            return self._contexts.setdefault((kind, http2), context)

    def _check_server_name(self, sock: ssl.SSLSocket, name: Optional[str],
                           context: ssl.SSLContext) -> Optional[int]:
        """Refuses a handshake that names another server than `server_name`, when that is set."""
        if self.server_name is not None and name != self.server_name:
            return ssl.ALERT_DESCRIPTION_UNRECOGNIZED_NAME
        return None

    def stop(self) -> None:
        if not self._started:
            return
        self._started = False
        for listener in self._listeners:
            listener.stop()
        with self._lock:
            self._stopping = True
            sockets = list(self._sockets)
        for sock in sockets:
            _shutdown_quietly(sock)
        while True:
            with self._lock:
                threads = list(self._threads)
            if not threads:
                break
            for thread in threads:
                thread.join(timeout=10)
                if thread.is_alive():
                    raise RuntimeError(f"{thread.name} did not stop")
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self) -> "StandIn":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def proxy_url(self) -> str:
        return f"http://127.0.0.1:{self.proxy_port}"

    @property
    def socks_url(self) -> str:
        return f"socks5h://127.0.0.1:{self.socks_port}"

    def environment(self) -> dict:
        """The variables that lead the program here."""
        return {"HTTPS_PROXY": self.proxy_url, "SSL_CERT_FILE": self.ca_path}

    # --- scripting and records ----------------------------------------------------------------

    def script(self, *answers: Answer) -> None:
        """Queues answers for the next requests, one each, in order."""
        with self._lock:
            self._script.extend(answers)

    def script_certificates(self, *kinds: str) -> None:
        """Queues certificates (names from CERTIFICATES) for the next TLS connections, one each,
        in order; once they are used up, connections get the good one again. Each is made
        before this returns, so that no handshake waits for a key to be generated."""
        for kind in kinds:
            self._context_for(kind, self.http2)
        with self._lock:
            self._certificates.extend(kinds)

    def wait_closed(self, connection_id: int, timeout: float = 10) -> None:
        """Waits until the TLS service is done with the connection of that id."""
        with self._closed:
            if not self._closed.wait_for(lambda: connection_id in self.closed_ids, timeout):
                raise TimeoutError(f"connection {connection_id} is still open")

    def reset(self) -> None:
        """Forgets the script and every record (open connections keep their ids)."""
        with self._lock:
            self._script.clear()
            self._certificates.clear()
            self.requests.clear()
            self.connect_targets.clear()
            self.connect_headers.clear()
            self.socks_requests.clear()
            self.http2 = self._http2_first
            self.connections = 0
            self.direct_connections = 0
            self.proxy_connections = 0
            self.socks_connections = 0
            self.proxy_credentials = None
            self.socks_credentials = None
            self.close_after_each = None
            self.close_when_idle = None
            self.proxy_refusal_body = b""
            self.proxy_refusal_reason = PROXY_REFUSAL_REASON
            self.keep_requests = None
            self.server_name = None
            self.request_count = 0
            self.body_bytes_sent = 0

    @property
    def unused_answers(self) -> int:
        with self._lock:
            return len(self._script)

    def _respond(self, request: Request) -> _Response:
        with self._lock:
            self.requests.append(request)
            self.request_count += 1
            if self.keep_requests is not None:
                del self.requests[: max(len(self.requests) - self.keep_requests, 0)]
            answer = self._script.popleft() if self._script else None
            close_after_each = self.close_after_each
        if answer is None:
            answer = default_answer(request.body)
        response = prepare(answer)
        if response.ending == "whole" and close_after_each:
            response.ending = close_after_each
        if self._log:
            self._log(
                f"{request.protocol} #{request.connection_id} {request.method} {request.path} "
                f"({len(request.body)} bytes) -> {response.status} ({response.length} bytes)"
            )
        return response

    def _respond_early(self, request: Request, ending: str = "early-reset") -> Optional[_Response]:
        """The answer to a request whose header block has just come, when the next scripted one
        is to be given before the body (`ending`); otherwise None, and nothing is recorded."""
        with self._lock:
            if not self._script or self._script[0].ending != ending:
                return None
        return self._respond(request)

    def _count_sent(self, size: int) -> None:
        with self._lock:
            self.body_bytes_sent += size

    def _idle_close(self, sock: ssl.SSLSocket, buffered: bool) -> Optional[str]:
        """Waits for the next request on an idle connection, for as long as close_when_idle
        allows. Returns how to close it ("close" or "close-notify") once it has waited that
        long, or None when a request may be read (or no such limit is set)."""
        with self._lock:
            how = self.close_when_idle
        if how is None or buffered or sock.pending():
            return None
        ready, _, _ = select.select([sock], [], [], IDLE_SECONDS)
        return None if ready else how

    # --- threads and sockets ------------------------------------------------------------------

    def _spawn(
        self, handle: Callable[[socket.socket, int], None], conn: socket.socket, number: int
    ) -> None:
        def run() -> None:
            try:
                handle(conn, number)
            except (OSError, ssl.SSLError, h2.exceptions.ProtocolError, ValueError):
                pass
            finally:
                self._forget(conn)
                conn.close()
                with self._lock:
                    self._threads.discard(threading.current_thread())

        thread = threading.Thread(target=run, name="stand-in connection", daemon=True)
        with self._lock:
            if self._stopping:
                conn.close()
                return
            self._sockets.add(conn)
            self._threads.add(thread)
        thread.start()

    def _track(self, sock: socket.socket) -> bool:
        with self._lock:
            if self._stopping:
                return False
            self._sockets.add(sock)
            return True

    def _forget(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.discard(sock)

    def _abort(self, sock: socket.socket) -> None:
        """Makes closing `sock` send a TCP reset, and has the proxy that carries it, if any,
        reset its client too."""
        try:
            port = sock.getpeername()[1]
        except OSError:
            return
        with self._lock:
            self._reset_ports.add(port)
        _set_abortive(sock)

    def _reset_by_service(self, port: int, forget: bool = False) -> bool:
        """Whether the service reset the connection coming from this local port on purpose."""
        with self._lock:
            marked = port in self._reset_ports
            if forget:
                self._reset_ports.discard(port)
        return marked

    # --- the proxies' side ----------------------------------------------------------------------

    def _accepted(self, listener: _Listener) -> int:
        """Counts a connection and returns its number (the connection id on the TLS side).

        Counted here, before the connection's thread starts, so that a count read right after
        the program gave up is already complete."""
        with self._lock:
            if listener is self._proxy:
                self.proxy_connections += 1
                return self.proxy_connections
            if listener is self._socks:
                self.socks_connections += 1
                return self.socks_connections
            self.connections += 1
            if listener is not self._service:
                self.direct_connections += 1
            self._next_connection_id += 1
            return self._next_connection_id

    def note_connect(self, target: str, fields: list) -> tuple:
        """Records a CONNECT for the proxy; returns the credentials it must then require (or
        None), the body of its refusal and the refusal's reason phrase."""
        with self._lock:
            self.connect_targets.append(target)
            self.connect_headers.append(fields)
            return self.proxy_credentials, self.proxy_refusal_body, self.proxy_refusal_reason

    def note_socks(self, record: SocksRequest) -> Optional[tuple]:
        """Records a SOCKS exchange for that proxy, which fills `record` in as it goes; returns
        the credentials it must then require."""
        with self._lock:
            self.socks_requests.append(record)
            return self.socks_credentials

    def tunnel(self, client: socket.socket, reply: bytes, rest: bytes = b"") -> None:
        """For the proxies: connects to the TLS service, sends `reply` to the client and pipes
        the two, ending the client's side in a reset where the service reset its own."""
        upstream = socket.create_connection(("127.0.0.1", self.port))
        if not self._track(upstream):
            upstream.close()
            return
        _no_delay(upstream)
        port = upstream.getsockname()[1]
        try:
            client.sendall(reply)
            if rest:
                upstream.sendall(rest)
            _pipe(client, upstream,
                  stop=lambda source: source is upstream and self._reset_by_service(port))
            if self._reset_by_service(port, forget=True):
                _set_abortive(client)  # closing it resets it, as the service did its side
        finally:
            self._forget(upstream)
            upstream.close()

    # --- the TLS service ----------------------------------------------------------------------

    def _serve_tls(self, raw: socket.socket, connection_id: int) -> None:
        try:
            self._serve_tls_connection(raw, connection_id)
        finally:
            with self._closed:
                self.closed_ids.add(connection_id)
                self._closed.notify_all()

    def _serve_tls_connection(self, raw: socket.socket, connection_id: int) -> None:
        with self._lock:
            kind = self._certificates.popleft() if self._certificates else "good"
            http2 = self.http2
        context = self._context_for(kind, http2)
        tls = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        # wrap_socket took over the descriptor: track the TLS socket in place of the raw one.
        self._forget(raw)
        if not self._track(tls):
            tls.close()
            return
        try:
            tls.do_handshake()
            if tls.selected_alpn_protocol() == "h2":
                self._serve_h2(tls, connection_id)
            else:
                self._serve_http1(tls, connection_id)
        finally:
            self._forget(tls)
            tls.close()

    def _serve_http1(self, sock: ssl.SSLSocket, connection_id: int) -> None:
        reader = _Reader(sock)
        while True:
            idle = self._idle_close(sock, bool(reader.buffer))
            if idle is not None:
                _close_tls(sock, notify=idle == "close-notify")
                return
            head = reader.read_until(b"\r\n\r\n", MAX_HEAD_BYTES)
            if head is None:
                return
            lines = head[:-4].split(b"\r\n")
            parts = lines[0].decode("latin-1").split(" ")
            if len(parts) != 3:
                sock.sendall(
                    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                )
                return
            method, path, version = parts
            headers = []
            for line in lines[1:]:
                name, _, value = line.decode("latin-1").partition(":")
                headers.append((name, value.strip(" \t")))
            fields = {k.lower(): v for k, v in headers}
            if fields.get("expect", "").lower() == "100-continue":
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            early = self._respond_early(Request("HTTP/1.1", connection_id, method, path, headers,
                                                b""), "early-answer-reset")
            if early is not None:
                sock.sendall(self._http1_head(early) + bytes(early.piece(0, early.length)))
                reader.read_exactly(int(fields.get("content-length", "0") or "0"))
                time.sleep(early.pause)
                self._abort(sock)
                return
            if "chunked" in fields.get("transfer-encoding", "").lower():
                body = reader.read_chunked()
            else:
                body = reader.read_exactly(int(fields.get("content-length", "0") or "0"))
            if body is None:
                return
            request = Request("HTTP/1.1", connection_id, method, path, headers, body)
            response = self._respond(request)
            ending = response.ending
            if ending in ("hang-up", "refuse-stream", "go-away", "go-away-read"):
                return
            if ending in ("reset", "reset-stream"):
                self._abort(sock)
                return
            status_line, field_lines = self._http1_head_parts(response)
            if ending == "cut-head":
                sock.sendall(status_line + field_lines[: len(field_lines) // 2])
                time.sleep(response.pause)
                return
            sock.sendall(self._http1_interim(response) + status_line + field_lines)
            at = 0
            while piece := response.piece(at, 1 << 20):
                sock.sendall(piece)
                at += len(piece)
                self._count_sent(len(piece))
            if ending == "reset-body":
                time.sleep(response.pause)
                self._abort(sock)
                return
            if ending in ("cut", "end-early"):
                time.sleep(response.pause)
                return
            if ending == "close-notify":
                _close_tls(sock, notify=True)
                return
            if ending == "close" or fields.get("connection", "").lower() == "close" \
                    or version == "HTTP/1.0":
                return

    @staticmethod
    def _http1_head_parts(response: _Response) -> tuple:
        """The status line and the field lines with the blank line of `response`."""
        try:
            reason = http.HTTPStatus(response.status).phrase
        except ValueError:
            reason = "Status"
        status_line = f"HTTP/1.1 {response.status} {reason}\r\n".encode("latin-1")
        out = [f"{k}: {v}" for k, v in response.headers]
        if response.length_field:
            out.append(f"Content-Length: {response.length}")
        out.append(f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S GMT', time.gmtime())}")
        return status_line, ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")

    @staticmethod
    def _http1_interim(response: _Response) -> bytes:
        return b"".join(
            f"HTTP/1.1 {status} Interim\r\n".encode("latin-1")
            + b"".join(f"{k}: {v}\r\n".encode("latin-1") for k, v in fields) + b"\r\n"
            for status, fields in response.interim)

    def _http1_head(self, response: _Response) -> bytes:
        status_line, field_lines = self._http1_head_parts(response)
        return self._http1_interim(response) + status_line + field_lines

    def _serve_h2(self, sock: ssl.SSLSocket, connection_id: int) -> None:
        config = h2.config.H2Configuration(
            client_side=False,
            header_encoding=None,
            validate_inbound_headers=False,
            normalize_inbound_headers=False,
        )
        conn = h2.connection.H2Connection(config=config)
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
        conn.increment_flow_control_window((1 << 24) - 65535)
        sock.sendall(conn.data_to_send())

        streams: dict[int, dict] = {}  # stream id -> {"headers", "body"} while being received
        outgoing: dict[int, dict] = {}  # stream id -> the answer being sent and how far it got

        while True:
            done, more = self._h2_flush(conn, outgoing)
            sock.sendall(conn.data_to_send())
            if done:
                endings = {ending for _, ending, _ in done}
                for stream_id, ending, _ in done:
                    if ending == "early-reset":  # by hand: h2 resets no stream it has closed
                        sock.sendall(_h2_frame(_RST_STREAM, 0, stream_id, struct.pack(
                            ">I", h2.errors.ErrorCodes.NO_ERROR)))
                pauses = [pause for _, ending, pause in done if ending in ("cut", "reset-body")]
                if pauses:
                    time.sleep(max(pauses))
                if "reset-body" in endings:
                    self._abort(sock)
                    return
                for stream_id, ending, _ in done:
                    if ending == "cut":
                        try:
                            conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
                        except h2.exceptions.StreamClosedError:
                            pass
                if "close-notify" in endings:
                    conn.close_connection(h2.errors.ErrorCodes.NO_ERROR)
                sock.sendall(conn.data_to_send())
                if endings & {"close", "close-notify"}:
                    _linger(sock, timeout=0.2)
                    return
            if more and not sock.pending() and not select.select([sock], [], [], 0)[0]:
                continue  # more of an answer can go out, and nothing waits to be read
            if not streams and not outgoing:
                idle = self._idle_close(sock, False)
                if idle is not None:
                    if idle == "close-notify":
                        conn.close_connection(h2.errors.ErrorCodes.NO_ERROR)
                        sock.sendall(conn.data_to_send())
                    _linger(sock, timeout=0.2)
                    return
            data = sock.recv(1 << 20)
            if not data:
                return
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                sock.sendall(conn.data_to_send())
                return
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    headers = [(bytes(k).decode("latin-1"), bytes(v).decode("latin-1"))
                               for k, v in event.headers]
                    early = self._respond_early(_h2_request(connection_id, headers, b""))
                    if early is None:
                        streams[event.stream_id] = {"headers": headers, "body": bytearray()}
                    else:
                        self._h2_answer(conn, event.stream_id, early, outgoing)
                elif isinstance(event, h2.events.DataReceived):
                    if event.stream_id in streams:
                        streams[event.stream_id]["body"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    received = streams.pop(event.stream_id, None)
                    if received is None:
                        continue
                    response = self._respond(_h2_request(
                        connection_id, received["headers"], bytes(received["body"])))
                    if response.ending == "hang-up":
                        return
                    if response.ending == "reset":
                        self._abort(sock)
                        return
                    if response.ending in ("refuse-stream", "reset-stream"):
                        code = (h2.errors.ErrorCodes.REFUSED_STREAM
                                if response.ending == "refuse-stream"
                                else h2.errors.ErrorCodes.INTERNAL_ERROR)
                        conn.reset_stream(event.stream_id, code)
                        continue
                    if response.ending in ("go-away", "go-away-read"):
                        last = event.stream_id if response.ending == "go-away-read" \
                            else max(event.stream_id - 2, 0)
                        conn.close_connection(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=last)
                        sock.sendall(conn.data_to_send())
                        _linger(sock)
                        return
                    if response.ending == "cut-head":
                        sock.sendall(conn.data_to_send())
                        self._h2_cut_head(sock, conn, event.stream_id, response)
                        return
                    if response.ending == "continuation-flood":
                        sock.sendall(conn.data_to_send())
                        block = conn.encoder.encode(self._h2_fields(response))
                        sock.sendall(_h2_frame(_HEADERS, 0, event.stream_id, block)
                                     + _h2_frame(_CONTINUATION, 0, event.stream_id, b"")
                                     * response.repeat)
                        time.sleep(response.pause)
                        return
                    self._h2_answer(conn, event.stream_id, response, outgoing)
                elif isinstance(event, h2.events.StreamReset):
                    streams.pop(event.stream_id, None)
                    outgoing.pop(event.stream_id, None)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    sock.sendall(conn.data_to_send())
                    return

    @staticmethod
    def _h2_fields(response: _Response) -> list:
        fields = [(":status", str(response.status))]
        fields += [(k.lower(), v) for k, v in response.headers]
        if response.length_field:
            fields.append(("content-length", str(response.length)))
        return fields

    def _h2_answer(self, conn: h2.connection.H2Connection, stream_id: int, response: _Response,
                   outgoing: dict) -> None:
        """Sends the head of `response` on the stream and queues its body for _h2_flush."""
        for status, fields in response.interim:
            conn.send_headers(stream_id, [(":status", str(status))]
                              + [(k.lower(), v) for k, v in fields])
        conn.send_headers(stream_id, self._h2_fields(response))
        outgoing[stream_id] = {"response": response, "sent": 0}

    def _h2_cut_head(self, sock: ssl.SSLSocket, conn: h2.connection.H2Connection, stream_id: int,
                     response: _Response) -> None:
        """Sends the first half of the answer's encoded header block, in a HEADERS frame and as
        many CONTINUATION frames as it takes, none with END_HEADERS, and waits the pause."""
        block = conn.encoder.encode(self._h2_fields(response))
        half = block[: len(block) // 2]
        size = conn.max_outbound_frame_size
        for at in range(0, len(half), size):
            sock.sendall(_h2_frame(_HEADERS if at == 0 else _CONTINUATION, 0, stream_id,
                                   half[at : at + size]))
        time.sleep(response.pause)

    def _h2_flush(self, conn: h2.connection.H2Connection, outgoing: dict) -> tuple:
        """Queues as much of each pending answer as the peer's windows allow, at most
        _H2_FLUSH_BYTES in all, and ends the streams whose answers are complete. Returns the
        answers sent whole whose ending is still to come, as (stream id, ending, pause): a
        stream reset ("cut", "early-reset") or a connection reset ("reset-body") after the
        pause, or closing the connection ("close", "close-notify"); and whether more could be
        sent at once, that bound being all that held it back."""
        done = []
        budget = _H2_FLUSH_BYTES
        for stream_id in list(outgoing):
            pending = outgoing[stream_id]
            response = pending["response"]
            ending = response.ending
            while pending["sent"] < response.sent_length and budget > 0:
                try:
                    window = conn.local_flow_control_window(stream_id)
                except h2.exceptions.StreamClosedError:
                    pending["sent"] = response.sent_length
                    break
                piece = response.piece(pending["sent"],
                                       min(window, conn.max_outbound_frame_size, budget))
                if not piece:
                    break
                conn.send_data(stream_id, piece)
                pending["sent"] += len(piece)
                budget -= len(piece)
                self._count_sent(len(piece))
            if pending["sent"] < response.sent_length:
                continue
            del outgoing[stream_id]
            if ending == "reset-body" or (ending == "cut" and response.pause > 0):
                done.append((stream_id, ending, response.pause))
                continue
            try:
                if ending == "cut":  # at once: the reset goes out with the last data
                    conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
                    continue
                conn.end_stream(stream_id)
            except h2.exceptions.StreamClosedError:
                continue
            if ending == "no-more-streams":
                conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
            if ending in ("close", "close-notify", "early-reset"):
                done.append((stream_id, ending, 0.0))
        return done, budget <= 0

class _Reader:
    """Buffered reads from a socket for the HTTP/1.1 side."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = bytearray()

    def _fill(self) -> bool:
        data = self.sock.recv(1 << 20)
        if not data:
            return False
        self.buffer += data
        return True

    def read_until(self, marker: bytes, limit: int) -> Optional[bytes]:
        while True:
            found = self.buffer.find(marker)
            if found >= 0:
                end = found + len(marker)
                out = bytes(self.buffer[:end])
                del self.buffer[:end]
                return out
            if len(self.buffer) > limit or not self._fill():
                return None

    def read_exactly(self, size: int) -> Optional[bytes]:
        while len(self.buffer) < size:
            if not self._fill():
                return None
        out = bytes(self.buffer[:size])
        del self.buffer[:size]
        return out

    def read_chunked(self) -> Optional[bytes]:
        body = bytearray()
        while True:
            line = self.read_until(b"\r\n", 4096)
            if line is None:
                return None
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                # Trailer fields, up to the empty line.
                while True:
                    trailer = self.read_until(b"\r\n", MAX_HEAD_BYTES)
                    if trailer is None:
                        return None
                    if trailer == b"\r\n":
                        return bytes(body)
            chunk = self.read_exactly(size + 2)
            if chunk is None:
                return None
            body += chunk[:-2]


# HTTP/2 frame types the service writes itself, where the h2 library would not.
_HEADERS, _RST_STREAM, _CONTINUATION = 0x1, 0x3, 0x9
# The most answer bytes queued on one HTTP/2 connection before they are written.
_H2_FLUSH_BYTES = 4 << 20


def _h2_frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    """One HTTP/2 frame as it goes on the wire."""
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags])
            + stream_id.to_bytes(4, "big") + bytes(payload))


def _h2_request(connection_id: int, headers: list, body: bytes) -> Request:
    """The record of an HTTP/2 request with these fields (pseudo-fields included) and body."""
    pseudo = {k: v for k, v in headers if k.startswith(":")}
    return Request("HTTP/2", connection_id, pseudo.get(":method", ""), pseudo.get(":path", ""),
                   headers, body)


def _close_tls(sock: ssl.SSLSocket, notify: bool) -> None:
    """Ends an HTTP/1.1 connection: with a TLS close_notify first when `notify` (waiting for the
    client's own is cut short by a timeout), else with the bare TCP close that follows."""
    if notify:
        sock.settimeout(0.2)
        try:
            sock.unwrap()
        except (OSError, ValueError):
            pass


def _linger(sock: socket.socket, timeout: float = 2.0) -> None:
    """Stops sending and reads what the peer still sends until it closes (at most `timeout`
    seconds), so that closing does not reset the connection under data not yet read."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_WR)
        sock.settimeout(timeout)
        while sock.recv(65536):
            pass
    except (OSError, ValueError):
        pass


def _no_delay(sock: socket.socket) -> None:
    """Sends small writes at once: otherwise a head and a body written apart can wait for a
    delayed acknowledgement, tens of milliseconds a turn."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


def _set_abortive(sock: socket.socket) -> None:
    """Makes closing `sock` send a TCP reset."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


def _pipe(a: socket.socket, b: socket.socket,
          stop: Optional[Callable[[socket.socket], bool]] = None) -> None:
    """Copies bytes both ways until both sides have finished sending. A side whose read fails
    counts as finished, unless stop(that side) says to return at once, passing nothing on."""
    open_sides = {a: b, b: a}
    while open_sides:
        ready, _, _ = select.select(list(open_sides), [], [])
        for source in ready:
            try:
                data = source.recv(1 << 20)
            except OSError:
                if stop is not None and stop(source):
                    return
                data = b""
            target = open_sides[source]
            if data:
                try:
                    target.sendall(data)
                    continue
                except OSError:
                    return
            del open_sides[source]
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass


# ------------------------------------------------------------------------------------------------
# Command line


def main(argv: Optional[Iterable[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Run the local stand-in chat-completions service.")
    parser.add_argument(
        "--http1.1-only", dest="http1_only", action="store_true", help="offer only HTTP/1.1 in ALPN"
    )
    parser.add_argument("--verbose", action="store_true", help="print a line for each request")
    args = parser.parse_args(list(argv) if argv is not None else None)

    log = (lambda line: print(line, flush=True)) if args.verbose else None
    service = StandIn(http2=not args.http1_only, log=log)
    service.start()
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    try:
        print(f"service: https://127.0.0.1:{service.port} (any host name via the proxy)")
        print(f"proxy:   {service.proxy_url}")
        print(f"socks:   {service.socks_url}")
        print(f"CA:      {service.ca_path}")
        print(f"export HTTPS_PROXY={service.proxy_url} SSL_CERT_FILE={service.ca_path}")
        print("Ctrl-C stops it.", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
