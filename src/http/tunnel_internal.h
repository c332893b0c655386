// The part of tunnel.cpp that its tests reach: the handshake within a limit of the caller's
// choosing.
#pragma once

#include <chrono>
#include <string_view>

#include "failure.h"
#include "http/proxy.h"
#include "http/stream.h"

namespace rulechat::http {

// openTunnel with a limit of `limit` in place of kTunnelLimit; the timeout text names `limit`
// ("gave no answer to CONNECT within 300 milliseconds").
Failure openTunnelWithin(Stream& stream, const proxy::Proxy& via, std::string_view host, int port,
                         std::chrono::milliseconds limit);

}  // namespace rulechat::http
