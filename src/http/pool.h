// The run's kept-open connections and the rules for keeping and using them again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http2.h"
#include "http/stream.h"

namespace rulechat::http {

// At most this many idle connections stay open per route, and this many in all,
inline constexpr std::size_t kMaxIdlePerRoute = 2;
inline constexpr std::size_t kMaxIdle = 100;
// each for at most this long.
inline constexpr std::chrono::seconds kMaxIdleTime{90};

// A connection to one service host, direct or through one proxy, with its protocol's state.
struct Connection {
  std::string route;  // what it reaches and how: see routeKey
  Stream stream;
  Protocol protocol = Protocol::Http11;
  Http2SessionPtr http2;  // set for Protocol::Http2
  Clock::time_point idleSince{};
};

// The key under which connections to `host`:`port` through the proxy named `proxyName` (empty
// for none) are kept; credentials are not part of it, as one run has one proxy setting.
std::string routeKey(std::string_view host, int port, std::string_view proxyName);

// The idle connections. Connections go back after an exchange that left them fit to carry
// another, and are taken out for the next request to the same route.
class Pool {
 public:
  // Takes out the most recently used idle connection for `route` that may carry a request: one
  // idle no longer than kMaxIdleTime whose peer has not closed it, that holds no bytes nobody
  // asked for and that was not told to go away (checked without blocking). Those found unfit on
  // the way are closed. None when no connection fits.
  std::optional<Connection> take(std::string_view route, Clock::time_point now);

  // Keeps `connection` as idle since `now`, closing the oldest idle ones of its route beyond
  // kMaxIdlePerRoute and the oldest of all beyond kMaxIdle, and any idle longer than
  // kMaxIdleTime.
  void keep(Connection connection, Clock::time_point now);

  std::size_t idleCount() const noexcept { return idle_.size(); }

 private:
  std::vector<Connection> idle_;  // oldest first
};

}  // namespace rulechat::http
