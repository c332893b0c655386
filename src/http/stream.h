// The transport's modules live in this folder: a connected, verified byte stream (connect, TLS,
// proxy tunnels), HTTP/1.1 and HTTP/2 on it, the pool of kept-open connections and the client
// that sends one request with its redirects. This header is the stream every layer reads and
// writes: a non-blocking TCP socket, with TLS on it, or TLS inside a proxy's TLS.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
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
  // The one of this and `other` that comes first.
  Deadline sooner(Deadline other) const {
    if (!at) return other;
    if (!other.at) return *this;
    return *at <= *other.at ? *this : other;
  }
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
// https proxy's own TLS session is `proxyTls`, which then carries `tls` (TLS inside TLS). The
// lowest TLS session reads and writes the socket through socketBio().
struct Stream {
  Fd socket;  // non-blocking
  Ssl proxyTls;
  Ssl tls;
  std::size_t staged = 0;         // bytes taken by TLS whose records wait to go out whole
  std::size_t sentSinceRead = 0;  // bytes written since a read last gave any
};

// Bytes of TLS records taken from the socket at most in one read.
inline constexpr std::size_t kTlsReadBytes = std::size_t{64} << 10;

// The socket under TLS, as OpenSSL's BIO: reads with recv, writes with send(MSG_NOSIGNAL), so
// that a peer that went away is an error to report, not a signal to die of. While writeSome
// writes, it sends the records as writeSome says: each as it comes, or gathered in a buffer of
// its own and sent in one call. It never closes the descriptor. Null when out of memory.
BIO* socketBio(int fd);

// OpenSSL's first queued error as words ("bad record mac", or "error <code>" when it has no
// words), or `whenNone` when none is queued; the queue is then cleared.
std::string openSslReason(std::string_view whenNone = "unknown error");

// What a non-blocking read or write came to.
enum class Io {
  Done,       // `bytes` were moved (at least one)
  WantRead,   // nothing moved: wait until the socket can be read, then try again
  WantWrite,  // nothing moved: wait until the socket can be written, then try again
  Closed,     // the peer ended the stream cleanly (a read only)
  Failed,     // the stream broke: `failure` says how
};

struct IoResult {
  Io status = Io::Done;
  std::size_t bytes = 0;
  Failure failure;  // for Failed: "connection reset by peer", "TLS: bad record mac", ...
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
// much. On a bare socket the parts go in one gathered write; over TLS, up to kGatherBytes of them
// are made into records, which count as written once they all went. While what went since the
// last read and the parts fit kGatherBytes, each record is sent as it is made, so that a peer
// waiting for a short message opens its start while the rest is sealed; beyond that they go out
// gathered, in one send. When the connection breaks part way through them, `bytes` of the
// failure says about how much went (at least 1 once any byte did).
IoResult writeSome(Stream& stream, std::span<const std::string_view> parts);

// Bytes of the parts that writeSome makes into TLS records for one send at most.
inline constexpr std::size_t kGatherBytes = std::size_t{256} << 10;

// True when the TLS layers hold bytes already read from the socket and decrypted, so that a read
// gives data without waiting on the socket.
bool hasBuffered(const Stream& stream);

// True when the TLS layers hold any bytes read from the socket, decrypted or not: a read may
// give data without the socket becoming readable. Checked before waiting on a quiet socket, so
// that a reply already taken in is read without a wait, and none is read for nothing.
bool holdsInput(const Stream& stream);

// What a wait is for, and what it found the socket ready for.
struct Ready {
  bool read = false;
  bool write = false;

  // Ready for what a read or write that has to wait (WantRead or WantWrite) asks.
  static Ready of(Io want) { return {want == Io::WantRead, want == Io::WantWrite}; }
  explicit operator bool() const { return read || write; }
};

// Waits until the socket is ready for one of what `want` asks, or the deadline passes, and says
// which came: none once the deadline passed. Never waits when hasBuffered() for a read. When
// poll() fails it says ready for all that was asked, so that the next read or write tells what
// is wrong.
Ready waitFor(const Stream& stream, Ready want, Deadline deadline);

// Writes all of `parts`, waiting as needed until the deadline. `written` says how much went out,
// also on failure; the failure's text is the stream's error, or "timed out" once the deadline
// passed. When the socket turns readable while a write waits for room, or is readable between
// two writes, `whileWaiting` (if set) is called to read; once it returns false the writing stops
// there, without failure.
Failure writeAll(Stream& stream, std::span<const std::string_view> parts, Deadline deadline,
                 std::size_t& written, const std::function<bool()>& whileWaiting = {});

}  // namespace rulechat::http
