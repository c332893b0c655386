// The proxy handshakes that open a tunnel to the service: HTTP CONNECT and SOCKS 5. The byte
// formats are pure functions, so they are tested and fuzzed without a socket; openTunnel drives
// them on a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "http/proxy.h"
#include "http/stream.h"

namespace rulechat::http {

// A proxy's answer to CONNECT may take this long, and so may a SOCKS 5 handshake.
inline constexpr std::chrono::seconds kTunnelLimit{60};
// A proxy's answer to CONNECT may hold at most this many bytes of header block.
inline constexpr std::size_t kMaxConnectReplyBytes = 65536;

// The CONNECT request for `host`:`port` ("CONNECT host:port HTTP/1.1", an IPv6 address in
// brackets), with Host, and Proxy-Authorization by Basic when the proxy has a user name or
// password. `host` is taken as it is: the caller passes a valid host name or address.
std::string connectRequest(std::string_view host, int port, const proxy::Proxy& via);

// How far a CONNECT answer has come.
struct ConnectReply {
  enum class State { Incomplete, Complete, Malformed } state = State::Incomplete;
  std::size_t headBytes = 0;  // when Complete: the length of the header block, blank line included
  int status = 0;             // when Complete
  std::string
      statusLine;   // when Complete: "407 Proxy Authentication Required", without "HTTP/1.1 "
  Failure failure;  // when Malformed: "it does not begin with an HTTP/1.x status line", ...
};

// Reads the answer to CONNECT from the start of `received` (all bytes so far): Incomplete until
// the blank line that ends its header block (lines may end in CR LF or LF alone); Malformed as
// soon as the bytes cannot begin a status line "HTTP/1.x NNN reason" (a control character in
// the reason included, since the reason ends up in a printed text), or when the header block
// does not end within kMaxConnectReplyBytes. The fields are not looked at.
ConnectReply readConnectReply(std::string_view received);

// The SOCKS 5 greeting: version 5 and the methods offered, "no authentication" and, when
// `credentials`, "user name and password" (RFC 1929).
std::string socksGreeting(bool credentials);

// The user-name and password request of RFC 1929. Fails, naming which one (never its value),
// when either is longer than 255 bytes.
Result<std::string> socksLogin(std::string_view userName, std::string_view password);

// The CONNECT command for `host` (sent as a domain name, for the proxy to resolve; an IPv4 or
// IPv6 address, with or without brackets, goes as one) and `port`. Fails for an empty host name,
// one longer than 255 bytes, or a port outside 1 to 65535.
Result<std::string> socksConnect(std::string_view host, int port);

// How far a SOCKS 5 reply has come: Incomplete until `size` bytes are there.
struct SocksReply {
  enum class State { Incomplete, Complete, Refused, Malformed } state = State::Incomplete;
  std::size_t size = 0;   // the reply's length in bytes, once known
  std::uint8_t code = 0;  // the method chosen, the login's status or CONNECT's reply code
  Failure failure;        // for Refused and Malformed: "connection refused", "general failure",
                          // "it accepts none of the authentication methods offered", ...
};

// Reads the reply to the greeting (version 5, the method chosen; 0xFF refuses), to the login
// (status 0 for success; the version byte is not checked, as some proxies send 5 there) and to
// CONNECT (version 5, reply code 0 for success, a bound address of any type), each from the start
// of `received`. A wrong version or an unknown address type is Malformed; a refusal is reported
// as soon as its code is there, since a proxy may close without sending the rest.
SocksReply readSocksMethod(std::string_view received);
SocksReply readSocksLogin(std::string_view received);
SocksReply readSocksConnect(std::string_view received);

// Opens a tunnel through the proxy `via` (already connected on `stream`; for an https proxy its
// TLS is already in `stream.proxyTls`) to `host`:`port`,
// within kTunnelLimit for the whole handshake. Takes exactly the proxy's answer from the stream,
// so that what follows is the service's. Fails with a text that names the proxy by host and port
// only, never its credentials: "the proxy proxy.example:3128 refused the tunnel: 407 Proxy
// Authentication Required" (as soon as the answer's head is there, whatever body follows), "the
// proxy proxy.example:3128 gave no answer to CONNECT within 60 seconds", "the SOCKS 5 proxy
// 127.0.0.1:1080 refused the tunnel: connection refused". The stream is then of no further use.
Failure openTunnel(Stream& stream, const proxy::Proxy& via, std::string_view host, int port);

}  // namespace rulechat::http
