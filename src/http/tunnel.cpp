// Opening a tunnel through an HTTP proxy by CONNECT, or through a SOCKS 5 proxy.
#include "http/tunnel.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/tunnel_internal.h"
#include "http/url.h"
#include "text.h"

namespace rulechat::http {
namespace {

// Opens a tunnel over an already connected stream, so that the bytes after the proxy's reply
// belong to the service behind it. openTunnelWithin sets one deadline and picks the SOCKS or the
// CONNECT path; both send each request through exchange, which peeks at the reply, measures it and
// takes just its bytes. The request builders and reply readers work on strings alone and touch no
// stream. A reader is run on the growing reply to find its length, then once more on the finished
// reply for its contents. SOCKS goes in a fixed order: greeting, login if the proxy chose it, then
// the connect command.
constexpr std::size_t kMaxSocksField = 255;

// Packs three bytes at a time into 24 bits and writes them as four 6-bit digits, padding a short
// last group with "=". The single byte "a" makes the group 0x610000 and comes out as "YQ==".
std::string base64(std::string_view bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // The cast to unsigned char keeps a byte above 0x7f from being sign-extended over the rest
      // of the group; places past the end of the input count as zero bits.
      const auto byte = j < left ? static_cast<unsigned char>(bytes[i + j]) : 0u;
      group = (group << 8) | byte;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // `left` bytes fill left + 1 digits, hence <=: one byte gives two digits and two "=", two
      // bytes give three digits and one "=".
      out += j <= left ? kDigits[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

// Drops one trailing CR, so lines ended by CRLF and by a bare LF read alike.
std::string_view withoutCr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

ConnectReply malformed(std::string problem) {
  ConnectReply reply;
  reply.state = ConnectReply::State::Malformed;
  reply.failure.text = std::move(problem);
  return reply;
}

SocksReply socksReply(SocksReply::State state, std::size_t size, std::uint8_t code,
                      std::string reason = {}) {
  return {state, size, code, Failure{std::move(reason)}};
}

constexpr std::string_view kNotSocks5 = "it is not SOCKS version 5";

// What a failed SOCKS 5 CONNECT's reply code means (RFC 1928, section 6).
std::string socksRefusal(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "reply code " + std::to_string(code);
  }
}

// How one exchange with the proxy ended, short of its reply's contents.
enum class RoundEnd { Reply, TimedOut, Closed, Broke };

// The default value stands for success, so `return {}` in consume and exchange means that the
// round went through.
struct ProxyRound {
  RoundEnd outcome = RoundEnd::Reply;
  Failure failure;  // for Broke
};

// Takes `count` bytes from the stream that a peek has shown to be there.
ProxyRound consume(Stream& stream, std::size_t count, Deadline deadline) {
  // The bytes read here are thrown away, since exchange has already copied them from its peek.
  char scratch[4096];
  while (count > 0) {
    // Capping the read at `count` is what keeps bytes past the reply in the stream, and it also
    // keeps the subtraction below from wrapping.
    IoResult got = readSome(stream, std::span(scratch, std::min(count, sizeof scratch)));
    if (got.status == Io::Done) {
      count -= got.bytes;
    } else if (got.status == Io::Closed) {
      return {RoundEnd::Closed, {}};
    } else if (got.status == Io::Failed) {
      return {RoundEnd::Broke, got.failure};
    } else if (!waitFor(stream, Ready::of(got.status), deadline)) {
      return {RoundEnd::TimedOut, {}};
    }
  }
  return {};
}

// Sends `request` and reads the reply into `reply`, taking from the stream no byte past it.
// `measure(reply)` gives the reply's length once it is known, or 0 while every byte so far still
// belongs to it; a reader that gives up early returns the length so far. Each read peeks first
// and then takes only the reply's bytes, so that what follows stays for the next reader.
template <class Measure>
ProxyRound exchange(Stream& stream, std::string_view request, Deadline deadline,
                    std::size_t peekSize, std::string& reply, Measure measure) {
  const std::string_view parts[] = {request};
  std::size_t written = 0;
  // A proxy may answer (a refusal, say) and close before it has read the request: its answer is
  // read all the same, and the failed write reported only when none came.
  Failure writeFailure = writeAll(stream, parts, deadline, written);
  // A write that failed once the limit had passed is reported as a timeout. An earlier failure is
  // held back until the reads show whether a reply came.
  if (writeFailure && deadline.passed()) return {RoundEnd::TimedOut, {}};
  reply.clear();
  std::vector<char> peeked(peekSize);
  for (;;) {
    IoResult got = peekSome(stream, peeked);
    // Tested before the plain Closed and Failed cases, so that the write's error, which came
    // first, is the one reported. If a reply does arrive whole, the write's error is dropped.
    if (writeFailure && (got.status == Io::Closed || got.status == Io::Failed)) {
      return {RoundEnd::Broke, std::move(writeFailure)};
    }
    if (got.status == Io::Closed) return {RoundEnd::Closed, {}};
    if (got.status == Io::Failed) return {RoundEnd::Broke, std::move(got.failure)};
    if (got.status != Io::Done) {
      if (!waitFor(stream, Ready::of(got.status), deadline)) return {RoundEnd::TimedOut, {}};
      continue;
    }
    const std::size_t before = reply.size();
    reply.append(peeked.data(), got.bytes);
    const std::size_t end = measure(std::string_view(reply));
    // `end` counts from the start of the reply, `take` from this peek. With 30 bytes held and 100
    // more peeked, a reply of 90 bytes gives take = 60, and the other 40 stay in the stream. The
    // max keeps the unsigned subtraction from wrapping should `end` lie before the bytes already
    // taken.
    const std::size_t take = end == 0 ? got.bytes : std::max(end, before) - before;
    reply.resize(before + take);
    // The peek left the bytes in the stream; without taking them here, the next peek would return
    // them again and they would be appended twice.
    if (ProxyRound taken = consume(stream, take, deadline); taken.outcome != RoundEnd::Reply) {
      return taken;
    }
    if (end != 0) return {};
  }
}

// A malformed answer measures as everything received so far, which is not 0 and so ends the
// exchange at once; connectTunnel then reads the same text again to find the problem.
std::size_t connectMeasure(std::string_view reply) {
  const ConnectReply answer = readConnectReply(reply);
  if (answer.state == ConnectReply::State::Incomplete) return 0;
  return answer.state == ConnectReply::State::Complete ? answer.headBytes : reply.size();
}

// Makes a measure out of any of the SOCKS readers. A refused or malformed reply ends the exchange
// with the bytes at hand, and the reader's size counts just for a complete one.
template <SocksReply (*reader)(std::string_view)>
std::size_t socksMeasure(std::string_view reply) {
  const SocksReply got = reader(reply);
  if (got.state == SocksReply::State::Incomplete) return 0;
  return got.state == SocksReply::State::Complete ? got.size : reply.size();
}

// Returns an empty Failure once the tunnel is open. `limit` serves the timeout's text alone; the
// waiting is bounded by `deadline`.
Failure connectTunnel(Stream& stream, const proxy::Proxy& via, std::string_view host, int port,
                      std::chrono::milliseconds limit, Deadline deadline) {
  const std::string proxy = "proxy " + via.name();
  std::string reply;
  const ProxyRound done =
      exchange(stream, connectRequest(host, port, via), deadline, 16384, reply, connectMeasure);
  switch (done.outcome) {
    case RoundEnd::Reply:
      break;
    case RoundEnd::TimedOut:
      return {"the " + proxy + " gave no answer to CONNECT within " + limitText(limit)};
    case RoundEnd::Closed:
      return {"the " + proxy +
              (reply.empty() ? " closed the connection before answering CONNECT"
                             : " closed the connection in the middle of its answer to CONNECT")};
    case RoundEnd::Broke:
      return {"the connection to the " + proxy +
              " broke before it answered CONNECT: " + done.failure.text};
  }
  // A malformed answer also arrives as RoundEnd::Reply, so the state has to be checked before the
  // status is used.
  const ConnectReply answer = readConnectReply(reply);
  if (answer.state != ConnectReply::State::Complete) {
    return {"the " + proxy + " gave a malformed answer to CONNECT: " + answer.failure.text};
  }
  // Any 2xx answer opens the tunnel (RFC 9110, section 9.3.6).
  if (answer.status < 200 || answer.status > 299) {
    return {"the " + proxy + " refused the tunnel: " + text::excerpt(answer.statusLine)};
  }
  return {};
}

Failure socksTunnel(Stream& stream, const proxy::Proxy& via, std::string_view host, int port,
                    std::chrono::milliseconds limit, Deadline deadline) {
  const std::string proxy = "SOCKS 5 proxy " + via.name();
  // Either field is enough: a user name with an empty password is still offered and sent.
  // connectRequest applies the same test.
  const bool credentials = !via.userName.empty() || !via.password.empty();
  // Whatever cannot be sent fails before the first byte goes out.
  Result<std::string> login =
      credentials ? socksLogin(via.userName, via.password) : Result<std::string>{};
  Result<std::string> command = socksConnect(host, port);
  // The login's problem is reported ahead of the command's when both fail.
  for (const Failure* failure : {&login.failure, &command.failure}) {
    if (*failure) return {"cannot open a tunnel through the " + proxy + ": " + failure->text};
  }

  // One exchange: the bytes sent, the reader of the reply, and the reply as read.
  auto step = [&](std::string_view request, auto measure, auto reader, SocksReply& got) -> Failure {
    std::string reply;
    // A peek of 512 bytes can hold the longest SOCKS reply, 4 + 1 + 255 + 2 = 262 bytes. Every
    // step shares the one deadline, so time spent on the greeting is gone for the later steps.
    const ProxyRound done = exchange(stream, request, deadline, 512, reply, measure);
    switch (done.outcome) {
      case RoundEnd::Reply:
        break;
      case RoundEnd::TimedOut:
        return {"the " + proxy + " gave no answer within " + limitText(limit)};
      case RoundEnd::Closed:
        return {"the " + proxy + " closed the connection during the handshake"};
      case RoundEnd::Broke:
        return {"the connection to the " + proxy +
                " broke during the handshake: " + done.failure.text};
    }
    // `got` is set just when a reply was read, so callers must look at the returned Failure before
    // using it.
    got = reader(reply);
    if (got.state == SocksReply::State::Refused)
      return {"the " + proxy + " refused the tunnel: " + got.failure.text};
    if (got.state != SocksReply::State::Complete) {
      return {"the " + proxy + " gave a malformed answer: " + got.failure.text};
    }
    return {};
  };

  SocksReply method;
  if (Failure failure = step(socksGreeting(credentials), socksMeasure<readSocksMethod>,
                             readSocksMethod, method)) {
    return failure;
  }
  // A proxy offered both methods may choose 0, and the login is then skipped. Choosing 2 when no
  // credentials were offered falls to the branch below and fails.
  if (method.code == 2 && credentials) {
    SocksReply status;
    if (Failure failure = step(login.value, socksMeasure<readSocksLogin>, readSocksLogin, status)) {
      return failure;
    }
  } else if (method.code != 0) {
    return {"the " + proxy + " gave a malformed answer: it chose authentication method " +
            std::to_string(method.code) + ", which was not offered"};
  }
  // The address in this reply is not used, but the reply must be read to its last byte, or the
  // rest of it would be taken for the service's first bytes.
  SocksReply bound;
  return step(command.value, socksMeasure<readSocksConnect>, readSocksConnect, bound);
}

}  // namespace

// The target appears both in the request line and as Host. Credentials are joined with a colon
// before encoding: "u:p" is sent as "dTpw".
std::string connectRequest(std::string_view host, int port, const proxy::Proxy& via) {
  const std::string target = hostAndPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!via.userName.empty() || !via.password.empty()) {
    request += "Proxy-Authorization: Basic " + base64(via.userName + ":" + via.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

// Called again from the start each time more bytes arrive, so it keeps no state. The search stays
// inside the first kMaxConnectReplyBytes, which bounds both the work and what exchange gathers.
ConnectReply readConnectReply(std::string_view received) {
  const std::string_view window = received.substr(0, kMaxConnectReplyBytes);
  const std::size_t firstEnd = window.find('\n');
  const bool firstWhole = firstEnd != std::string_view::npos;
  const std::string_view first =
      firstWhole ? withoutCr(window.substr(0, firstEnd)) : window.substr(0, firstEnd);
  // The reason ends up in a printed text.
  const std::optional<StatusLine> status = readStatusLine(first, firstWhole);
  // Runs on a first line that is still partial too, so an answer that is plainly not HTTP fails
  // without waiting for a line end.
  if (!status || !text::isFieldValue(status->reason)) {
    return malformed("it does not begin with an HTTP/1.x status line");
  }
  // The header block ends at the first empty line after the status line.
  for (std::size_t start = firstWhole ? firstEnd + 1 : window.size(); start < window.size();) {
    const std::size_t end = window.find('\n', start);
    if (end == std::string_view::npos) break;
    if (withoutCr(window.substr(start, end - start)).empty()) {
      ConnectReply reply;
      reply.state = ConnectReply::State::Complete;
      reply.headBytes = end + 1;
      reply.status = status->status;
      // Skips the nine characters of "HTTP/1.1 ", leaving for example "200 OK" for the refusal's
      // text.
      reply.statusLine = text::trim(first.substr(9));
      return reply;
    }
    start = end + 1;
  }
  // Reached when the window holds no empty line; once the limit is met, more bytes could not
  // change that.
  if (received.size() >= kMaxConnectReplyBytes) {
    return malformed("its header block is larger than " + std::to_string(kMaxConnectReplyBytes) +
                     " bytes");
  }
  return {};
}

// The explicit lengths matter: a string built from the bare literal would stop at its first zero
// byte, which here is a method number.
std::string socksGreeting(bool credentials) {
  // Version 5, then the number of methods and the methods: 0 none, 2 user name and password.
  return credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

// Each field goes out behind a one-byte length, so the limit of 255 is what makes the casts below
// exact. "ab" and "xyz" become 01 02 a b 03 x y z.
Result<std::string> socksLogin(std::string_view userName, std::string_view password) {
  if (userName.size() > kMaxSocksField) {
    return {{}, {"the user name is longer than 255 bytes, which SOCKS 5 cannot carry"}};
  }
  if (password.size() > kMaxSocksField) {
    return {{}, {"the password is longer than 255 bytes, which SOCKS 5 cannot carry"}};
  }
  std::string request;
  request += '\x01';
  request += static_cast<char>(userName.size());
  request += userName;
  request += static_cast<char>(password.size());
  request += password;
  return {std::move(request), {}};
}

Result<std::string> socksConnect(std::string_view host, int port) {
  if (port < 1 || port > 65535) {
    return {{}, {"port " + std::to_string(port) + " is not a number from 1 to 65535"}};
  }
  host = withoutBrackets(host);
  if (host.empty()) return {{}, {"the host name is empty"}};
  if (host.size() > kMaxSocksField) {
    return {{}, {"the host name is longer than 255 bytes, which SOCKS 5 cannot carry"}};
  }
  // Version 5, command 1 (CONNECT), a reserved zero, then the address by its type.
  std::string request("\x05\x01\x00", 3);
  // An IP literal goes as its raw 4 or 16 bytes. Anything else is sent as a name with its length,
  // which leaves looking it up to the proxy.
  if (const std::optional<IpAddress> ip = parseIp(host)) {
    const bool v4 = ip->family == AF_INET;
    request += v4 ? '\x01' : '\x04';
    request.append(reinterpret_cast<const char*>(ip->bytes.data()), v4 ? 4 : 16);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port goes high byte first: 443 is 0x01bb, sent as 01 bb.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  return {std::move(request), {}};
}

SocksReply readSocksMethod(std::string_view received) {
  using State = SocksReply::State;
  if (received.empty()) return {};
  // Judged on the first byte alone, so a server of another kind is reported even if it never sends
  // a second.
  if (received[0] != '\x05') return socksReply(State::Malformed, 2, 0, std::string(kNotSocks5));
  if (received.size() < 2) return socksReply(State::Incomplete, 2, 0);
  const auto method = static_cast<std::uint8_t>(received[1]);
  if (method == 0xff) {
    return socksReply(State::Refused, 2, method,
                      "it accepts none of the authentication methods offered");
  }
  return socksReply(State::Complete, 2, method);
}

// Waits for both bytes of the reply; the second decides, zero meaning accepted and anything else
// refused.
SocksReply readSocksLogin(std::string_view received) {
  using State = SocksReply::State;
  if (received.size() < 2) return socksReply(State::Incomplete, 2, 0);
  const auto status = static_cast<std::uint8_t>(received[1]);
  if (status != 0) {
    return socksReply(State::Refused, 2, status, "the user name and password were not accepted");
  }
  return socksReply(State::Complete, 2, status);
}

SocksReply readSocksConnect(std::string_view received) {
  using State = SocksReply::State;
  if (received.empty()) return {};
  if (received[0] != '\x05') return socksReply(State::Malformed, 0, 0, std::string(kNotSocks5));
  if (received.size() < 2) return {};
  const auto code = static_cast<std::uint8_t>(received[1]);
  // A refusal is final at the second byte, with no wait for the address that may follow.
  if (code != 0) return socksReply(State::Refused, 0, code, socksRefusal(code));
  if (received.size() < 4) return {};
  // Version, reply code, a reserved byte and the address type; then the address and the port.
  std::size_t size = 0;
  switch (static_cast<std::uint8_t>(received[3])) {
    case 1:
      size = 4 + 4 + 2;
      break;
    case 4:
      size = 4 + 16 + 2;
      break;
    case 3:
      if (received.size() < 5) return {};
      // The fifth byte gives the name's length, hence the wait for it above. A name of 11 bytes
      // makes a reply of 4 + 1 + 11 + 2 = 18.
      size = 4 + 1 + static_cast<std::uint8_t>(received[4]) + 2;
      break;
    default:
      return socksReply(
          State::Malformed, 0, 0,
          "unknown address type " + std::to_string(static_cast<std::uint8_t>(received[3])));
  }
  // Extra bytes do not make the reply wrong: `size` tells exchange where to stop, and the rest
  // stays in the stream.
  return socksReply(received.size() < size ? State::Incomplete : State::Complete, size, 0);
}

// The deadline is fixed once, before any byte is sent, and covers the whole negotiation rather
// than each wait. Running out of memory comes back as a Failure like the other errors. Schemes
// other than Socks5h take the CONNECT path.
Failure openTunnelWithin(Stream& stream, const proxy::Proxy& via, std::string_view host, int port,
                         std::chrono::milliseconds limit) {
  const Deadline deadline = Deadline::in(limit);
  try {
    if (via.scheme == proxy::Scheme::Socks5h) {
      return socksTunnel(stream, via, host, port, limit, deadline);
    }
    return connectTunnel(stream, via, host, port, limit, deadline);
  } catch (const std::bad_alloc&) {
    return outOfMemory(Stage::Sending);
  }
}

Failure openTunnel(Stream& stream, const proxy::Proxy& via, std::string_view host, int port) {
  return openTunnelWithin(stream, via, host, port, kTunnelLimit);
}

}  // namespace rulechat::http
