// The parts of connect.cpp that its tests reach: socket addresses, the order they are tried in,
// and connecting within a limit and through name servers of the caller's choosing.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "http/stream.h"

namespace rulechat::http {

// A further connection attempt starts this long after the last one while that is still pending.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// An IPv4 or IPv6 socket address with its port.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;

  // AF_INET or AF_INET6.
  int family() const { return storage.ss_family; }
};

// The address for the IP literal `host` ("127.0.0.1", "::1"; no brackets) and `port`, or none
// when `host` is not one.
std::optional<Address> numericAddress(std::string_view host, int port);

// The address without its port, as inet_ntop writes it: "127.0.0.1", "::1".
std::string addressText(const Address& address);

// `addresses` reordered to alternate between the two families, starting with the family of the
// first and keeping each family's own order (RFC 8305, section 4): [6a 6b 4a 4b] becomes
// [6a 4a 6b 4b]; what is left of one family once the other runs out goes last.
std::vector<Address> interleaveFamilies(const std::vector<Address>& addresses);

// Which name servers resolution asks.
struct Resolver {
  // Servers as c-ares's ares_set_servers_ports_csv takes them ("127.0.0.1:5353"), in place of
  // those of /etc/resolv.conf; empty for the system's.
  std::string servers;
};

// connectTcp with a limit of `limit` in place of kConnectLimit, resolving through `resolver`.
// The timeout text names `limit` ("timed out after 300 milliseconds connecting to ...").
Result<Fd> connectTcpWithin(std::string_view host, int port, std::chrono::milliseconds limit,
                            const Resolver& resolver);

}  // namespace rulechat::http
