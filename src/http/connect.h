// Resolving a host name and opening a TCP connection to it within one time limit.
#pragma once

#include <chrono>
#include <string_view>

#include "failure.h"
#include "http/stream.h"

namespace rulechat::http {

// Resolving and connecting together may take this long.
inline constexpr std::chrono::seconds kConnectLimit{30};

// Resolves `host` (a name, or an IPv4 or IPv6 address, without brackets, which is not looked up)
// with c-ares, which honours /etc/hosts and /etc/resolv.conf, and connects to `port` on its
// addresses. IPv6 and IPv4 addresses are tried alternately, starting with the family of the
// first (RFC 8305); a further attempt starts 250 ms after the last one while that is still
// pending, or at once when one fails; the first to connect wins and the others are closed. The
// socket is non-blocking and close-on-exec, with TCP_NODELAY and keep-alive (first probe after
// 30 s of silence, then every 15 s, at most 9). Fails when the name does not resolve ("cannot
// resolve \"host\": <c-ares's reason>", such as "Domain name not found"), when every address
// failed ("cannot connect to <address> port <port>: <reason>", naming the address whose attempt
// failed last, such as "connection refused"), for a port outside 1 to 65535, or when
// kConnectLimit passes first, resolving included ("timed out after 30 seconds connecting to
// <host> port <port>").
Result<Fd> connectTcp(std::string_view host, int port);

}  // namespace rulechat::http
