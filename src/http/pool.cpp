// The pool of idle connections: the limits on keeping them and the check before using one.
#include "http/pool.h"

#include <algorithm>

#include "http/http1.h"

namespace rulechat::http {
namespace {

// Idle connections sit in one vector in the order they came back, so a search from the end meets
// the freshest first and trimming from the front drops the oldest. Taking and keeping both sweep
// out expired entries before anything else, so the limits count only live ones.
bool expired(const Connection& connection, Clock::time_point now) {
  return now - connection.idleSince > kMaxIdleTime;
}

// Whether the protocol still finds the connection fit, which reads what waits on it.
bool stillUsable(Connection& connection) {
  if (connection.protocol == Protocol::Http2) {
    return connection.http2 && http2Usable(*connection.http2, connection.stream);
  }
  return http1Usable(connection.stream);
}

}  // namespace

std::string routeKey(std::string_view host, int port, std::string_view proxyName) {
  std::string key(host);
  key.append(":").append(std::to_string(port));
  if (!proxyName.empty()) key.append(" via ").append(proxyName);
  return key;
}

std::optional<Connection> Pool::take(std::string_view route, Clock::time_point now) {
  std::erase_if(idle_, [&](const Connection& connection) { return expired(connection, now); });
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->route != route) continue;
    // The connection leaves the vector before it is checked, so one found unfit is destroyed at
    // the end of this pass. After the erase, the next decrement lands on the entry before it.
    Connection connection = std::move(*it);
    it = idle_.erase(it);
    if (stillUsable(connection)) return connection;
  }
  return std::nullopt;
}

void Pool::keep(Connection connection, Clock::time_point now) {
  std::erase_if(idle_, [&](const Connection& idle) { return expired(idle, now); });
  connection.idleSince = now;
  std::size_t sameRoute = static_cast<std::size_t>(
      std::count_if(idle_.begin(), idle_.end(),
                    [&](const Connection& idle) { return idle.route == connection.route; }));
  for (auto it = idle_.begin(); sameRoute >= kMaxIdlePerRoute && it != idle_.end();) {
    if (it->route == connection.route) {
      it = idle_.erase(it);
      --sameRoute;
    } else {
      ++it;
    }
  }
  // One place is left for the newcomer: with 100 idle, one goes and 99 stay.
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin(), idle_.end() - (kMaxIdle - 1));
  idle_.push_back(std::move(connection));
}

}  // namespace rulechat::http
