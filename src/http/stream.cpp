// Non-blocking reads and writes on a socket, with TLS on it or TLS inside a proxy's TLS.
#include "http/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <vector>

#include "text.h"

namespace rulechat::http {
namespace {

// What a write that found the peer gone says.
constexpr std::string_view kPeerClosed = "the peer closed the connection";

IoResult socketFailure(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return {Io::WantRead, 0, {}};
  return {Io::Failed, 0, Failure{text::systemReason(error)}};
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
      return {Io::Failed, 0, Failure{text::systemReason(error)}};
    default:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      // OpenSSL 3 reports a close without close_notify as this error (the context does not set
      // SSL_OP_IGNORE_UNEXPECTED_EOF, which would make it look like one): closed, as above.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {Io::Closed, 0, {}, true};
      }
#endif
      return {Io::Failed, 0, Failure{"TLS: " + openSslReason("the connection broke")}};
  }
}

// ---------------------------------------------------------------------------------------------
// The socket under TLS

// The socket BIO's state. While `gather` is set, or records wait, what TLS writes is appended to
// `out`, and goes out with sendGathered; but with `sendAtOnce` set, each record goes out as it is
// made while the socket takes it.
struct Wire {
  explicit Wire(int socket) : fd(socket) {}

  int fd;
  bool gather = false;
  bool sendAtOnce = false;
  std::string out;
  std::size_t sent = 0;        // of `out`
  std::size_t sentAtOnce = 0;  // bytes of records sent as they were made, not kept in `out`
  int error = 0;               // what stopped such a send, for sendGathered to tell
};

Wire& wireOf(BIO* bio) { return *static_cast<Wire*>(BIO_get_data(bio)); }

