// Resolving a host name with c-ares and connecting to its addresses by happy eyeballs.
#include "http/connect.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http/connect_internal.h"
#include "http/url.h"
#include "text.h"

namespace rulechat::http {
namespace {

std::string timedOut(std::string_view host, int port, std::chrono::milliseconds limit) {
  return "timed out after " + limitText(limit) + " connecting to " + text::excerpt(host) +
         " port " + std::to_string(port);
}

std::string cannotResolve(std::string_view host, std::string_view reason) {
  return "cannot resolve \"" + text::excerpt(host) + "\": " + std::string(reason);
}

void setPort(Address& address, int port) {
  const auto network = htons(static_cast<std::uint16_t>(port));
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = network;
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = network;
  }
}

// ares_library_init is not thread-safe, and once is enough for the run.
int initCares() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

struct ChannelFree {
  void operator()(ares_channel channel) const noexcept { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelFree>;

// A socket c-ares asked to have watched, and for what.
struct Watched {
  ares_socket_t fd = ARES_SOCKET_BAD;
  short events = 0;  // POLLIN, POLLOUT
};

// What one ares_getaddrinfo call came to, and the sockets it waits on; c-ares's callbacks fill
// it in.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
  std::array<Watched, 16> sockets{};  // c-ares keeps at most a few open at once
};

// c-ares says which of its sockets to watch as it opens, uses and closes them.
void onSocketState(void* user, ares_socket_t fd, int readable, int writable) {
  auto& sockets = static_cast<Lookup*>(user)->sockets;
  short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  Watched* vacant = nullptr;
  for (Watched& watched : sockets) {
    if (watched.fd == fd) {
      watched.events = events;
      if (events == 0) watched.fd = ARES_SOCKET_BAD;
      return;
    }
    if (!vacant && watched.fd == ARES_SOCKET_BAD) vacant = &watched;
  }
  if (events != 0 && vacant) *vacant = {fd, events};
}

void onAddresses(void* user, int status, int /*timeouts*/, ares_addrinfo* result) {
  Lookup& lookup = *static_cast<Lookup*>(user);
  lookup.done = true;
  lookup.status = status;
  if (!result) return;
  try {
    for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      if (node->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address address;
      std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
      address.size = static_cast<socklen_t>(node->ai_addrlen);
      lookup.addresses.push_back(address);
    }
  } catch (const std::bad_alloc&) {
    lookup.status = ARES_ENOMEM;
  }
  ares_freeaddrinfo(result);
}

// Resolves `host` through c-ares, driving its sockets with poll() until it answers or the
// deadline passes, which fails as connecting to `port` within `limit` does.
Result<std::vector<Address>> resolve(const std::string& host, int port,
                                     std::chrono::milliseconds limit, const Resolver& resolver,
                                     Deadline deadline) {
  if (int status = initCares(); status != ARES_SUCCESS) {
    return {{}, Failure{cannotResolve(host, ares_strerror(status))}};
  }
  // The lookup outlives the channel, whose destruction may still call back into it.
  Lookup lookup;
  ares_options options{};
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = &lookup;
  ares_channel raw = nullptr;
  if (int status = ares_init_options(&raw, &options, ARES_OPT_SOCK_STATE_CB);
      status != ARES_SUCCESS) {
    return {{}, Failure{cannotResolve(host, ares_strerror(status))}};
  }
  Channel channel(raw);
  if (!resolver.servers.empty()) {
    if (int status = ares_set_servers_ports_csv(channel.get(), resolver.servers.c_str());
        status != ARES_SUCCESS) {
      return {{}, Failure{cannotResolve(host, ares_strerror(status))}};
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAddresses, &lookup);

  while (!lookup.done) {
    if (deadline.passed()) return {{}, Failure{timedOut(host, port, limit)}};
    pollfd entries[std::tuple_size_v<decltype(lookup.sockets)>];
    nfds_t count = 0;
    for (const Watched& watched : lookup.sockets) {
      if (watched.fd != ARES_SOCKET_BAD) entries[count++] = {watched.fd, watched.events, 0};
    }
    Deadline wake = deadline;
    timeval next{};
    if (ares_timeout(channel.get(), nullptr, &next)) {
      wake = wake.sooner(Deadline::in(
          std::chrono::seconds(next.tv_sec) +
          std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(next.tv_usec))));
    }
    const int ready = ::poll(entries, count, wake.pollTimeout());
    if (ready < 0 && errno != EINTR) {
      return {{}, Failure{cannotResolve(host, text::systemReason(errno))}};
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      const short got = entries[i].revents;
      if (got == 0) continue;
      // An error or hang-up is handed over as readable, so that c-ares reads it and notices.
      const bool readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel.get(), readable ? entries[i].fd : ARES_SOCKET_BAD,
                      (got & POLLOUT) ? entries[i].fd : ARES_SOCKET_BAD);
    }
    // Lets c-ares handle its own timeouts: a query sent again, or given up.
    if (ready <= 0) ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (lookup.status != ARES_SUCCESS) {
    return {{}, Failure{cannotResolve(host, ares_strerror(lookup.status))}};
  }
  if (lookup.addresses.empty()) {
    return {{}, Failure{cannotResolve(host, "no IPv4 or IPv6 address")}};
  }
  return {std::move(lookup.addresses), {}};
}

// Opens a socket for `address` and starts connecting: 0 once connected at once, EINPROGRESS
// while pending, else the error that ended the attempt.
int startAttempt(const Address& address, Fd& socket) {
  socket = Fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket) return errno;
  // A socket without these options still carries the exchange, so a refusal is not fatal; the
  // unit tests read them back.
  const int on = 1;
  const int idle = 30;
  const int interval = 15;
  const int count = 9;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) ==
      0) {
    return 0;
  }
  // Interrupted, the connection still goes on in the background, as a pending one does.
  if (errno == EINPROGRESS || errno == EINTR) return EINPROGRESS;
  return errno;
}

