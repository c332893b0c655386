"""The stand-in service's two proxies: a tunnelling HTTP proxy that answers every CONNECT,
whatever host it names, and a SOCKS 5 proxy that does the same for every CONNECT command. Each
records what it was asked, checks the credentials the service requires of it, and then has the
service tunnel the connection to its TLS side."""

from __future__ import annotations

import base64
import dataclasses
import socket
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from stand_in import StandIn

# Upper bound for a CONNECT request's head; a client that sends more is dropped.
MAX_CONNECT_BYTES = 256 * 1024


@dataclasses.dataclass
class SocksRequest:
    """One SOCKS 5 exchange as the SOCKS proxy saw it, filled in as far as it got."""

    methods: bytes  # the authentication methods the client offered
    user: Optional[str] = None  # the RFC 1929 user name and password, when that method was used
    password: Optional[str] = None
    address_type: Optional[str] = None  # "ipv4", "domain" or "ipv6"
    host: Optional[str] = None  # the address asked for, as text
    port: Optional[int] = None
    command: Optional[int] = None  # 1 for CONNECT


def serve_connect(service: "StandIn", client: socket.socket) -> None:
    """Answers one CONNECT request on `client` and tunnels the connection to `service`."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(65536)
        if not data or len(head) > MAX_CONNECT_BYTES:
            return
        head += data
    head, rest = head.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    if len(parts) != 3 or parts[0] != "CONNECT":
        client.sendall(
            b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        )
        return
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name, value.strip(" \t")))
    required, refusal_body, refusal_reason = service.note_connect(parts[1], fields)
    if required is not None:
        expected = "Basic " + base64.b64encode(required.encode("utf-8")).decode("ascii")
        given = [v for k, v in fields if k.lower() == "proxy-authorization"]
        if given != [expected]:
            client.sendall(
                b"HTTP/1.1 407 " + refusal_reason + b"\r\n"
                b'Proxy-Authenticate: Basic realm="stand-in"\r\n'
                + (b"Content-Type: text/html\r\n" if refusal_body else b"")
                + f"Content-Length: {len(refusal_body)}\r\n".encode("ascii")
                + b"Connection: close\r\n\r\n"
            )
            client.sendall(refusal_body)
            return
    service.tunnel(client, b"HTTP/1.1 200 Connection established\r\n\r\n", rest)


def serve_socks(service: "StandIn", client: socket.socket) -> None:
    """Answers one SOCKS 5 exchange on `client` and tunnels the connection to `service`."""
    greeting = _recv_exactly(client, 2)
    if greeting is None or greeting[0] != 5:
        return
    methods = _recv_exactly(client, greeting[1])
    if methods is None:
        return
    record = SocksRequest(methods=methods)
    required = service.note_socks(record)
    if required is None:
        if 0 not in methods:
            client.sendall(b"\x05\xff")
            return
        client.sendall(b"\x05\x00")
    else:
        if 2 not in methods:
            client.sendall(b"\x05\xff")
            return
        client.sendall(b"\x05\x02")
        head = _recv_exactly(client, 2)
        if head is None or head[0] != 1:
            return
        user = _recv_exactly(client, head[1])
        size = _recv_exactly(client, 1)
        password = _recv_exactly(client, size[0]) if size is not None else None
        if user is None or password is None:
            return
        record.user = user.decode("utf-8", "replace")
        record.password = password.decode("utf-8", "replace")
        if (record.user, record.password) != tuple(required):
            client.sendall(b"\x01\x01")
            return
        client.sendall(b"\x01\x00")

    request = _recv_exactly(client, 4)
    if request is None or request[0] != 5:
        return
    record.command = request[1]
    if request[3] == 1:
        address = _recv_exactly(client, 4)
        record.address_type = "ipv4"
        record.host = socket.inet_ntop(socket.AF_INET, address) if address else None
    elif request[3] == 3:
        size = _recv_exactly(client, 1)
        address = _recv_exactly(client, size[0]) if size is not None else None
        record.address_type = "domain"
        record.host = address.decode("latin-1") if address is not None else None
    elif request[3] == 4:
        address = _recv_exactly(client, 16)
        record.address_type = "ipv6"
        record.host = socket.inet_ntop(socket.AF_INET6, address) if address else None
    else:
        return
    port = _recv_exactly(client, 2)
    if record.host is None or port is None:
        return
    record.port = int.from_bytes(port, "big")
    if record.command != 1:
        client.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
        return
    service.tunnel(client, b"\x05\x00\x00\x01\x7f\x00\x00\x01" + port)


def _recv_exactly(sock: socket.socket, size: int) -> Optional[bytes]:
    """Exactly `size` bytes, or None when the peer stops sending first."""
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)
