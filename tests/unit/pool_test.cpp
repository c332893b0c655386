// Tests for the pool's rules: how many idle connections it keeps, for how long, and the check
// before one is used again.
#include "http/pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rulechat::http {
namespace {

// An idle HTTP/1.1 connection over a socket pair, and the peer's end to act on it with.
struct Pair {
  Connection connection;
  Fd peer;
};

Pair idleConnection(std::string route) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Pair pair;
  pair.connection.route = std::move(route);
  pair.connection.stream.socket = Fd(fds[0]);
  pair.peer = Fd(fds[1]);
  return pair;
}

const Clock::time_point kStart = Clock::now();

TEST(PoolTest, KeepsTwoIdleConnectionsPerRouteAndGivesTheNewestFirst) {
  Pool pool;
  std::vector<Fd> peers;
  std::vector<int> sockets;
  for (int i = 0; i < 3; ++i) {
    Pair pair = idleConnection("a:443");
    sockets.push_back(pair.connection.stream.socket.get());
    peers.push_back(std::move(pair.peer));
    pool.keep(std::move(pair.connection), kStart + std::chrono::seconds(i));
  }
  Pair other = idleConnection("b:443");
  pool.keep(std::move(other.connection), kStart);
  EXPECT_EQ(pool.idleCount(), 3u);  // the oldest of route a went

  auto now = kStart + std::chrono::seconds(3);
  std::optional<Connection> newest = pool.take("a:443", now);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->stream.socket.get(), sockets[2]);
  std::optional<Connection> next = pool.take("a:443", now);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stream.socket.get(), sockets[1]);
  EXPECT_FALSE(pool.take("a:443", now));
  EXPECT_TRUE(pool.take("b:443", now));
}

TEST(PoolTest, KeepsAHundredInAll) {
  Pool pool;
  std::vector<Fd> peers;
  for (int i = 0; i < 101; ++i) {
    Pair pair = idleConnection("host" + std::to_string(i) + ":443");
    peers.push_back(std::move(pair.peer));
    pool.keep(std::move(pair.connection), kStart + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(pool.idleCount(), 100u);
  EXPECT_FALSE(pool.take("host0:443", kStart + std::chrono::seconds(1)));  // the oldest went
  EXPECT_TRUE(pool.take("host100:443", kStart + std::chrono::seconds(1)));
}

TEST(PoolTest, UsesNoConnectionIdleTooLongClosedOrHoldingBytes) {
  const std::string kept = routeKey("a", 443, "http://proxy:3128");
  struct Case {
    const char* why;
    std::chrono::seconds idle;
    bool peerCloses;
    bool peerWrites;
    bool taken;
    std::string asked = {};  // the route asked for; empty: the one it was kept for
  };
  const Case cases[] = {
      {"fresh and quiet", std::chrono::seconds(1), false, false, true},
      {"idle for exactly the limit", kMaxIdleTime, false, false, true},
      {"idle a second too long", kMaxIdleTime + std::chrono::seconds(1), false, false, false},
      {"the peer closed it", std::chrono::seconds(1), true, false, false},
      {"bytes nobody asked for", std::chrono::seconds(1), false, true, false},
      {"another proxy, another route", std::chrono::seconds(1), false, false, false,
       routeKey("a", 443, "http://other:3128")},
      {"no proxy, another route", std::chrono::seconds(1), false, false, false,
       routeKey("a", 443, "")},
      {"another port, another route", std::chrono::seconds(1), false, false, false,
       routeKey("a", 8443, "http://proxy:3128")},
  };
  for (const Case& c : cases) {
    Pool pool;
    Pair pair = idleConnection(kept);
    pool.keep(std::move(pair.connection), kStart);
    if (c.peerWrites) {
      ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1);
    }
    if (c.peerCloses) pair.peer = Fd();
    const std::string& asked = c.asked.empty() ? kept : c.asked;
    EXPECT_EQ(pool.take(asked, kStart + c.idle).has_value(), c.taken) << c.why;
    // Taken, or closed as unfit; one kept for another route stays.
    EXPECT_EQ(pool.idleCount(), c.asked.empty() ? 0u : 1u) << c.why;
  }
}

}  // namespace
}  // namespace rulechat::http
