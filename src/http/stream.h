// The transport's modules live in this folder: a connected, verified byte stream (connect, TLS,
// proxy tunnels), HTTP/1.1 and HTTP/2 on it, the pool of kept-open connections and the client
// that sends one request with its redirects. This header is the stream every layer reads and
// writes: a non-blocking TCP socket, with TLS on it, or TLS inside a proxy's TLS.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "failure.h"

namespace rulechat::http {

using Clock = std::chrono::steady_clock;

// The moment by which a step must be done; the default one never passes.
struct Deadline {
  std::optional<Clock::time_point> at;

  // A deadline `limit` from now.
  static Deadline in(std::chrono::milliseconds limit) { return {Clock::now() + limit}; }
  // True once the moment has come.
  bool passed() const { return at && Clock::now() >= *at; }
  // Milliseconds left, rounded up, as poll() takes them: -1 for none, 0 once passed.
  int pollTimeout() const;
};

// A time limit as failure texts name it: "30 seconds", "1 second", or "300 milliseconds" for one
// that is not whole seconds.
std::string limitText(std::chrono::milliseconds limit);

// An owned file descriptor, closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// A connected byte stream. Reads and writes go to `tls` when it is set, else to the socket. An
// https proxy's own TLS session is `proxyTls`, which then carries `tls` (TLS inside TLS).
struct Stream {
  Fd socket;  // non-blocking
  Ssl proxyTls;
  Ssl tls;
};

// What a non-blocking read or write came to.
enum class Io {
  Done,       // `bytes` were moved (at least one)
  WantRead,   // nothing moved: wait until the socket can be read, then try again
  WantWrite,  // nothing moved: wait until the socket can be written, then try again
  Closed,     // the peer ended the stream cleanly (a read only)
  Failed,     // the stream broke: `error` says how
};

struct IoResult {
  Io status = Io::Done;
  std::size_t bytes = 0;
  std::string error;  // for Failed: "connection reset by peer", "TLS: bad record mac", ...
  // For Closed: the TLS peer closed the socket without close_notify, so that what came may have
  // been cut short by anyone on the way.
  bool withoutCloseNotify = false;
};

// Reads what is there, at most `buffer.size()` bytes, without blocking.
IoResult readSome(Stream& stream, std::span<char> buffer);

// Reads what is there into `buffer` without taking it from the stream, so that the next read
// gives it again.
IoResult peekSome(Stream& stream, std::span<char> buffer);

// Writes from `parts`, one after another, as much as goes without blocking; `bytes` says how
// much. On a bare socket the parts go in one gathered write.
IoResult writeSome(Stream& stream, std::span<const std::string_view> parts);

// True when the TLS layers hold bytes already read from the socket, so that a read gives data
// without waiting on the socket.
bool hasBuffered(const Stream& stream);

// Waits until the socket is ready for what `want` asks (WantRead or WantWrite), or the
// deadline passes. Returns false when it passed first. Never waits when hasBuffered() for a read.
bool waitFor(const Stream& stream, Io want, Deadline deadline);

// Writes all of `parts`, waiting as needed until the deadline. `written` says how much went out,
// also on failure; the failure's text is the stream's error, or "timed out" once the deadline
// passed.
Failure writeAll(Stream& stream, std::span<const std::string_view> parts, Deadline deadline,
                 std::size_t& written);

}  // namespace rulechat::http
