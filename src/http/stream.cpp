// Non-blocking reads and writes on a socket, with TLS on it or TLS inside a proxy's TLS.
#include "http/stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "file.h"

namespace rulechat::http {
namespace {

// The text of OpenSSL's first queued error, which is then cleared with the rest.
std::string tlsError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return std::string("TLS: ") + (reason ? reason : "error " + std::to_string(code));
}

IoResult socketFailure(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return {Io::WantRead, 0, {}};
  return {Io::Failed, 0, systemReason(error)};
}

// What an SSL_read_ex, SSL_peek_ex or SSL_write_ex that moved nothing means.
IoResult tlsOutcome(SSL* ssl, int ret) {
  int error = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Io::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Io::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Io::Closed, 0, {}};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // A close without close_notify: the peer is gone, so the stream is closed as far as it
      // goes; whether the answer was complete is for the protocol to say.
      if (error == 0 || error == EPIPE) return {Io::Closed, 0, {}, true};
      return {Io::Failed, 0, systemReason(error)};
    default:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      // OpenSSL 3 reports a close without close_notify as this error (the context does not set
      // SSL_OP_IGNORE_UNEXPECTED_EOF, which would make it look like one): closed, as above.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {Io::Closed, 0, {}, true};
      }
#endif
      return {Io::Failed, 0, tlsError("TLS: the connection broke")};
  }
}

SSL* top(const Stream& stream) { return stream.tls ? stream.tls.get() : stream.proxyTls.get(); }

IoResult readOrPeek(Stream& stream, std::span<char> buffer, bool peek) {
  if (buffer.empty()) return {Io::Done, 0, {}};
  if (SSL* ssl = top(stream)) {
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    int ret = peek ? SSL_peek_ex(ssl, buffer.data(), buffer.size(), &got)
                   : SSL_read_ex(ssl, buffer.data(), buffer.size(), &got);
    if (ret == 1) return {Io::Done, got, {}};
    return tlsOutcome(ssl, ret);
  }
  for (;;) {
    ssize_t got = ::recv(stream.socket.get(), buffer.data(), buffer.size(), peek ? MSG_PEEK : 0);
    if (got > 0) return {Io::Done, static_cast<std::size_t>(got), {}};
    if (got == 0) return {Io::Closed, 0, {}};
    if (errno != EINTR) return socketFailure(errno);
  }
}

}  // namespace

std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

int Deadline::pollTimeout() const {
  if (!at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

IoResult readSome(Stream& stream, std::span<char> buffer) {
  return readOrPeek(stream, buffer, false);
}

IoResult peekSome(Stream& stream, std::span<char> buffer) {
  return readOrPeek(stream, buffer, true);
}

IoResult writeSome(Stream& stream, std::span<const std::string_view> parts) {
  if (SSL* ssl = top(stream)) {
    // TLS takes one buffer at a time; what the first one takes is what moved.
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      std::size_t put = 0;
      ERR_clear_error();
      errno = 0;
      int ret = SSL_write_ex(ssl, part.data(), part.size(), &put);
      if (ret == 1) return {Io::Done, put, {}};
      IoResult result = tlsOutcome(ssl, ret);
      if (result.status == Io::Closed) result = {Io::Failed, 0, "the peer closed the connection"};
      return result;
    }
    return {Io::Done, 0, {}};
  }
  constexpr std::size_t kMaxParts = 64;
  iovec vectors[kMaxParts];
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == kMaxParts) break;
    vectors[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return {Io::Done, 0, {}};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is a failure to report, not a signal to die of.
    ssize_t put = ::sendmsg(stream.socket.get(), &message, MSG_NOSIGNAL);
    if (put >= 0) return {Io::Done, static_cast<std::size_t>(put), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantWrite, 0, {}};
    return {Io::Failed, 0, systemReason(errno)};
  }
}

bool hasBuffered(const Stream& stream) {
  // Decrypted bytes only: SSL_has_pending also counts the start of a record still arriving,
  // for which the socket must be waited on.
  for (const Ssl* ssl : {&stream.tls, &stream.proxyTls}) {
    if (*ssl && SSL_pending(ssl->get()) > 0) return true;
  }
  return false;
}

bool waitFor(const Stream& stream, Io want, Deadline deadline) {
  if (want == Io::WantRead && hasBuffered(stream)) return true;
  pollfd entry{stream.socket.get(), static_cast<short>(want == Io::WantWrite ? POLLOUT : POLLIN),
               0};
  for (;;) {
    int ready = ::poll(&entry, 1, deadline.pollTimeout());
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the next read or write report what is wrong
  }
}

Failure writeAll(Stream& stream, std::span<const std::string_view> parts, Deadline deadline,
                 std::size_t& written) {
  written = 0;
  std::vector<std::string_view> rest(parts.begin(), parts.end());
  auto next = rest.begin();
  while (next != rest.end()) {
    if (next->empty()) {
      ++next;
      continue;
    }
    IoResult result = writeSome(stream, std::span(next, rest.end()));
    if (result.status == Io::Done) {
      written += result.bytes;
      for (std::size_t moved = result.bytes; moved > 0 && next != rest.end();) {
        std::size_t step = std::min(moved, next->size());
        next->remove_prefix(step);
        moved -= step;
        if (next->empty()) ++next;
      }
      continue;
    }
    if (result.status == Io::Failed || result.status == Io::Closed) {
      return Failure{result.error.empty() ? "the peer closed the connection" : result.error};
    }
    if (!waitFor(stream, result.status, deadline)) return Failure{"timed out"};
  }
  return {};
}

}  // namespace rulechat::http