int socketRead(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t ret = ::recv(wireOf(bio).fd, buffer, size, 0);
    if (ret > 0) {
      *got = static_cast<std::size_t>(ret);
      return 1;
    }
    if (ret == 0) {
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

// Sends `data` as far as the socket takes it; `went` says how much. Returns 0 once all went,
// else the errno that stopped it (EAGAIN: the socket has no room).
int sendFrom(int fd, std::string_view data, std::size_t& went) {
  went = 0;
  while (went < data.size()) {
    ssize_t ret = ::send(fd, data.data() + went, data.size() - went, MSG_NOSIGNAL);
    if (ret >= 0) {
      went += static_cast<std::size_t>(ret);
    } else if (errno != EINTR) {
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
  }
  return 0;
}

// Sends what waits in `out`. Returns 0 once all went, else the errno that stopped it (EAGAIN:
// the socket has no room).
int sendGathered(Wire& wire) {
  if (wire.error != 0) return wire.error;
  std::size_t went = 0;
  const int error = sendFrom(wire.fd, std::string_view(wire.out).substr(wire.sent), went);
  wire.sent += went;
  if (error != 0) return error;
  wire.out.clear();
  wire.sent = 0;
  return 0;
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* put) {
  BIO_clear_retry_flags(bio);
  Wire& wire = wireOf(bio);
  if (wire.gather || wire.sent < wire.out.size()) {
    std::string_view rest(data, size);
    if (wire.sendAtOnce && wire.sent == wire.out.size()) {
      std::size_t went = 0;
      const int error = sendFrom(wire.fd, rest, went);
      wire.sentAtOnce += went;
      rest.remove_prefix(went);
      // A full socket takes the rest gathered, once it has room; a broken one is for
      // sendGathered to tell.
      if (error != 0) wire.sendAtOnce = false;
      if (error != EAGAIN) wire.error = error;
    }
    // Behind what waits, in order.
    try {
      wire.out.append(rest);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return 0;
    }
    *put = size;
    return 1;
  }
  for (;;) {
    ssize_t ret = ::send(wire.fd, data, size, MSG_NOSIGNAL);
    if (ret >= 0) {
      *put = static_cast<std::size_t>(ret);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

long socketControl(BIO* bio, int command, long, void* argument) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD: {
      int fd = wireOf(bio).fd;
      if (argument) *static_cast<int*>(argument) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

int socketDestroy(BIO* bio) {
  delete static_cast<Wire*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method's type, which tells its BIOs from others.
int socketType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
  return type;
}

// The method is made once for the run and never changes.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(socketType(), "rulechat socket");
    if (made) {
      BIO_meth_set_read_ex(made, socketRead);
      BIO_meth_set_write_ex(made, socketWrite);
      BIO_meth_set_ctrl(made, socketControl);
      BIO_meth_set_destroy(made, socketDestroy);
    }
    return made;
  }();
  return method;
}

// The most plain text one TLS record carries.
constexpr std::size_t kRecordBytes = 16384;

// Makes records of all of `bytes`. The wire gathers them, so TLS never has to wait.
bool seal(SSL* ssl, std::string_view bytes, IoResult& failed) {
  while (!bytes.empty()) {
    std::size_t put = 0;
    ERR_clear_error();
    errno = 0;
    int ret = SSL_write_ex(ssl, bytes.data(), bytes.size(), &put);
    if (ret != 1) {
      failed = tlsOutcome(ssl, ret);
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

// Makes records of up to kGatherBytes of the parts, every one full but the last: small parts and
// the edges of large ones are copied together, the middles of large parts sealed from where they
// are. `staged` says how much of the parts went into records.
IoResult makeRecords(SSL* ssl, std::span<const std::string_view> parts, std::size_t& staged) {
  IoResult result{Io::Done, 0, {}};
  char gathered[kRecordBytes];
  std::size_t filled = 0;
  for (std::string_view part : parts) {
    while (!part.empty() && staged + filled < kGatherBytes) {
      const std::size_t room = kGatherBytes - staged - filled;
      if (filled > 0 || part.size() < kRecordBytes || room < kRecordBytes) {
        const std::size_t take = std::min({kRecordBytes - filled, part.size(), room});
        std::copy_n(part.data(), take, gathered + filled);
        filled += take;
        part.remove_prefix(take);
        if (filled < kRecordBytes) continue;
        if (!seal(ssl, {gathered, filled}, result)) return result;
        staged += filled;
        filled = 0;
      } else {
        const std::size_t whole = std::min(part.size(), room) / kRecordBytes * kRecordBytes;
        if (!seal(ssl, part.substr(0, whole), result)) return result;
        staged += whole;
        part.remove_prefix(whole);
      }
    }
  }
  if (filled > 0 && seal(ssl, {gathered, filled}, result)) staged += filled;
  return result;
}

// The lowest TLS session, the one on the socket.
SSL* bottom(const Stream& stream) {
  return stream.proxyTls ? stream.proxyTls.get() : stream.tls.get();
}

// The socket BIO under the stream's TLS, or null when the lowest session has another.
BIO* wireBio(const Stream& stream) {
  BIO* bio = SSL_get_wbio(bottom(stream));
  return bio && BIO_method_type(bio) == socketType() ? bio : nullptr;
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
    if (ret == 1) {
      if (!peek) stream.sentSinceRead = 0;
      return {Io::Done, got, {}};
    }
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

std::string openSslReason(std::string_view whenNone) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(whenNone);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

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

BIO* socketBio(int fd) {
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return nullptr;
  Wire* wire = new (std::nothrow) Wire(fd);
  if (!wire) {
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, wire);
  BIO_set_init(bio, 1);
  return bio;
}

IoResult writeSome(Stream& stream, std::span<const std::string_view> parts) {
  if (SSL* ssl = top(stream)) {
    BIO* bio = wireBio(stream);
    if (!bio) return {Io::Failed, 0, Failure{"TLS: the session is not on the socket"}};
    Wire& wire = wireOf(bio);
    if (stream.staged == 0) {
      // What one send could carry whole since the peer last spoke goes out record by record,
      // so that the peer, waiting for it, opens its start while the rest is sealed; more is
      // gathered, as a send a record then costs more than the overlap gains.
      std::size_t total = stream.sentSinceRead;
      for (std::string_view part : parts) total += part.size();
      wire.gather = true;
      wire.sendAtOnce = total <= kGatherBytes;
      wire.sentAtOnce = 0;
      IoResult made = makeRecords(ssl, parts, stream.staged);
      wire.gather = false;
      wire.sendAtOnce = false;
      if (stream.staged == 0) {
        if (made.status == Io::Closed) made = {Io::Failed, 0, Failure{std::string(kPeerClosed)}};
        return made;
      }
    }
    const int error = sendGathered(wire);
    if (error == EAGAIN) return {Io::WantWrite, 0, {}};
    if (error != 0) {
      // About how much of the parts went before the connection broke, at least 1 once any did.
      const std::size_t records = wire.sentAtOnce + wire.out.size();
      std::size_t went = wire.sentAtOnce + wire.sent;
      if (went > 0) went = std::max<std::size_t>(1, stream.staged * went / records);
      return {Io::Failed, went,
              Failure{error == EPIPE ? std::string(kPeerClosed) : text::systemReason(error)}};
    }
    std::size_t done = stream.staged;
    stream.staged = 0;
    stream.sentSinceRead += done;
    return {Io::Done, done, {}};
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
    return {Io::Failed, 0, Failure{text::systemReason(errno)}};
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

bool holdsInput(const Stream& stream) {
  for (const Ssl* ssl : {&stream.tls, &stream.proxyTls}) {
    if (*ssl && SSL_has_pending(ssl->get()) == 1) return true;
  }
  return false;
}

Ready waitFor(const Stream& stream, Ready want, Deadline deadline) {
  if (want.read && hasBuffered(stream)) return {true, false};
  pollfd entry{stream.socket.get(),
               static_cast<short>((want.read ? POLLIN : 0) | (want.write ? POLLOUT : 0)), 0};
  for (;;) {
    int ready = ::poll(&entry, 1, deadline.pollTimeout());
    if (ready > 0) {
      // An error or a hang-up is for the next read or write to tell.
      if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return want;
      return {want.read && (entry.revents & POLLIN) != 0,
              want.write && (entry.revents & POLLOUT) != 0};
    }
    if (ready == 0) return {};
    if (errno != EINTR) return want;
  }
}

Failure writeAll(Stream& stream, std::span<const std::string_view> parts, Deadline deadline,
                 std::size_t& written, const std::function<bool()>& whileWaiting) {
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
      // What the peer sent meanwhile is read at once, even when no write had to wait (a
      // buffering proxy takes the whole request in): an answer that came early is seen so.
      if (whileWaiting && next != rest.end() &&
          waitFor(stream, {.read = true}, Deadline::in(std::chrono::milliseconds(0))).read &&
          !whileWaiting()) {
        return {};
      }
      continue;
    }
    if (result.status == Io::Failed || result.status == Io::Closed) {
      written += result.bytes;
      return result.failure ? std::move(result.failure) : Failure{std::string(kPeerClosed)};
    }
    // While the write waits for room, what the peer sends is read too: it may answer before it
    // has read the whole request (and then stop reading, or close).
    const bool readToo = whileWaiting && result.status == Io::WantWrite;
    Ready want = Ready::of(result.status);
    want.read = want.read || readToo;
    Ready ready = waitFor(stream, want, deadline);
    if (!ready) return Failure{"timed out"};
    if (readToo && ready.read && !whileWaiting()) return {};
  }
  return {};
}

}  // namespace rulechat::http
