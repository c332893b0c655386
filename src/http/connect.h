// Resolving a host name and opening a TCP connection to it within one time limit.
#pragma once

#include <chrono>
#include <string_view>

#include "failure.h"
#include "http/stream.h"

namespace rulechat::http {

// Resolving and connecting together may take this long.
inline constexpr std::chrono::seconds kConnectLimit{30};

// Resolves `host` (a name, or an IPv4 or IPv6 address, without brackets) with c-ares, which
// honours /etc/hosts and /etc/resolv.conf, and connects to `port` on its addresses. IPv6 and
// IPv4 addresses are tried in turn, a further attempt starting 250 ms after the last one while it
// is still pending, and the first to connect wins (RFC 8305). The socket is non-blocking, with
// TCP_NODELAY and keep-alive (first probe after 30 s of silence, then every 15 s, at most 9).
// Fails when the name does not resolve ("cannot resolve \"host\": <reason>"), when every address
// refused ("cannot connect to <address> port <port>: <reason>", naming the last one tried), or
// when kConnectLimit passes first ("timed out after 30 seconds connecting to host port <port>").
Result<Fd> connectTcp(std::string_view host, int port);

}  // namespace rulechat::http
