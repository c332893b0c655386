// The parts of tunnel.cpp that its tests reach: the proxy's name in texts, and the handshake
// within a limit of the caller's choosing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "failure.h"
#include "http/stream.h"
#include "proxy.h"

namespace rulechat::http {

// "host:port" of a proxy address "scheme://host:port" as proxy::Proxy::url holds it (IPv6
// addresses keep their brackets); the address itself when it has no "://".
std::string proxyName(std::string_view url);

// openTunnel with a limit of `limit` in place of kTunnelLimit; the timeout text names `limit`
// ("gave no answer to CONNECT within 300 milliseconds").
Failure openTunnelWithin(Stream& stream, const proxy::Proxy& via, std::string_view host, int port,
                         std::chrono::milliseconds limit);

}  // namespace rulechat::http
