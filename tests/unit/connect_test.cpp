// Tests of resolving and connecting: loopback listeners, a refused port, a peer that never
// answers, and a name server of our own on 127.0.0.1, so that no lookup leaves the machine.
#include "http/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/connect_internal.h"

namespace rulechat::http {
namespace {

using std::chrono::milliseconds;

Address address(const char* text) {
  std::optional<Address> parsed = numericAddress(text, 443);
  EXPECT_TRUE(parsed) << text;
  // EXPECT_TRUE does not leave the function, so bad text yields an empty Address here instead of a
  // read from an empty optional.
  return parsed.value_or(Address{});
}

// The port is stored in network byte order, and its field depends on the family; any family but
// AF_INET is read as IPv6.
int portOf(const Address& a) {
  return ntohs(a.family() == AF_INET
                   ? reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

TEST(Connect, NumericAddresses) {
  const struct {
    const char* host;
    int family;  // 0 when not an IP literal
    const char* text;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::1", AF_INET6, "::1"},
      {"2001:DB8:0:0::1", AF_INET6, "2001:db8::1"},
      {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
      {"localhost", 0, ""},
      {"[::1]", 0, ""},       // brackets belong to URLs, not to the host
      {"127.1", 0, ""},       // the short forms inet_aton takes are names here
      {"127.0.0.1 ", 0, ""},  // nothing around the address
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    std::optional<Address> parsed = numericAddress(c.host, 8443);
    // Fatal on a mismatch, so past this line an empty result is an expected one and there is
    // nothing more to compare.
    ASSERT_EQ(parsed.has_value(), c.family != 0) << c.host;
    if (!parsed) continue;
    EXPECT_EQ(parsed->family(), c.family) << c.host;
    EXPECT_EQ(addressText(*parsed), c.text) << c.host;
    EXPECT_EQ(portOf(*parsed), 8443) << c.host;
  }
}

TEST(Connect, InterleavesTheFamiliesStartingWithTheFirst) {
  const struct {
    std::vector<const char*> given;
    std::vector<const char*> tried;
  } cases[] = {
      {{}, {}},
      {{"::1"}, {"::1"}},
      {{"::a", "::b", "10.0.0.1", "10.0.0.2"}, {"::a", "10.0.0.1", "::b", "10.0.0.2"}},
      {{"10.0.0.1", "::a", "::b", "::c"}, {"10.0.0.1", "::a", "::b", "::c"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "::a"}, {"10.0.0.1", "::a", "10.0.0.2", "10.0.0.3"}},
      {{"::a", "10.0.0.1", "::b", "10.0.0.2"}, {"::a", "10.0.0.1", "::b", "10.0.0.2"}},
      {{"10.0.0.2", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}},  // each family keeps its order
  };
  for (const auto& c : cases) {
    std::vector<Address> given;
    for (const char* text : c.given) given.push_back(address(text));
    std::vector<std::string> tried;
    for (const Address& a : interleaveFamilies(given)) tried.push_back(addressText(a));
    // The expected texts are turned into strings so that contents are compared, not pointers.
    EXPECT_EQ(tried, std::vector<std::string>(c.tried.begin(), c.tried.end()))
        << c.given.size() << " addresses, the first " << (c.given.empty() ? "" : c.given[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// Loopback peers

bool haveIpv6Loopback() {
  // Creating the socket is not proof enough: IPv6 may be supported while ::1 is not configured,
  // which the bind to port 0 finds out.
  Fd probe(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  return probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
}

// A TCP socket bound on the loopback address of `family` at `port` (0 for any); listening with
// `backlog` unless that is negative. `port` is then the port it got; `fd` is empty when the bind
// failed.
struct Listener {
  Fd fd;
  int port = 0;
};

Listener bindLoopback(int family, int port, int backlog) {
  Listener listener;
  listener.fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_storage storage{};
  socklen_t size = 0;
  // IPV6_V6ONLY confines the socket to IPv6; tests bind the same port number in both families.
  if (family == AF_INET6) {
    ::setsockopt(listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  }
  // A port already taken ends here with an empty Listener, which callers detect by its `fd`.
  if (::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return {};
  // With a negative backlog the socket stays bound but does not listen: connects are refused, and
  // no other program can take the port meanwhile.
  if (backlog >= 0 && ::listen(listener.fd.get(), backlog) != 0) return {};
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
  // getsockname has overwritten `storage`, so this is the port the system picked when 0 was asked
  // for.
  listener.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return listener;
}

// A port on which nothing listens: bound and closed again.
int closedPort(int family) { return bindLoopback(family, 0, -1).port; }

// A listener whose queue of connections is full and never drained: further connects to it
// stay pending, as to a peer that never answers. Backlog 0 holds one connection; the fillers
// take it and then some.
struct Unanswering {
  Listener listener;
  std::vector<Fd> fillers;
};

// A given `port` lets a second silent peer share the number of one in the other family. When that
// port is taken the result has an empty listener and no fillers.
Unanswering unanswering(int family, int port = 0) {
  Unanswering peer{bindLoopback(family, port, 0), {}};
  if (!peer.listener.fd) return peer;
  const Address to = address(family == AF_INET ? "127.0.0.1" : "::1");
  // address() fills in port 443, so the listener's own port is written over it before connecting.
  Address at = to;
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&at.storage)->sin_port =
        htons(static_cast<std::uint16_t>(peer.listener.port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&at.storage)->sin6_port =
        htons(static_cast<std::uint16_t>(peer.listener.port));
  }
  // The sockets do not block, because the connects that find the queue full would otherwise hang
  // the test itself.
  for (int i = 0; i < 4; ++i) {
    Fd filler(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&at.storage), at.size);
    // Kept in the result so that the fillers stay open for as long as the test holds the peer.
    peer.fillers.push_back(std::move(filler));
  }
  // Let the first ones settle into the queue.
  pollfd entry{peer.fillers[0].get(), POLLOUT, 0};
  ::poll(&entry, 1, 1000);
  return peer;
}

std::string peerText(const Fd& fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  // An unconnected socket gives "none", so a comparison with an expected peer fails with readable
  // text.
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) return "none";
  Address peer;
  peer.storage = storage;
  peer.size = size;
  return addressText(peer) + " port " + std::to_string(portOf(peer));
}

// Accepts one connection within a second; empty when none came.
Fd acceptOne(const Listener& listener) {
  pollfd entry{listener.fd.get(), POLLIN, 0};
  // The wait is bounded so that a connection that never comes fails the test instead of blocking
  // it in accept4.
  if (::poll(&entry, 1, 1000) != 1) return Fd();
  return Fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

int intOption(const Fd& fd, int level, int name) {
  // Stays -1 when getsockopt fails, which is also reported as a test failure.
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd.get(), level, name, &value, &size), 0) << name;
  return value;
}

TEST(Connect, ConnectsToLoopbackListenersWithTheSocketOptions) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (haveIpv6Loopback()) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    const Listener listener = bindLoopback(host == "::1" ? AF_INET6 : AF_INET, 0, 16);
    ASSERT_TRUE(listener.fd) << host;
    Result<Fd> connected = connectTcp(host, listener.port);
    ASSERT_FALSE(connected.failure) << connected.failure.text;
    EXPECT_EQ(peerText(connected.value), host + " port " + std::to_string(listener.port));
    // The kernel completes the handshake for a listening socket by itself, so connectTcp can
    // return before anyone accepts, and a single thread is enough here.
    EXPECT_TRUE(acceptOne(listener)) << host;

    const Fd& fd = connected.value;
    // The connection is handed over still non-blocking, and closed on exec.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) << host;
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) << host;
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0) << host;
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << host;
    // Together these give up on a silent peer after about 165 seconds: 30 idle, then 9 probes 15
    // seconds apart.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30) << host;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << host;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << host;
  }
}

// True when /etc/hosts names `host`, so that resolving it asks no name server.
bool inHostsFile(const std::string& host) {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    // Drops a trailing comment; without a '#', find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (words >> word) {
      if (word == host) return true;
    }
  }
  return false;
}

TEST(Connect, ResolvesLocalhostThroughTheHostsFile) {
  if (!inHostsFile("localhost")) GTEST_SKIP() << "/etc/hosts does not name localhost";
  // Whichever loopback addresses the file gives, one of them listens on the port.
  Listener v4 = bindLoopback(AF_INET, 0, 16);
  ASSERT_TRUE(v4.fd);
  // The same port on ::1, since localhost may resolve to either address. The bind can fail when
  // the port is taken there, which leaves `v6.fd` empty.
  Listener v6 = haveIpv6Loopback() ? bindLoopback(AF_INET6, v4.port, 16) : Listener{};
  Result<Fd> connected = connectTcp("localhost", v4.port);
  ASSERT_FALSE(connected.failure) << connected.failure.text;
  const std::string peer = peerText(connected.value);
  // ::1 counts as the right peer only when the listener there is this test's own.
  EXPECT_TRUE(peer == "127.0.0.1 port " + std::to_string(v4.port) ||
              (v6.fd && peer == "::1 port " + std::to_string(v4.port)))
      << peer;
}

TEST(Connect, RefusedPortNamesTheAddress) {
  std::vector<std::pair<int, std::string>> hosts = {{AF_INET, "127.0.0.1"}};
  if (haveIpv6Loopback()) hosts.push_back({AF_INET6, "::1"});
  for (const auto& [family, host] : hosts) {
    const int port = closedPort(family);
    Result<Fd> connected = connectTcp(host, port);
    EXPECT_FALSE(connected.value);
    EXPECT_EQ(connected.failure.text, "cannot connect to " + host + " port " +
                                          std::to_string(port) + ": connection refused");
  }
  // Port 0 is turned down by a range check, with its own wording in place of a system error.
  EXPECT_EQ(connectTcp("127.0.0.1", 0).failure.text,
            "cannot connect to 127.0.0.1 port 0: not a port number from 1 to 65535");
}

TEST(Connect, TimesOutOnAPeerThatNeverAnswers) {
  Unanswering peer = unanswering(AF_INET);
  ASSERT_TRUE(peer.listener.fd);
  // The host is a numeric address, so the default Resolver will do.
  Result<Fd> connected = connectTcpWithin("127.0.0.1", peer.listener.port, milliseconds(300), {});
  EXPECT_FALSE(connected.value);
  EXPECT_EQ(connected.failure.text,
            "timed out after 300 milliseconds connecting to 127.0.0.1 port " +
                std::to_string(peer.listener.port));
}

// ---------------------------------------------------------------------------------------------
// Through a name server of our own

// A DNS server on 127.0.0.1 over UDP that answers A and AAAA questions from `names` (name to
// address texts), NXDOMAIN for every other name, or nothing at all when `silent`.
class FakeDns {
 public:
  FakeDns(std::map<std::string, std::vector<std::string>> names, bool silent)
      : names_(std::move(names)), silent_(silent) {
    socket_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&at), size);
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&at), &size);
    // The bind asked for port 0, so the real port is known only after getsockname.
    port_ = ntohs(at.sin_port);
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
    // Started last, because serve() uses both the socket and the stop event from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The write makes `stop_` readable, which wakes serve() from its endless poll. The join must
  // come before the members go: the thread still uses them, and destroying a joinable std::thread
  // ends the process.
  ~FakeDns() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  Resolver resolver() const { return {"127.0.0.1:" + std::to_string(port_)}; }
  int queries() const { return queries_; }

 private:
  void serve() {
    for (;;) {
      pollfd entries[] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // The stop event is looked at before the socket, so a query still waiting does not delay the
      // end.
      if (::poll(entries, 2, -1) < 0 || entries[1].revents != 0) return;
      char buffer[1500];
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) continue;
      // Counted before the silent check, so a test can show that a lookup was sent even when no
      // reply came.
      ++queries_;
      if (silent_) continue;
      const std::string reply = answer(std::string(buffer, static_cast<std::size_t>(got)));
      // A query that answer() could not parse gets no reply at all.
      if (!reply.empty()) {
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 size);
      }
    }
  }

  // Appends the high byte first, as DNS wants: 0xc00c becomes the bytes c0 0c.
  static void put16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
  }

  // Reads the one question that follows the 12-byte header and builds the whole reply. A name is a
  // run of labels, each after its length, ended by a zero: 4 "both" 4 "test" 0 becomes
  // "both.test". Each read is checked against the query's size first, and a query that is too
  // short gives an empty string.
  std::string answer(const std::string& query) const {
    if (query.size() < 12) return {};
    std::size_t at = 12;
    std::string name;
    for (;;) {
      if (at >= query.size()) return {};
      // Through unsigned char, since a plain char may be negative for bytes above 127.
      const auto length = static_cast<unsigned char>(query[at++]);
      if (length == 0) break;
      // A label holds at most 63 bytes; larger values include the compression pointers, which are
      // not followed here.
      if (length > 63 || at + length > query.size()) return {};
      if (!name.empty()) name += '.';
      // Names are looked up in small letters, so the keys given to the constructor must be in
      // small letters too.
      for (char c : query.substr(at, length)) name += static_cast<char>(std::tolower(c));
      at += length;
    }
    // Two bytes of type and two of class must follow the name.
    if (at + 4 > query.size()) return {};
    const unsigned type =
        static_cast<unsigned char>(query[at]) * 256u + static_cast<unsigned char>(query[at + 1]);
    const std::size_t questionEnd = at + 4;

    const auto found = names_.find(name);
    std::vector<std::string> records;
    // Type 1 (A) takes the IPv4 texts and 28 (AAAA) the IPv6 ones; inet_pton rejects texts of the
    // other family, which are skipped. A known name without an address of the asked type thus gets
    // an empty answer, not NXDOMAIN.
    if (found != names_.end()) {
      for (const std::string& text : found->second) {
        unsigned char bytes[16];
        if (type == 1 && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
          records.emplace_back(reinterpret_cast<char*>(bytes), 4);
        } else if (type == 28 && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
          records.emplace_back(reinterpret_cast<char*>(bytes), 16);
        }
      }
    }
    std::string reply = query.substr(0, 2);                           // the query's id
    reply += static_cast<char>(0x80 | (query[2] & 0x01));             // an answer; RD as asked
    reply += static_cast<char>(found == names_.end() ? 0x83 : 0x80);  // RA; NXDOMAIN or none
    // The header's four counts: one question, the answers, then no authority and no additional
    // records.
    put16(reply, 1);
    put16(reply, static_cast<unsigned>(records.size()));
    put16(reply, 0);
    put16(reply, 0);
    // The question is copied back byte for byte, in the letter case it was asked in, not as the
    // lowered `name`.
    reply += query.substr(12, questionEnd - 12);
    for (const std::string& data : records) {
      // The two top bits mark a pointer and the rest is the offset 12, where the question's name
      // starts right after the header.
      put16(reply, 0xc00c);  // the name, pointing at the question's
      put16(reply, type);
      put16(reply, 1);  // class IN
      // The upper half of the 32-bit TTL; with the next 16 bits it makes 60 seconds.
      put16(reply, 0);
      put16(reply, 60);  // TTL
      // 4 for an A record, 16 for an AAAA record.
      put16(reply, static_cast<unsigned>(data.size()));
      reply += data;
    }
    return reply;
  }

  std::map<std::string, std::vector<std::string>> names_;
  bool silent_ = false;
  Fd socket_;
  Fd stop_;
  int port_ = 0;
  // Atomic, because the test thread reads it while serve() counts.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(Connect, NameThatDoesNotResolve) {
  FakeDns dns({}, false);
  Result<Fd> connected = connectTcpWithin("no-such.test", 443, milliseconds(5000), dns.resolver());
  EXPECT_FALSE(connected.value);
  EXPECT_EQ(connected.failure.text, "cannot resolve \"no-such.test\": Domain name not found");
  // Shows that the failure came from asking this server, not from some local shortcut.
  EXPECT_GT(dns.queries(), 0);
}

