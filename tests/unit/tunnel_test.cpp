// Tests of the proxy handshakes: the CONNECT and SOCKS 5 byte formats and reply readers, and
// openTunnel against scripted proxies on the other end of a socket pair, bare or under TLS.
#include "http/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/proxy.h"
#include "http/tunnel_internal.h"
#include "test_support.h"

namespace rulechat::http {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

// Keeps bytes 0x20 to 0x7e as they are and writes each other byte as a four-character escape, so
// "\x05\x00" comes out as the visible text \x05\x00. A backslash is not escaped, so the result is
// for comparing and reading, not for turning back into bytes.
std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative; without the cast it would be
    // widened to an int with its high bits set and print as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// The proxy at `address` ("scheme://host:port") with these credentials.
proxy::Proxy proxyAt(std::string_view address, std::string userName = {},
                     std::string password = {}) {
  // The credentials are set on the parsed value rather than written into the address, so they need
  // no percent-encoding here. The check is an EXPECT because ASSERT macros only work in functions
  // that return void.
  Result<proxy::Proxy> parsed = proxy::parseProxy(address);
  EXPECT_FALSE(parsed.failure) << address << ": " << parsed.failure.text;
  parsed.value.userName = std::move(userName);
  parsed.value.password = std::move(password);
  return parsed.value;
}

// The host is given bare, and an IPv6 address gets its brackets exactly once whether or not the
// caller wrote them. With both credentials empty there is no Proxy-Authorization line; either one
// alone is enough to add it, as "a:" and ":pw" show.
TEST(Tunnel, ConnectRequest) {
  const struct {
    const char* host;
    int port;
    const char* userName;
    const char* password;
    std::string request;
  } cases[] = {
      {"api.openai.com", 443, "", "",
       "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n"},
      {"::1", 8443, "", "", "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
      {"[::1]", 8443, "", "", "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
      {"10.0.0.1", 443, "", "", "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n"},
      // Credentials as they are after percent-decoding: ':' and '@' and non-ASCII bytes go
      // into Basic unchanged; the lengths cover each amount of base64 padding.
      {"h", 1, "user", "p@ss:w0rd",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic "
       "dXNlcjpwQHNzOncwcmQ=\r\n\r\n"},
      {"h", 1, "j\xc3\xbcrgen", "p\xc3\xa4ss w\xc3\xb6rd%21",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic "
       "asO8cmdlbjpww6RzcyB3w7ZyZCUyMQ==\r\n\r\n"},
      {"h", 1, "a", "",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic YTo=\r\n\r\n"},
      {"h", 1, "ab", "",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic YWI6\r\n\r\n"},
      {"h", 1, "abc", "",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic YWJjOg==\r\n\r\n"},
      {"h", 1, "", "pw",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic OnB3\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectRequest(c.host, c.port, proxyAt("http://p:3128", c.userName, c.password)),
              c.request)
        << c.host << " " << c.userName;
  }
}

// Covers the three messages a client sends in a SOCKS 5 handshake: greeting, login and CONNECT
// command. The rows sit on both sides of each limit, since a length is carried in one byte and a
// port in two.
TEST(Tunnel, SocksRequests) {
  // The greeting is the version, the number of methods, then the methods: 0 for no authentication,
  // 2 for user name and password. The s suffix matters, because a plain literal turned into a
  // string would end at its first zero byte.
  EXPECT_EQ(socksGreeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(socksGreeting(true), "\x05\x02\x00\x02"s);

  // 255 is the largest length that fits in one byte (0xff), so the first name must be encoded in
  // full and the second must be refused rather than have its length wrap to 0.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const struct {
    std::string user;
    std::string password;
    std::string request;  // empty when it fails
    const char* failure;
  } logins[] = {
      {"user", "p@ss", "\x01\x04user\x04p@ss", ""},
      {"", "", "\x01\x00\x00"s, ""},
      {name255, "", "\x01\xff" + name255 + "\x00"s, ""},
      {name256, "x", "", "the user name is longer than 255 bytes, which SOCKS 5 cannot carry"},
      {"u", name256, "", "the password is longer than 255 bytes, which SOCKS 5 cannot carry"},
  };
  // Both parts of the result are compared in every row, so a failing request must also leave its
  // value empty and a successful one must leave the failure text empty.
  for (const auto& c : logins) {
    Result<std::string> login = socksLogin(c.user, c.password);
    EXPECT_EQ(printable(login.value), printable(c.request)) << c.user.size();
    EXPECT_EQ(login.failure.text, c.failure) << c.user.size();
  }

  // The port goes last with its high byte first: 443 is 01 bb, 8080 is 1f 90. The address type
  // before the host is 1 for IPv4, 3 for a name with a length byte, 4 for IPv6. The literal is
  // split after \x0e because the "a" of "api" would otherwise be read as another hex digit of the
  // escape.
  const struct {
    std::string host;
    int port;
    std::string request;
    const char* failure;
  } commands[] = {
      {"api.openai.com", 443,
       "\x05\x01\x00\x03\x0e"
       "api.openai.com\x01\xbb"s,
       ""},
      {"127.0.0.1", 8080, "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s, ""},
      {"::1", 443, "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, ""},
      {"[::1]", 65535, "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\xff\xff"s, ""},
      {name255, 1, "\x05\x01\x00\x03\xff"s + name255 + "\x00\x01"s, ""},
      {name256, 443, "", "the host name is longer than 255 bytes, which SOCKS 5 cannot carry"},
      {"", 443, "", "the host name is empty"},
      {"h", 0, "", "port 0 is not a number from 1 to 65535"},
      {"h", 65536, "", "port 65536 is not a number from 1 to 65535"},
  };
  // The host is cut to 20 characters in the message so that the 255 and 256 byte names do not
  // flood the output.
  for (const auto& c : commands) {
    Result<std::string> command = socksConnect(c.host, c.port);
    EXPECT_EQ(printable(command.value), printable(c.request)) << c.host.substr(0, 20);
    EXPECT_EQ(command.failure.text, c.failure) << c.host.substr(0, 20);
  }
}

// ---------------------------------------------------------------------------------------------
// Reply readers

using ConnectState = ConnectReply::State;

TEST(Tunnel, ReadsConnectReplies) {
  // Sized so that status line, this field and the blank line make exactly 65536 bytes: 17 for
  // "HTTP/1.1 200 OK" with its CRLF, 10 for "X-Filler: ", 2 for the field's own CRLF and 2 for the
  // blank line leave 65505 filler characters.
  const std::string largeField = "X-Filler: " + std::string(65536 - 17 - 10 - 2 - 2, 'a') + "\r\n";
  // headBytes runs through the blank line and stops there. In the second row 17 + 16 + 16 + 2
  // gives 51, and the three bytes behind it are not counted; they belong to whoever uses the
  // tunnel next. In the status line, trailing spaces are dropped but a tab inside the reason is
  // kept.
  const struct {
    std::string reply;  // a whole reply, then what follows it
    std::size_t headBytes;
    int status;
    const char* statusLine;
  } complete[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 39, 200, "200 Connection established"},
      {"HTTP/1.1 200 OK\r\nVia: 1.1 squid\r\nProxy-Agent: x\r\n\r\n\x16\x03\x01", 51, 200,
       "200 OK"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"x\"\r\nContent-Length: 5\r\n\r\nbody!",
       102, 407, "407 Proxy Authentication Required"},
      {"HTTP/1.1 200 OK\n\n", 17, 200, "200 OK"},  // lines ended by LF alone
      {"HTTP/1.1 200\r\n\r\n", 16, 200, "200"},    // no reason
      {"HTTP/1.1 502 Bad\tGateway  \r\n\r\n", 30, 502, "502 Bad\tGateway"},
      // A header block of exactly the limit.
      {"HTTP/1.1 200 OK\r\n" + largeField + "\r\n", 65536, 200, "200 OK"},
  };
  // The state is asserted first, because the other fields of a reply that is not complete would
  // only add misleading failures.
  for (const auto& c : complete) {
    const ConnectReply whole = readConnectReply(c.reply);
    ASSERT_EQ(whole.state, ConnectState::Complete) << printable(c.reply.substr(0, 60));
    EXPECT_EQ(whole.headBytes, c.headBytes) << printable(c.reply.substr(0, 60));
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.statusLine, c.statusLine);
    // Every shorter start is only incomplete, never malformed.
    for (std::size_t cut = 0; cut < c.headBytes; ++cut) {
      // The view avoids copying the reply for each cut, which matters for the last row with its
      // 65536 prefixes. Only the final LF of the blank line may change the answer from Incomplete
      // to Complete.
      const ConnectReply part = readConnectReply(std::string_view(c.reply).substr(0, cut));
      ASSERT_EQ(part.state, ConnectState::Incomplete) << printable(c.reply.substr(0, cut));
    }
  }

  // Malformed is reported as soon as the bytes rule out a reply, without waiting for a blank line:
  // the SSH banner has no line end at all, and the 70000 byte field never ends. The row with "X:
  // y" passes the limit by just 6 bytes.
  const struct {
    std::string reply;
    const char* problem;
  } malformed[] = {
      {"HTTP/2 200\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"SSH-2.0-OpenSSH_9.2", "it does not begin with an HTTP/1.x status line"},  // at once
      {"\x05\x00", "it does not begin with an HTTP/1.x status line"},  // a SOCKS proxy's answer
      {"http/1.1 200 OK\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 200OK\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 2000\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 099 Odd\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      // The reason would be printed: an escape sequence or a stray CR must not reach the terminal.
      {"HTTP/1.1 407 \x1b[31mred\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 407 a\rb\r\n\r\n", "it does not begin with an HTTP/1.x status line"},
      {"HTTP/1.1 200 OK\r\n" + largeField + "X: y\r\n\r\n",
       "its header block is larger than 65536 bytes"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
       "its header block is larger than 65536 bytes"},
  };
  for (const auto& c : malformed) {
    const ConnectReply read = readConnectReply(c.reply);
    EXPECT_EQ(read.state, ConnectState::Malformed) << printable(c.reply.substr(0, 60));
    EXPECT_EQ(read.failure.text, c.problem) << printable(c.reply.substr(0, 60));
  }
  // These are 17 + 65517 = 65534 bytes, so the two bytes of the blank line still fit. The reader
  // must keep waiting here; refusing early would break the row above that ends exactly on the
  // limit.
  EXPECT_EQ(readConnectReply("HTTP/1.1 200 OK\r\n" + largeField).state, ConnectState::Incomplete);
}

using SocksState = SocksReply::State;

// The reply a reader is given and what it must make of it. The size is compared only for Complete,
// so in the other rows its number has no effect; code and reason are compared in every row.
struct SocksCase {
  std::string reply;
  SocksState state;
  std::size_t size;  // for Complete
  int code;
  const char* reason;
};

// Checks `reader` on each case whole, with bytes after it, and cut short at every offset.
void checkSocksReader(SocksReply (*reader)(std::string_view), const std::vector<SocksCase>& cases) {
  for (const SocksCase& c : cases) {
    // The second form appends bytes that belong to the service behind the proxy. State, code and
    // size must come out the same, which shows that a reader neither needs the input to end after
    // the reply nor counts what follows.
    for (const std::string& given : {c.reply, c.reply + "\x16\x03\x01"s}) {
      const SocksReply read = reader(given);
      ASSERT_EQ(read.state, c.state) << printable(given);
      EXPECT_EQ(read.code, c.code) << printable(given);
      EXPECT_EQ(read.failure.text, c.reason) << printable(given);
      if (c.state == SocksState::Complete) {
        EXPECT_EQ(read.size, c.size) << printable(given);
      }
    }
    // Only complete replies are cut short. A refusal or a malformed reply may be recognized before
    // its last byte, so a prefix of one need not be Incomplete: a ten-byte CONNECT refusal is
    // already known after two.
    if (c.state != SocksState::Complete) continue;
    for (std::size_t cut = 0; cut < c.reply.size(); ++cut) {
      const SocksReply part = reader(std::string_view(c.reply).substr(0, cut));
      ASSERT_EQ(part.state, SocksState::Incomplete) << printable(c.reply.substr(0, cut));
    }
  }
}

// The code is the method the proxy chose. The reader accepts 2 without knowing what was offered,
// so checking the choice against the offer is left to openTunnel, which SocksFailures covers. 0xff
// is the proxy's way of saying that no method suits it.
TEST(Tunnel, ReadsSocksMethodReplies) {
  checkSocksReader(readSocksMethod,
                   {
                       {"\x05\x00"s, SocksState::Complete, 2, 0, ""},
                       {"\x05\x02"s, SocksState::Complete, 2, 2, ""},
                       {"\x05\xff"s, SocksState::Refused, 2, 0xff,
                        "it accepts none of the authentication methods offered"},
                       {"\x04\x00"s, SocksState::Malformed, 2, 0, "it is not SOCKS version 5"},
                       {"H"s, SocksState::Malformed, 2, 0, "it is not SOCKS version 5"},
                   });
}

// A status of 0 is success and the reply is always two bytes. The version byte of the login
// exchange is 1, but 5 is taken as well.
TEST(Tunnel, ReadsSocksLoginReplies) {
  checkSocksReader(
      readSocksLogin,
      {
          {"\x01\x00"s, SocksState::Complete, 2, 0, ""},
          {"\x05\x00"s, SocksState::Complete, 2, 0, ""},  // a version some send
          {"\x01\x01"s, SocksState::Refused, 2, 1, "the user name and password were not accepted"},
      });
}

// A complete reply is four fixed bytes, the bound address and a two-byte port: 4 + 4 + 2 = 10 for
// IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1 + 5 + 2 = 12 for the name "proxy". The name may be
// empty, which gives 7. The size must be exact, or the service's first bytes would be lost or
// mixed with the reply.
TEST(Tunnel, ReadsSocksConnectReplies) {
  std::vector<SocksCase> cases = {
      {"\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s, SocksState::Complete, 10, 0, ""},
      {"\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x01\xbb", SocksState::Complete, 22, 0, ""},
      {"\x05\x00\x00\x03\x05proxy\x01\xbb"s, SocksState::Complete, 12, 0, ""},
      {"\x05\x00\x00\x03\x00\x01\xbb"s, SocksState::Complete, 7, 0, ""},
      {"\x05\x00\x00\x02"s, SocksState::Malformed, 0, 0, "unknown address type 2"},
      {"\x04\x5a"s, SocksState::Malformed, 0, 0, "it is not SOCKS version 5"},
      // A refusal is known from its first two bytes; some proxies send no more.
      {"\x05\x09"s, SocksState::Refused, 0, 9, "reply code 9"},
  };
  // Ordered by reply code starting at 1, so code 5 is found at index 4, "connection refused". Code
  // 9 lies beyond the table and is reported by its number.
  const char* reasons[] = {"general failure",       "connection not allowed by ruleset",
                           "network unreachable",   "host unreachable",
                           "connection refused",    "TTL expired",
                           "command not supported", "address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    cases.push_back({"\x05"s + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s,
                     SocksState::Refused, 0, code, reasons[code - 1]});
  }
  checkSocksReader(readSocksConnect, cases);
}

// ---------------------------------------------------------------------------------------------
// openTunnel against scripted proxies

// One step of a scripted proxy: read `expect` bytes, then send `chunks` one write each.
struct ScriptStep {
  // Zero means that the proxy speaks first, without waiting for a request. Only the count is
  // checked while the script plays; what the bytes were is compared afterwards through finish().
  std::size_t expect = 0;
  std::vector<std::string> chunks;
};

// A proxy on the far end of a socket pair that plays `steps` and then reads until the stream's
// end, or closes at once when `closeAtEnd`. With `tls` it speaks TLS first, and the stream gets
// the proxy's TLS session in `proxyTls`, as for an https proxy.
class ScriptedProxy {
 public:
  // SIGPIPE is ignored for the whole process because a TLS write goes through OpenSSL's socket
  // BIO, which cannot be given MSG_NOSIGNAL. Without this, a proxy still writing after our end
  // closed would kill the test program.
  ScriptedProxy(std::vector<ScriptStep> steps, bool closeAtEnd, bool tls = false) {
    // The far end may still be writing when our end closes.
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    stream.socket = Fd(ends[0]);
    Fd far(ends[1]);
    SSL* farTls = nullptr;
    if (tls) {
      serverCtx_ = test::selfSignedServer("proxy.test");
      // The client context keeps OpenSSL's default of not verifying the server, so the handshake
      // succeeds with a self-signed certificate.
      clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
      // Stays a raw pointer until the thread's lambda wraps it in an Ssl, which then owns it. It
      // remembers the descriptor's number, and that number stays valid when the Fd is moved into
      // the thread. For a bare proxy it stays null, which play() tests for.
      farTls = SSL_new(serverCtx_.get());
      SSL_set_fd(farTls, far.get());
    }
    // The thread has to run before handshake() is called, since SSL_connect on this side needs
    // SSL_accept answering on the other. The lambda is mutable because it moves the descriptor out
    // of its own capture.
    thread_ = std::thread(
        [this, far = std::move(far), farTls, steps = std::move(steps), closeAtEnd]() mutable {
          play(std::move(far), Ssl(farTls), steps, closeAtEnd);
        });
    ::fcntl(stream.socket.get(), F_SETFL, O_NONBLOCK);
    // The TLS handshake is finished here, before the constructor returns, so it does not use up
    // the time limit a test later gives to openTunnelWithin.
    if (tls) handshake();
  }
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined even
  // when a failed ASSERT leaves the test early. After an explicit finish() the second call finds
  // nothing left to join.
  ~ScriptedProxy() { finish(); }

  // Ends our side of the stream and waits for the proxy; returns all the bytes it received.
  std::string finish() {
    // Our end must close before the join. The proxy may be waiting in its last read loop, or stuck
    // in a send of a body nobody reads, and only the closed stream releases it.
    stream = Stream{};
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  Stream stream;

 private:
  // Our socket is non-blocking, so SSL_connect returns whenever it would have to wait, and the
  // loop polls for the direction it asked for and then calls it again.
  void handshake() {
    stream.proxyTls.reset(SSL_new(clientCtx_.get()));
    BIO* wire = socketBio(stream.socket.get());
    // The same BIO serves for reading and writing; SSL_set_bio then takes over a single reference,
    // so there is nothing to free here.
    SSL_set_bio(stream.proxyTls.get(), wire, wire);
    for (;;) {
      const int ret = SSL_connect(stream.proxyTls.get());
      if (ret == 1) return;
      const int error = SSL_get_error(stream.proxyTls.get(), ret);
      ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << error;
      pollfd entry{stream.socket.get(),
                   static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&entry, 1, 5000);
    }
  }

  // Runs on the proxy's thread and owns both the descriptor and the TLS session, so each return,
  // planned or after an error, closes the far end. Its socket is left blocking, which lets the
  // script be written as plain reads and writes.
  void play(Fd far, Ssl tls, const std::vector<ScriptStep>& steps, bool closeAtEnd) {
    if (tls && SSL_accept(tls.get()) != 1) return;
    // Brings both transports to one rule: a positive count is data, and zero or less means the end
    // or an error. The callers treat those two alike.
    auto readSome = [&](char* buffer, std::size_t size) -> long {
      if (tls) {
        std::size_t got = 0;
        return SSL_read_ex(tls.get(), buffer, size, &got) == 1 ? static_cast<long>(got) : 0;
      }
      return ::recv(far.get(), buffer, size, 0);
    };
    // True only when the whole chunk went out. SSL_write_ex in its default mode succeeds only once
    // everything is written, so the count in `put` needs no check.
    auto send = [&](const std::string& chunk) {
      if (tls) {
        std::size_t put = 0;
        return SSL_write_ex(tls.get(), chunk.data(), chunk.size(), &put) == 1;
      }
      return ::send(far.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(chunk.size());
    };
    char buffer[4096];
    for (const ScriptStep& step : steps) {
      for (std::size_t got = 0; got < step.expect;) {
        // Never asks for more than the step still expects, so bytes the client sent early stay in
        // the socket for the next step and each reply is sent at its proper place in the exchange.
        const long n = readSome(buffer, std::min(sizeof buffer, step.expect - got));
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
      }
      for (std::size_t i = 0; i < step.chunks.size(); ++i) {
        // A pause between the writes, so that they arrive apart.
        if (i > 0) std::this_thread::sleep_for(milliseconds(1));
        if (!send(step.chunks[i])) return;
      }
    }
    if (closeAtEnd) return;
    // Holds the connection open until the client closes it, so that a silent proxy looks silent
    // and not closed. Bytes beyond the script are recorded too, so a client that sends too much
    // fails the comparison with finish().
    for (long n; (n = readSome(buffer, sizeof buffer)) > 0;) {
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  SslCtx serverCtx_;
  SslCtx clientCtx_;
  // Started in the constructor's body, when all members already exist, and joined in finish()
  // before any of them is destroyed.
  std::thread thread_;
  // Written by the proxy's thread alone and read only after the join, so it needs no lock.
  std::string received_;
};

// Reads `count` bytes from the stream, waiting at most a few seconds.
std::string readExactly(Stream& stream, std::size_t count) {
  std::string out;
  // One deadline covers all the reads together, so a stream that trickles bytes cannot stretch the
  // wait. At the deadline, the end or an error, the bytes read so far are returned and the
  // caller's comparison fails.
  const Deadline deadline = Deadline::in(milliseconds(5000));
  char buffer[256];
  while (out.size() < count) {
    IoResult got = readSome(stream, std::span(buffer, std::min(sizeof buffer, count - out.size())));
    if (got.status == Io::Done) {
      out.append(buffer, got.bytes);
    } else if (got.status != Io::WantRead && got.status != Io::WantWrite) {
      // Neither data nor a request to wait: the stream has ended or failed, and waiting would
      // bring nothing more.
      break;
    } else if (!waitFor(stream, Ready::of(got.status), deadline)) {
      break;
    }
  }
  return out;
}

// Sent directly behind a proxy's last reply. A test that can read it back from the stream has
// shown that openTunnel consumed the reply and nothing after it.
const std::string kService = "\x16\x03\x01 the service's first bytes"s;

TEST(Tunnel, ConnectOpensTheTunnelAndLeavesWhatFollows) {
  const proxy::Proxy via = proxyAt("http://127.0.0.1:3128", "user", "p@ss");
  const std::string request = connectRequest("api.openai.com", 443, via);
  const std::string reply =
      "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\nProxy-Agent: test/1\r\n\r\n";
  // The answer split at every byte, the service's bytes right behind it; bare and under TLS.
  for (bool tls : {false, true}) {
    // A cut of 1 sends the first byte alone, and the service's bytes then share a write with the
    // rest of the reply. At the last cut the whole reply goes first and the service's bytes come
    // in a write of their own.
    for (std::size_t cut = 1; cut <= reply.size(); ++cut) {
      ScriptedProxy peer({{request.size(), {reply.substr(0, cut), reply.substr(cut) + kService}}},
                         false, tls);
      const Failure failure =
          openTunnelWithin(peer.stream, via, "api.openai.com", 443, milliseconds(5000));
      ASSERT_FALSE(failure) << failure.text << " (cut at " << cut << ", tls " << tls << ")";
      // Has to come before finish(), which discards the stream. The comparison after it shows that
      // the request was sent once, with nothing added.
      ASSERT_EQ(readExactly(peer.stream, kService.size()), kService) << cut;
      ASSERT_EQ(peer.finish(), request);
    }
  }
}

struct TunnelCase {
  const char* name;
  proxy::Proxy via;
  std::vector<ScriptStep> steps;
  bool closeAtEnd;
  const char* failure;
};

// Plays each script bare and under TLS and expects the same text from both. The limit of 300
// milliseconds appears in the expected messages of the silent proxies, so the two must be changed
// together.
void checkFailures(const std::vector<TunnelCase>& cases, const char* secret) {
  for (bool tls : {false, true}) {
    for (const TunnelCase& c : cases) {
      ScriptedProxy peer(c.steps, c.closeAtEnd, tls);
      const Failure failure =
          openTunnelWithin(peer.stream, c.via, "api.openai.com", 443, milliseconds(300));
      EXPECT_EQ(failure.text, c.failure) << c.name << ", tls " << tls;
      // A failure text may name the proxy's address but must not contain the password.
      EXPECT_EQ(failure.text.find(secret), std::string::npos) << c.name;
    }
  }
}

TEST(Tunnel, ConnectFailures) {
  const proxy::Proxy via = proxyAt("http://127.0.0.1:3128", "user", "s3cret");
  const std::size_t request = connectRequest("api.openai.com", 443, via).size();
  const std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
      "realm=\"proxy\"\r\nContent-Length: 1048576\r\n\r\n";
  // A proxy that stalls gets the same message whether it sent nothing or half a head, while one
  // that closes is told apart by whether any byte had arrived. The 403 case expects 0 bytes, so
  // its answer and the close can come before the request is read, and the refusal must still be
  // reported.
  checkFailures(
      {
          // The body is far larger than the socket holds and never ends: the head is enough.
          {"407 with a large body",
           via,
           {{request, {refusal + std::string(300000, 'x')}}},
           false,
           "the proxy 127.0.0.1:3128 refused the tunnel: 407 Proxy Authentication Required"},
          {"403 at once, then closed",
           proxyAt("http://[::1]:8080"),
           {{0, {"HTTP/1.0 403 Forbidden\r\n\r\n"}}},
           true,
           "the proxy [::1]:8080 refused the tunnel: 403 Forbidden"},
          {"no answer",
           via,
           {{request, {}}},
           false,
           "the proxy 127.0.0.1:3128 gave no answer to CONNECT within 300 milliseconds"},
          {"head cut off",
           via,
           {{request, {"HTTP/1.1 200 OK\r\nVia: x"}}},
           false,
           "the proxy 127.0.0.1:3128 gave no answer to CONNECT within 300 milliseconds"},
          {"closed",
           via,
           {{request, {}}},
           true,
           "the proxy 127.0.0.1:3128 closed the connection before answering CONNECT"},
          {"closed in the head",
           via,
           {{request, {"HTTP/1.1 200 OK\r\n"}}},
           true,
           "the proxy 127.0.0.1:3128 closed the connection in the middle of its answer to "
           "CONNECT"},
          {"not HTTP",
           via,
           {{request, {"SSH-2.0-OpenSSH_9.2\r\n"}}},
           false,
           "the proxy 127.0.0.1:3128 gave a malformed answer to CONNECT: it does not begin with "
           "an HTTP/1.x status line"},
      },
      "s3cret");
}

TEST(Tunnel, SocksOpensTheTunnelAndLeavesWhatFollows) {
  const std::string greeting = socksGreeting(false);
  const std::string command = socksConnect("api.openai.com", 443).value;
  const std::string bound = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  for (bool tls : {false, true}) {
    // Without credentials, the reply to CONNECT split at every byte.
    for (std::size_t cut = 1; cut <= bound.size(); ++cut) {
      ScriptedProxy peer({{greeting.size(), {"\x05\x00"s}},
                          {command.size(), {bound.substr(0, cut), bound.substr(cut) + kService}}},
                         false, tls);
      const Failure failure = openTunnelWithin(peer.stream, proxyAt("socks5h://127.0.0.1:1080"),
                                               "api.openai.com", 443, milliseconds(5000));
      ASSERT_FALSE(failure) << failure.text << " (cut at " << cut << ")";
      ASSERT_EQ(readExactly(peer.stream, kService.size()), kService) << cut;
      // Passed through printable() because the messages hold zero and control bytes. The order is
      // checked too: the greeting, then the command, and no login when there are no credentials.
      ASSERT_EQ(printable(peer.finish()), printable(greeting + command));
    }
    // With a user name and password, each reply in two, a domain name as the bound address.
    const proxy::Proxy via = proxyAt("socks5h://127.0.0.1:1080", "user", "p@ss");
    const std::string offer = socksGreeting(true);
    const std::string login = socksLogin("user", "p@ss").value;
    const std::string boundName = "\x05\x00\x00\x03\x05proxy\x04\x38"s;
    // Each step waits for the client's message before it answers, so the login must follow the
    // method reply and the command must follow the login reply. The last reply is cut after its
    // fifth byte, the length of the name, when the reader knows how much is to come but has none
    // of it.
    ScriptedProxy peer({{offer.size(), {"\x05"s, "\x02"s}},
                        {login.size(), {"\x01"s, "\x00"s}},
                        {command.size(), {boundName.substr(0, 5), boundName.substr(5) + kService}}},
                       false, tls);
    const Failure failure =
        openTunnelWithin(peer.stream, via, "api.openai.com", 443, milliseconds(5000));
    ASSERT_FALSE(failure) << failure.text;
    EXPECT_EQ(readExactly(peer.stream, kService.size()), kService);
    EXPECT_EQ(printable(peer.finish()), printable(offer + login + command));
  }
}

TEST(Tunnel, SocksFailures) {
  const proxy::Proxy open = proxyAt("socks5h://127.0.0.1:1080");
  const proxy::Proxy withLogin = proxyAt("socks5h://127.0.0.1:1080", "user", "s3cret");
  // Taken from the real request builders, so each step waits for exactly one message of the client
  // and the scripts stay in step if a host or password here changes.
  const std::size_t greeting = socksGreeting(false).size();
  const std::size_t offer = socksGreeting(true).size();
  const std::size_t login = socksLogin("user", "s3cret").value.size();
  const std::size_t command = socksConnect("api.openai.com", 443).value.size();
  // A refusal counts from its first two bytes, even when the proxy then closes, while three bytes
  // of a success followed by silence run into the time limit. In the case of a method not offered,
  // the reply is well formed but picks 2 after only 0 was offered.
  checkFailures(
      {
          {"refused by the destination",
           open,
           {{greeting, {"\x05\x00"s}}, {command, {"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s}}},
           false,
           "the SOCKS 5 proxy 127.0.0.1:1080 refused the tunnel: connection refused"},
          {"refusal code, then closed",
           open,
           {{greeting, {"\x05\x00"s}}, {command, {"\x05\x02"s}}},
           true,
           "the SOCKS 5 proxy 127.0.0.1:1080 refused the tunnel: connection not allowed by "
           "ruleset"},
          {"no method in common",
           open,
           {{greeting, {"\x05\xff"s}}},
           true,
           "the SOCKS 5 proxy 127.0.0.1:1080 refused the tunnel: it accepts none of the "
           "authentication methods offered"},
          {"a method not offered",
           open,
           {{greeting, {"\x05\x02"s}}},
           false,
           "the SOCKS 5 proxy 127.0.0.1:1080 gave a malformed answer: it chose authentication "
           "method 2, which was not offered"},
          {"wrong password",
           withLogin,
           {{offer, {"\x05\x02"s}}, {login, {"\x01\x01"s}}},
           true,
           "the SOCKS 5 proxy 127.0.0.1:1080 refused the tunnel: the user name and password were "
           "not accepted"},
          {"no answer to the greeting",
           open,
           {{greeting, {}}},
           false,
           "the SOCKS 5 proxy 127.0.0.1:1080 gave no answer within 300 milliseconds"},
          {"no answer to CONNECT",
           open,
           {{greeting, {"\x05\x00"s}}, {command, {"\x05\x00\x00"s}}},
           false,
           "the SOCKS 5 proxy 127.0.0.1:1080 gave no answer within 300 milliseconds"},
          {"closed",
           withLogin,
           {{offer, {"\x05\x02"s}}, {login, {}}},
           true,
           "the SOCKS 5 proxy 127.0.0.1:1080 closed the connection during the handshake"},
          {"not SOCKS 5",
           open,
           {{greeting, {"HTTP/1.1 400 Bad Request\r\n\r\n"}}},
           false,
           "the SOCKS 5 proxy 127.0.0.1:1080 gave a malformed answer: it is not SOCKS version 5"},
      },
      "s3cret");
}

// All messages have to be built before the first one is written. Otherwise the proxy would receive
// a greeting for a handshake that cannot be completed, for example when the password turns out to
// be 256 bytes long.
TEST(Tunnel, SocksRequestThatCannotBeSentSendsNothing) {
  const struct {
    proxy::Proxy via;
    std::string host;
    const char* failure;
  } cases[] = {
      {proxyAt("socks5h://127.0.0.1:1080"), std::string(256, 'h'),
       "cannot open a tunnel through the SOCKS 5 proxy 127.0.0.1:1080: the host name is longer "
       "than 255 bytes, which SOCKS 5 cannot carry"},
      {proxyAt("socks5h://127.0.0.1:1080", "user", std::string(256, 's')), "api.openai.com",
       "cannot open a tunnel through the SOCKS 5 proxy 127.0.0.1:1080: the password is longer "
       "than 255 bytes, which SOCKS 5 cannot carry"},
  };
  for (const auto& c : cases) {
    // With no steps the proxy goes straight to reading until the stream ends, so finish() returns
    // whatever was sent, even a lone greeting.
    ScriptedProxy peer({}, false);
    EXPECT_EQ(openTunnelWithin(peer.stream, c.via, c.host, 443, milliseconds(300)).text, c.failure);
    EXPECT_EQ(peer.finish(), "");
  }
}

}  // namespace
}  // namespace rulechat::http
