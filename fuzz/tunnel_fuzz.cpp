// Fuzzes the proxy reply readers and the tunnel handshake. The first byte picks a mode:
//   0: the rest is an answer to CONNECT, for readConnectReply;
//   1, 2, 3: the rest is a SOCKS 5 reply to the greeting, the login or CONNECT;
//   4: the next byte picks SOCKS 5 or CONNECT and whether the proxy has credentials, and the rest
//      is all the proxy sends before it closes, for openTunnel over a socket pair.
// A reader's verdict must agree with itself on the bytes it claims: a complete reply reads the
// same without what follows and is incomplete one byte shorter; what is incomplete stays so when
// cut. openTunnel must take exactly the replies from the stream, never wait on a closed one, and
// never print a control character, the password, or anything of the proxy's but its status line.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/tunnel.h"
#include "http/tunnel_internal.h"

namespace {

namespace http = rulechat::http;

bool hasControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
  }
  return false;
}

void checkConnectReply(std::string_view data) {
  using State = http::ConnectReply::State;
  const http::ConnectReply reply = http::readConnectReply(data);
  switch (reply.state) {
    case State::Complete: {
      expect(reply.headBytes > 0 && reply.headBytes <= data.size() &&
                 reply.headBytes <= http::kMaxConnectReplyBytes,
             "a head longer than the input or the limit");
      expect(data[reply.headBytes - 1] == '\n', "a head that does not end a line");
      expect(reply.status >= 0 && reply.status <= 999, "a status of more than three digits");
      expect(
          reply.statusLine.size() >= 3 && std::stoi(reply.statusLine.substr(0, 3)) == reply.status,
          "a status line that does not start with the status", reply.statusLine);
      expect(!hasControl(reply.statusLine), "a control character in the status line",
             reply.statusLine);
      const http::ConnectReply head = http::readConnectReply(data.substr(0, reply.headBytes));
      expect(head.state == State::Complete && head.headBytes == reply.headBytes &&
                 head.statusLine == reply.statusLine,
             "the head reads otherwise without what follows");
      expect(http::readConnectReply(data.substr(0, reply.headBytes - 1)).state == State::Incomplete,
             "the head one byte short is not incomplete");
      break;
    }
    case State::Malformed:
      expect(!reply.failure.text.empty(), "a malformed answer without a problem");
      expect(http::readConnectReply(std::string(data) + "\r\n\r\n").state == State::Malformed,
             "more bytes mend a malformed answer");
      break;
    case State::Incomplete:
      expect(data.size() < http::kMaxConnectReplyBytes, "incomplete past the limit");
      expect(http::readConnectReply(data.substr(0, data.size() / 2)).state == State::Incomplete,
             "a cut of an incomplete answer is not incomplete");
      break;
  }
}

void checkSocksReply(http::SocksReply (*reader)(std::string_view), std::string_view data) {
  using State = http::SocksReply::State;
  const http::SocksReply reply = reader(data);
  switch (reply.state) {
    case State::Complete: {
      expect(reply.size > 0 && reply.size <= data.size(), "a reply longer than the input");
      const http::SocksReply alone = reader(data.substr(0, reply.size));
      expect(alone.state == State::Complete && alone.size == reply.size && alone.code == reply.code,
             "the reply reads otherwise without what follows");
      expect(reader(data.substr(0, reply.size - 1)).state == State::Incomplete,
             "the reply one byte short is not incomplete");
      break;
    }
    case State::Refused:
    case State::Malformed:
      expect(!reply.failure.text.empty() && !hasControl(reply.failure.text), "a bad reason",
             reply.failure.text);
      break;
    case State::Incomplete:
      expect(reply.size == 0 || data.size() < reply.size, "incomplete with the whole reply there");
      expect(reader(data.substr(0, data.size() / 2)).state == State::Incomplete,
             "a cut of an incomplete reply is not incomplete");
      break;
  }
}

// How many bytes of `data` the handshake's replies take when it succeeds.
std::size_t repliesSize(std::string_view data, bool socks, bool credentials) {
  if (!socks) return http::readConnectReply(data).headBytes;
  std::size_t used = http::readSocksMethod(data).size;
  if (credentials && http::readSocksMethod(data).code == 2) {
    used += http::readSocksLogin(data.substr(used)).size;
  }
  return used + http::readSocksConnect(data.substr(used)).size;
}

constexpr std::string_view kPassword = "pw\x7fsecret";

void checkTunnel(std::string_view data) {
  if (data.empty()) return;
  const bool socks = (data[0] & 1) != 0;
  const bool credentials = (data[0] & 2) != 0;
  const std::string_view replies = data.substr(1);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  http::Stream stream;
  stream.socket = http::Fd(ends[0]);
  const http::Fd far(ends[1]);
  // The proxy's bytes wait in the socket, then its end: the handshake never has to wait.
  std::size_t put = 0;
  while (put < replies.size()) {
    const ssize_t n = ::send(far.get(), replies.data() + put, replies.size() - put, MSG_NOSIGNAL);
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
  ::shutdown(far.get(), SHUT_WR);
  ::fcntl(stream.socket.get(), F_SETFL, O_NONBLOCK);

  rulechat::proxy::Proxy via;
  via.scheme = socks ? rulechat::proxy::Scheme::Socks5h : rulechat::proxy::Scheme::Http;
  via.host = "127.0.0.1";
  via.port = socks ? 1080 : 3128;
  if (credentials) {
    via.userName = "user";
    via.password = kPassword;
  }
  const rulechat::Failure failure =
      http::openTunnelWithin(stream, via, "api.openai.com", 443, std::chrono::seconds(5));
  if (failure) {
    expect(!hasControl(failure.text), "a control character in the failure", failure.text);
    // The password's DEL, which no status line may hold, marks any part of it.
    expect(failure.text.find(kPassword) == std::string::npos, "the password in the failure",
           failure.text);
    expect(
        failure.text != "the SOCKS 5 proxy 127.0.0.1:1080 gave no answer within 5 seconds" &&
            failure.text != "the proxy 127.0.0.1:3128 gave no answer to CONNECT within 5 seconds",
        "waited on a closed stream", failure.text);
    return;
  }
  // What follows the replies is left for the next reader, to the last byte.
  const std::size_t used = repliesSize(replies, socks, credentials);
  std::string rest;
  char buffer[4096];
  for (;;) {
    const http::IoResult got = http::readSome(stream, buffer);
    if (got.status != http::Io::Done) break;
    rest.append(buffer, got.bytes);
  }
  expect(used <= replies.size() && rest == replies.substr(used),
         "the handshake took other bytes than its replies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      checkConnectReply(rest);
      break;
    case 1:
      checkSocksReply(http::readSocksMethod, rest);
      break;
    case 2:
      checkSocksReply(http::readSocksLogin, rest);
      break;
    case 3:
      checkSocksReply(http::readSocksConnect, rest);
      break;
    default:
      checkTunnel(rest);
      break;
  }
  return 0;
}