TEST(Connect, ResolvingCountsWithinTheLimit) {
  // Silent: queries arrive and are counted but never answered, so only the time limit can end the
  // lookup.
  FakeDns dns({}, true);
  const auto start = Clock::now();
  Result<Fd> connected = connectTcpWithin("silent.test", 443, milliseconds(300), dns.resolver());
  EXPECT_FALSE(connected.value);
  EXPECT_EQ(connected.failure.text,
            "timed out after 300 milliseconds connecting to silent.test port 443");
  EXPECT_GT(dns.queries(), 0);
  // Well before c-ares would give up by itself (5 seconds a try by default).
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(Connect, ResolvedNameConnects) {
  const Listener listener = bindLoopback(AF_INET, 0, 16);
  ASSERT_TRUE(listener.fd);
  FakeDns dns({{"service.test", {"127.0.0.1"}}}, false);
  Result<Fd> connected =
      connectTcpWithin("Service.TEST", listener.port, milliseconds(5000), dns.resolver());
  ASSERT_FALSE(connected.failure) << connected.failure.text;
  EXPECT_EQ(peerText(connected.value), "127.0.0.1 port " + std::to_string(listener.port));
}

// The two families on one port: each test sets up what listens on ::1 and on 127.0.0.1.
class HappyEyeballs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  }
  // One name with an address in each family, so every connect to it has two candidates on the same
  // port.
  FakeDns dns_{{{"both.test", {"::1", "127.0.0.1"}}}, false};
};

