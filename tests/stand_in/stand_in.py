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
import zlib
from typing import Callable, Iterable, Optional, Sequence

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import trustme

from made_up import made_up_content
from proxies import SocksRequest, serve_connect, serve_socks

# The service's certificate names: the real host, the hosts the redirect tests lead to, and the
# loopback names.
HOST_NAMES = ("api.openai.com", "x.api.openai.com", "chat.openai.com", "openai.com",
              "other.example", "api.openai.com.other.example", "localhost", "127.0.0.1")

# The certificates the service can present, by name; see StandIn.script_certificates.
CERTIFICATES = ("good", "wrong-host", "expired", "untrusted")

# Upper bound for one HTTP/1.1 header block; a client that sends more is dropped.
MAX_HEAD_BYTES = 256 * 1024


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
ENDINGS = ("whole", "close", "close-notify", "cut", "end-early", "reset-body", "hang-up", "reset",
           "refuse-stream", "go-away")


@dataclasses.dataclass
class Answer:
    """One scripted answer.

    body is sent as it is; json, when given, is encoded compactly in its place. encoding
    ("gzip" in any letter case, "deflate" or "br") compresses the body that way and names it in
    Content-Encoding exactly as written; gzip=True is short for encoding="gzip".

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

    These give no answer at all, once the request has been read whole (it is recorded all the
    same): "hang-up" closes the connection; "reset" resets it; over HTTP/2, "refuse-stream"
    resets the stream with REFUSED_STREAM, and "go-away" sends GOAWAY naming the stream before
    this one as the last one processed, then closes the connection (over HTTP/1.1 both act as
    "hang-up").
    """

    status: int = 200
    headers: Sequence = ()
    body: Optional[bytes] = None
    json: object = None
    gzip: bool = False
    encoding: Optional[str] = None
    ending: str = "whole"
    pause: float = 0.2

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
    body: bytes  # as sent, compressed where asked
    ending: str
    pause: float

    @property
    def sent_body(self) -> bytes:
        """What actually goes out: all of the body, or its first half when cut short."""
        if self.ending in ("cut", "end-early", "reset-body"):
            return self.body[: len(self.body) // 2]
        return self.body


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
    return _Response(status=answer.status, headers=headers, body=body, ending=answer.ending,
                     pause=answer.pause)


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
    answer, as that Answer.ending says, made-up answers included) and keep_requests (how many of the
    latest requests `requests` holds, for long runs; None for all of them; request_count counts
    them all the same).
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
        self.keep_requests: Optional[int] = None
        self.request_count = 0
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
        if kind == "good":
            cert = self._ca.issue_cert(*HOST_NAMES)
        elif kind == "wrong-host":
            cert = self._ca.issue_cert("wrong.example")
        elif kind == "expired":
            yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
            cert = self._ca.issue_cert(*HOST_NAMES, not_after=yesterday)
        elif kind == "untrusted":
            cert = trustme.CA().issue_cert(*HOST_NAMES)
        else:
            raise ValueError(f"no such certificate: {kind}")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        cert.configure_cert(context)
        context.set_alpn_protocols(["h2", "http/1.1"] if http2 else ["http/1.1"])
        with self._lock:
            return self._contexts.setdefault((kind, http2), context)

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
            self.keep_requests = None
            self.request_count = 0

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
                f"({len(request.body)} bytes) -> {response.status} ({len(response.body)} bytes)"
            )
        return response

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

    def note_connect(self, target: str, fields: list) -> Optional[str]:
        """Records a CONNECT for the proxy; returns the credentials it must then require."""
        with self._lock:
            self.connect_targets.append(target)
            self.connect_headers.append(fields)
            return self.proxy_credentials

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
            if "chunked" in fields.get("transfer-encoding", "").lower():
                body = reader.read_chunked()
            else:
                body = reader.read_exactly(int(fields.get("content-length", "0") or "0"))
            if body is None:
                return
            request = Request("HTTP/1.1", connection_id, method, path, headers, body)
            response = self._respond(request)
            ending = response.ending
            if ending in ("hang-up", "refuse-stream", "go-away"):
                return
            if ending == "reset":
                self._abort(sock)
                return
            try:
                reason = http.HTTPStatus(response.status).phrase
            except ValueError:
                reason = "Status"
            out = [f"HTTP/1.1 {response.status} {reason}"]
            out += [f"{k}: {v}" for k, v in response.headers]
            out.append(f"Content-Length: {len(response.body)}")
            out.append(f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S GMT', time.gmtime())}")
            sock.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
            sock.sendall(response.sent_body)
            if ending == "reset-body":
                time.sleep(response.pause)
                self._abort(sock)
                return
            if ending in ("cut", "end-early"):
                time.sleep(response.pause)
                return
            if ending == "close-notify":
                # Sends close_notify; waiting for the client's own is cut short by the timeout.
                sock.settimeout(0.2)
                try:
                    sock.unwrap()
                except (OSError, ValueError):
                    pass
                return
            if ending == "close" or fields.get("connection", "").lower() == "close" \
                    or version == "HTTP/1.0":
                return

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
            done = self._h2_flush(conn, outgoing)
            sock.sendall(conn.data_to_send())
            if done:
                endings = {ending for _, ending, _ in done}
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
                    streams[event.stream_id] = {"headers": event.headers, "body": bytearray()}
                elif isinstance(event, h2.events.DataReceived):
                    if event.stream_id in streams:
                        streams[event.stream_id]["body"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    received = streams.pop(event.stream_id, None)
                    if received is None:
                        continue
                    headers = [
                        (bytes(k).decode("latin-1"), bytes(v).decode("latin-1"))
                        for k, v in received["headers"]
                    ]
                    pseudo = {k: v for k, v in headers if k.startswith(":")}
                    request = Request(
                        "HTTP/2",
                        connection_id,
                        pseudo.get(":method", ""),
                        pseudo.get(":path", ""),
                        headers,
                        bytes(received["body"]),
                    )
                    response = self._respond(request)
                    if response.ending == "hang-up":
                        return
                    if response.ending == "reset":
                        self._abort(sock)
                        return
                    if response.ending == "refuse-stream":
                        conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                        continue
                    if response.ending == "go-away":
                        conn.close_connection(h2.errors.ErrorCodes.NO_ERROR,
                                              last_stream_id=max(event.stream_id - 2, 0))
                        sock.sendall(conn.data_to_send())
                        _linger(sock)
                        return
                    fields = [(":status", str(response.status))]
                    fields += [(k.lower(), v) for k, v in response.headers]
                    fields.append(("content-length", str(len(response.body))))
                    conn.send_headers(event.stream_id, fields)
                    outgoing[event.stream_id] = {
                        "body": memoryview(response.sent_body),
                        "sent": 0,
                        "ending": response.ending,
                        "pause": response.pause,
                    }
                elif isinstance(event, h2.events.StreamReset):
                    streams.pop(event.stream_id, None)
                    outgoing.pop(event.stream_id, None)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    sock.sendall(conn.data_to_send())
                    return

    @staticmethod
    def _h2_flush(conn: h2.connection.H2Connection, outgoing: dict) -> list:
        """Sends as much of each pending answer as the peer's windows allow and ends the streams
        whose answers are complete. Returns (stream id, ending, pause) for the answers sent whole
        whose ending is still to come: a stream reset ("cut") or a connection reset
        ("reset-body") after the pause, or closing the connection ("close", "close-notify")."""
        done = []
        for stream_id in list(outgoing):
            pending = outgoing[stream_id]
            body, ending = pending["body"], pending["ending"]
            while pending["sent"] < len(body):
                try:
                    window = conn.local_flow_control_window(stream_id)
                except h2.exceptions.StreamClosedError:
                    pending["sent"] = len(body)
                    break
                size = min(window, conn.max_outbound_frame_size, len(body) - pending["sent"])
                if size <= 0:
                    break
                conn.send_data(stream_id, body[pending["sent"] : pending["sent"] + size])
                pending["sent"] += size
            if pending["sent"] < len(body):
                continue
            del outgoing[stream_id]
            if ending == "reset-body" or (ending == "cut" and pending["pause"] > 0):
                done.append((stream_id, ending, pending["pause"]))
                continue
            try:
                if ending == "cut":  # at once: the reset goes out with the last data
                    conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
                    continue
                conn.end_stream(stream_id)
            except h2.exceptions.StreamClosedError:
                continue
            if ending in ("close", "close-notify"):
                done.append((stream_id, ending, 0.0))
        return done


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
