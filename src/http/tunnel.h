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
#include "http/stream.h"
#include "proxy.h"

namespace rulechat::http {

// A proxy's answer to CONNECT may take this long, and so may a SOCKS 5 handshake.
inline constexpr std::chrono::seconds kTunnelLimit{60};
// A proxy's answer to CONNECT may hold at most this many bytes of header block.
inline constexpr std::size_t kMaxConnectReplyBytes = 65536;

// The CONNECT request for `host`:`port`, with Host, and Proxy-Authorization by Basic when the
// proxy has a user name or password.
std::string connectRequest(std::string_view host, int port, const proxy::Proxy& via);

// How far a CONNECT answer has come.
struct ConnectReply {
  enum class State { Incomplete, Complete, Malformed } state = State::Incomplete;
  std::size_t headBytes = 0;  // when Complete: the length of the header block, blank line included
  int status = 0;             // when Complete
  std::string
      statusLine;  // when Complete: "407 Proxy Authentication Required", without "HTTP/1.1 "
};

// Reads the answer to CONNECT from the start of `received` (all bytes so far): Incomplete until
// the blank line that ends its header block; Malformed when it does not begin with a status
// line "HTTP/1.x NNN ..." or its header block passes kMaxConnectReplyBytes.
ConnectReply readConnectReply(std::string_view received);

// The SOCKS 5 greeting: version 5 and the methods offered, "no authentication" and, when
// `credentials`, "user name and password" (RFC 1929).
std::string socksGreeting(bool credentials);

// The user-name and password request of RFC 1929. Fails when either is longer than 255 bytes.
Result<std::string> socksLogin(std::string_view userName, std::string_view password);

// The CONNECT command for `host` (sent as a domain name, for the proxy to resolve; an IP address
// goes as one) and `port`. Fails for a host name longer than 255 bytes.
Result<std::string> socksConnect(std::string_view host, int port);

// How far a fixed-size SOCKS 5 reply has come: Incomplete until `size` bytes are there.
struct SocksReply {
  enum class State { Incomplete, Complete, Refused } state = State::Incomplete;
  std::size_t size = 0;  // the reply's length in bytes, once known
  std::uint8_t code = 0;
  std::string
      reason;  // for Refused: "the proxy offers no method we support", "general failure", ...
};

// Reads the reply to the greeting (version 5, the method chosen), to the login (version 1,
// status 0 for success) and to CONNECT (version 5, reply code, a bound address of any type),
// each from the start of `received`.
SocksReply readSocksMethod(std::string_view received);
SocksReply readSocksLogin(std::string_view received);
SocksReply readSocksConnect(std::string_view received);

// Opens a tunnel through the proxy `via` ("http", "https" or "socks5h" address, already connected
// on `stream`; for https the proxy's TLS is already in `stream.proxyTls`) to `host`:`port`,
// within kTunnelLimit. Reads exactly the proxy's answer, so that what follows is the service's.
// Fails with a text that names the proxy by host and port, never its credentials: "the proxy
// proxy.example:3128 refused the tunnel: 407 Proxy Authentication Required", "the proxy ... gave
// no answer to CONNECT within 60 seconds", "SOCKS 5 proxy ...: connection refused by the
// destination host".
Failure openTunnel(Stream& stream, const proxy::Proxy& via, std::string_view host, int port);

}  // namespace rulechat::http