TEST_F(HappyEyeballs, SecondAttemptStartsWhileTheFirstIsPending) {
  // The first family tried never answers; the other, started kAttemptDelay later, wins. Which
  // family c-ares sorts first is its business, so either way round is set up.
  for (int pendingFamily : {AF_INET6, AF_INET}) {
    // The pending peer picks the port and the listener then takes the same number, because
    // connectTcpWithin tries all addresses on one port.
    Unanswering pending = unanswering(pendingFamily);
    ASSERT_TRUE(pending.listener.fd);
    const int otherFamily = pendingFamily == AF_INET6 ? AF_INET : AF_INET6;
    const Listener listener = bindLoopback(otherFamily, pending.listener.port, 16);
    if (!listener.fd) continue;  // the port is taken in the other family
    const auto start = Clock::now();
    Result<Fd> connected =
        connectTcpWithin("both.test", listener.port, milliseconds(5000), dns_.resolver());
    ASSERT_FALSE(connected.failure) << connected.failure.text;
    const std::string winner = otherFamily == AF_INET ? "127.0.0.1" : "::1";
    // The pending address can never win, so the peer shows that the second attempt ran without
    // waiting for the first to fail.
    EXPECT_EQ(peerText(connected.value), winner + " port " + std::to_string(listener.port));
    EXPECT_TRUE(acceptOne(listener));
    // The other way round, the listening ::1 may be tried first and connect at once, so no least
    // time can be asked for.
    if (pendingFamily == AF_INET6) {
      // ::1 goes first by RFC 6724, so the winner waited for the delay.
      EXPECT_GE(Clock::now() - start, kAttemptDelay);
    }
  }
}