struct Attempt {
  Fd socket;
  std::size_t index = 0;  // of the address in the order tried
};

// Connects to `addresses` in turn by RFC 8305: a further attempt starts when the last one has
// been pending for kAttemptDelay, or at once when one fails; the first to connect wins.
Result<Fd> connectAny(const std::vector<Address>& addresses, std::string_view host, int port,
                      std::chrono::milliseconds limit, Deadline deadline) {
  std::vector<Attempt> pending;
  std::size_t next = 0;
  bool startNow = true;
  Clock::time_point nextStart{};
  int lastError = 0;
  std::size_t lastIndex = 0;
  std::vector<pollfd> entries;
  for (;;) {
    if (next < addresses.size() && (startNow || pending.empty() || Clock::now() >= nextStart)) {
      startNow = false;
      while (next < addresses.size()) {
        const std::size_t index = next++;
        Fd socket;
        const int error = startAttempt(addresses[index], socket);
        if (error == 0) return {std::move(socket), {}};
        if (error == EINPROGRESS) {
          pending.push_back({std::move(socket), index});
          nextStart = Clock::now() + kAttemptDelay;
          break;
        }
        lastError = error;
        lastIndex = index;
      }
    }
    if (pending.empty()) {
      return {Fd(), Failure{"cannot connect to " + addressText(addresses[lastIndex]) + " port " +
                            std::to_string(port) + ": " + text::systemReason(lastError)}};
    }
    if (deadline.passed()) return {Fd(), Failure{timedOut(host, port, limit)}};

    entries.clear();
    for (const Attempt& attempt : pending) entries.push_back({attempt.socket.get(), POLLOUT, 0});
    Deadline wake = next < addresses.size() ? deadline.sooner(Deadline{nextStart}) : deadline;
    const int ready = ::poll(entries.data(), entries.size(), wake.pollTimeout());
    if (ready < 0 && errno != EINTR) {
      return {Fd(), Failure{"cannot connect to " + std::string(host) + " port " +
                            std::to_string(port) + ": " + text::systemReason(errno)}};
    }
    for (std::size_t i = entries.size(); ready > 0 && i-- > 0;) {
      if (entries[i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) return {std::move(pending[i].socket), {}};
      lastError = error;
      lastIndex = pending[i].index;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      startNow = true;
    }
  }
}

}  // namespace

std::optional<Address> numericAddress(std::string_view host, int port) {
  const std::optional<IpAddress> ip = parseIp(host);
  if (!ip) return std::nullopt;
  Address address;
  if (ip->family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, ip->bytes.data(), sizeof v4->sin_addr);
    address.size = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, ip->bytes.data(), sizeof v6->sin6_addr);
    address.size = sizeof(sockaddr_in6);
  }
  setPort(address, port);
  return address;
}

std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      address.family() == AF_INET
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
  ::inet_ntop(address.family(), bytes, text, sizeof text);
  return text;
}

std::vector<Address> interleaveFamilies(const std::vector<Address>& addresses) {
  std::vector<Address> first;
  std::vector<Address> other;
  for (const Address& address : addresses) {
    (address.family() == addresses.front().family() ? first : other).push_back(address);
  }
  std::vector<Address> order;
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

Result<Fd> connectTcpWithin(std::string_view host, int port, std::chrono::milliseconds limit,
                            const Resolver& resolver) {
  const Deadline deadline = Deadline::in(limit);
  if (port < 1 || port > 65535) {
    return {Fd(), Failure{"cannot connect to " + std::string(host) + " port " +
                          std::to_string(port) + ": not a port number from 1 to 65535"}};
  }
  try {
    std::vector<Address> addresses;
    if (std::optional<Address> literal = numericAddress(host, port)) {
      addresses.push_back(*literal);
    } else {
      const std::string name(host);
      if (name.find('\0') != std::string::npos) {
        return {Fd(), Failure{"cannot resolve a host name that holds a NUL byte"}};
      }
      Result<std::vector<Address>> resolved = resolve(name, port, limit, resolver, deadline);
      if (resolved.failure) return {Fd(), std::move(resolved.failure)};
      addresses = std::move(resolved.value);
      for (Address& address : addresses) setPort(address, port);
    }
    return connectAny(interleaveFamilies(addresses), host, port, limit, deadline);
  } catch (const std::bad_alloc&) {
    return {Fd(), outOfMemory(Stage::Sending)};
  }
}

Result<Fd> connectTcp(std::string_view host, int port) {
  return connectTcpWithin(host, port, kConnectLimit, Resolver{});
}

}  // namespace rulechat::http