TEST_F(HappyEyeballs, RefusedAttemptStartsTheNextAtOnce) {
  // Within a limit shorter than kAttemptDelay, only a next attempt started at the refusal can
  // connect.
  const Listener listener = bindLoopback(AF_INET, 0, 16);
  ASSERT_TRUE(listener.fd);
  // Held for the whole test, so nothing else can start listening on that port of ::1 and accept
  // the first attempt.
  const Listener listener6 = bindLoopback(AF_INET6, listener.port, -1);  // bound: refuses
  ASSERT_TRUE(listener6.fd);
  Result<Fd> connected =
      connectTcpWithin("both.test", listener.port, milliseconds(200), dns_.resolver());
  ASSERT_FALSE(connected.failure) << connected.failure.text;
  EXPECT_EQ(peerText(connected.value), "127.0.0.1 port " + std::to_string(listener.port));
}

TEST_F(HappyEyeballs, EveryAddressRefusedNamesTheLastOne) {
  const Listener v4 = bindLoopback(AF_INET, 0, -1);
  ASSERT_TRUE(v4.fd);
  const Listener v6 = bindLoopback(AF_INET6, v4.port, -1);
  ASSERT_TRUE(v6.fd);
  Result<Fd> connected =
      connectTcpWithin("both.test", v4.port, milliseconds(5000), dns_.resolver());
  EXPECT_FALSE(connected.value);
  EXPECT_EQ(connected.failure.text,
            "cannot connect to 127.0.0.1 port " + std::to_string(v4.port) + ": connection refused");
}

TEST_F(HappyEyeballs, NeitherAnswersWithinTheLimit) {
  Unanswering v4 = unanswering(AF_INET);
  ASSERT_TRUE(v4.listener.fd);
  // Takes the port number of the IPv4 peer, so that neither address of both.test answers.
  Unanswering v6 = unanswering(AF_INET6, v4.listener.port);
  if (!v6.listener.fd) GTEST_SKIP() << "the port is taken on ::1";
  Result<Fd> connected =
      connectTcpWithin("both.test", v4.listener.port, milliseconds(600), dns_.resolver());
  // The 600 milliseconds cover both attempts together. With both still pending there is no single
  // address to blame, so the text names the host as it was asked for.
  EXPECT_FALSE(connected.value);
  EXPECT_EQ(connected.failure.text,
            "timed out after 600 milliseconds connecting to both.test port " +
                std::to_string(v4.listener.port));
}

}  // namespace
}  // namespace rulechat::http
