// Tests for the TLS handshake and TLS inside TLS, against OpenSSL servers on
// 127.0.0.1 with certificates made here.
#include "http/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/stream.h"
#include "test_support.h"

namespace rulechat::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Identity;
using test::kLeafNames;
using test::makeIdentity;
using test::pemOf;
using test::pki;
using test::writeFile;

// A client context trusting the test authority alone.
TlsContext testContext() {
  return makeTlsContext({pki().caFile.string(), pki().emptyDir.string()});
}

// ---------------------------------------------------------------------------------------------
// Servers

// A server on 127.0.0.1 that hands each accepted connection, in turn, to `serve` on its own
// thread, until it is destroyed.
class Server {
 public:
  explicit Server(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // A server that writes to a client gone away gets EPIPE; the signal is for the client's
      // side to be tested on.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        serve_(client.get());
      }
    });
  }
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int fd)> serve_;
  Fd listener_;
  int port_ = 0;
  std::thread thread_;
};

// A connected non-blocking stream to `port` on 127.0.0.1.
Stream connectTo(int port) {
  Stream stream;
  stream.socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(stream.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  ::fcntl(stream.socket.get(), F_SETFL, ::fcntl(stream.socket.get(), F_GETFL) | O_NONBLOCK);
  return stream;
}

// What a TLS server saw of one connection.
struct Seen {
  std::string serverName;  // SNI, empty when none was sent
  std::string offered;     // the client's ALPN list, in its wire form
  bool resumed = false;
};

// The server's side of TLS: its certificate, protocols and versions, and a record of what each
// connection's handshake brought.
struct TlsServerSide {
  struct Settings {
    const Identity* identity = &pki().leaf;
    std::string alpn;  // the server's ALPN preference in wire form; empty: none chosen
    bool refuseAlpn = false;
    int maxVersion = TLS1_3_VERSION;

    Settings withIdentity(const Identity& given) && {
      identity = &given;
      return std::move(*this);
    }
    Settings withAlpn(std::string_view given) && {
      alpn = given;
      return std::move(*this);
    }
    Settings refusingAlpn() && {
      refuseAlpn = true;
      return std::move(*this);
    }
    Settings withMaxVersion(int given) && {
      maxVersion = given;
      return std::move(*this);
    }
  };

  explicit TlsServerSide(Settings given) : settings(std::move(given)) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), settings.identity->cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), settings.identity->key.get());
    SSL_CTX_set_max_proto_version(ctx.get(), settings.maxVersion);
    // Below TLS 1.2 the server speaks only with the old ciphers at security level 0.
    if (settings.maxVersion < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
      SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0");
    }
    static const unsigned char kContext[] = "tls_test";
    SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, this);
  }

  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outSize,
                        const unsigned char* in, unsigned int inSize, void* arg) {
    auto* self = static_cast<TlsServerSide*>(arg);
    {
      std::lock_guard lock(self->mutex);
      self->offered.assign(reinterpret_cast<const char*>(in), inSize);
    }
    if (self->settings.refuseAlpn) return SSL_TLSEXT_ERR_ALERT_FATAL;
    if (self->settings.alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outSize,
                              reinterpret_cast<const unsigned char*>(self->settings.alpn.data()),
                              static_cast<unsigned int>(self->settings.alpn.size()), in,
                              inSize) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // Runs the server's handshake over `bio` (blocking); returns the session, or null when the
  // handshake failed.
  Ssl accept(BIO* bio) {
    Ssl ssl(SSL_new(ctx.get()));
    SSL_set_bio(ssl.get(), bio, bio);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return {};
    }
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(mutex);
    seen.push_back({name ? name : "", offered, SSL_session_reused(ssl.get()) == 1});
    return ssl;
  }
  Ssl accept(int fd) { return accept(BIO_new_socket(fd, BIO_NOCLOSE)); }

  std::vector<Seen> connections() {
    std::lock_guard lock(mutex);
    return seen;
  }

  Settings settings;
  SslCtx ctx;
  std::mutex mutex;
  std::string offered;
  std::vector<Seen> seen;
};

using S = TlsServerSide::Settings;

// Reads from `ssl` (blocking) until `size` bytes came or the stream ended.
std::string serverRead(SSL* ssl, std::size_t size) {
  std::string got(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, got.data() + have, size - have, &n) != 1) break;
    have += n;
  }
  got.resize(have);
  return got;
}

void serverWrite(SSL* ssl, std::string_view data) {
  std::size_t n = 0;
  ASSERT_EQ(SSL_write_ex(ssl, data.data(), data.size(), &n), 1);
}

// Reads from the client's stream until `size` bytes came, it ended, or a second passed.
std::string clientRead(Stream& stream, std::size_t size) {
  std::string got(size, '\0');
  std::size_t have = 0;
  Deadline deadline = Deadline::in(5s);
  while (have < size) {
    IoResult result = readSome(stream, std::span(got.data() + have, size - have));
    if (result.status == Io::Done) {
      have += result.bytes;
    } else if (result.status == Io::WantRead || result.status == Io::WantWrite) {
      if (!waitFor(stream, Ready::of(result.status), deadline)) break;
    } else {
      break;
    }
  }
  got.resize(have);
  return got;
}

void clientWrite(Stream& stream, std::string_view data) {
  std::string_view parts[] = {data};
  std::size_t written = 0;
  Failure failure = writeAll(stream, parts, Deadline::in(5s), written);
  EXPECT_FALSE(failure) << failure.text;
}

// Runs the TLS side of a connection: the handshake, then `body` with the session.
std::function<void(int)> tlsService(TlsServerSide& side, std::function<void(SSL*)> body) {
  return [&side, body](int fd) {
    Ssl ssl = side.accept(fd);
    if (ssl && body) body(ssl.get());
  };
}

// Echoes what comes, prefixed, until the client closes.
void echo(SSL* ssl) {
  char buffer[4096];
  std::size_t n = 0;
  while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
    serverWrite(ssl, "echo:" + std::string(buffer, n));
  }
}

constexpr std::string_view kHttp2First = "\x02h2\x08http/1.1";
constexpr std::string_view kHttp11Only = "\x08http/1.1";

// ---------------------------------------------------------------------------------------------
// Handshakes

TEST(TlsHandshakeTest, SettlesOnTheProtocolTheServerChose) {
  struct Case {
    std::string host;
    Offer offer;
    std::string serverPrefers;  // wire form
    Protocol expected;
    std::string_view sentName;
    std::string_view offered;
  };
  const Case cases[] = {
      {"localhost", Offer::Http2First, std::string(kHttp2First), Protocol::Http2, "localhost",
       kHttp2First},
      {"localhost", Offer::Http2First, std::string(kHttp11Only), Protocol::Http11, "localhost",
       kHttp2First},
      // A server that picks none speaks HTTP/1.1.
      {"api.test", Offer::Http2First, "", Protocol::Http11, "api.test", kHttp2First},
      // A proxy is offered HTTP/1.1 alone, whatever it prefers.
      {"localhost", Offer::Http11Only, std::string(kHttp2First), Protocol::Http11, "localhost",
       kHttp11Only},
      // An address is checked against the certificate's addresses and is not sent as SNI.
      {"127.0.0.1", Offer::Http2First, std::string(kHttp2First), Protocol::Http2, "", kHttp2First},
      // The dot that may end a host name is not part of the name sent or checked.
      {"localhost.", Offer::Http2First, std::string(kHttp2First), Protocol::Http2, "localhost",
       kHttp2First},
  };
  TlsContext context = testContext();
  ASSERT_FALSE(context.failure) << context.failure.text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " serverPrefers=" + std::to_string(c.serverPrefers.size()));
    TlsServerSide side(S().withAlpn(c.serverPrefers));
    Server server(tlsService(side, echo));
    Stream stream = connectTo(server.port());
    Result<Protocol> result = handshake(context, stream, c.host, c.offer, false);
    ASSERT_FALSE(result.failure) << result.failure.text;
    EXPECT_EQ(result.value, c.expected);
    ASSERT_TRUE(stream.tls);
    EXPECT_EQ(SSL_version(stream.tls.get()), TLS1_3_VERSION);
    EXPECT_FALSE(stream.proxyTls);
    clientWrite(stream, "ping");
    // The server answered, so its record of the handshake is there.
    EXPECT_EQ(clientRead(stream, 9), "echo:ping");
    ASSERT_EQ(side.connections().size(), 1u);
    EXPECT_EQ(side.connections()[0].serverName, c.sentName);
    EXPECT_EQ(side.connections()[0].offered, c.offered);
  }
}

TEST(TlsHandshakeTest, CertificateProblemsAreNamed) {
  struct Case {
    const Identity* identity;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {&pki().leaf, "wrong.example",
       "certificate verify failed: the certificate is not valid for the host name "
       "\"wrong.example\""},
      // The leaf covers localhost and api.test, and no name below them.
      {&pki().leaf, "x.api.test",
       "certificate verify failed: the certificate is not valid for the host name "
       "\"x.api.test\""},
      {&pki().leaf, "10.1.2.3",
       "certificate verify failed: the certificate is not valid for the address \"10.1.2.3\""},
      {&pki().leaf, "[::1]",
       "certificate verify failed: the certificate is not valid for the address \"::1\""},
      // Without subjectAltName the subject's CN names no host.
      {&pki().nameOnlyInSubject, "localhost",
       "certificate verify failed: the certificate is not valid for the host name "
       "\"localhost\""},
      {&pki().expired, "localhost", "certificate verify failed: certificate has expired"},
      {&pki().untrusted, "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
  };
  // The system's directory is looked in too, and trusts none of these.
  TlsContext context = makeTlsContext({pki().caFile.string(), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TlsServerSide side(S().withIdentity(*c.identity));
    Server server(tlsService(side, nullptr));
    Stream stream = connectTo(server.port());
    Result<Protocol> result = handshake(context, stream, c.host, Offer::Http2First, false);
    EXPECT_EQ(result.failure.text, c.expected);
    EXPECT_FALSE(stream.tls);
  }
}

TEST(TlsHandshakeTest, NameThatCannotBeSentIsQuotedCut) {
  // Through a proxy, a redirect's host name reaches the handshake unresolved, whatever its size.
  TlsContext context = testContext();
  Stream stream;
  Result<Protocol> result =
      handshake(context, stream, std::string(1000, 'n'), Offer::Http2First, false);
  EXPECT_EQ(result.failure.text, "TLS: cannot use \"" + std::string(300, 'n') +
                                     "... (cut; 1000 bytes in all)\" as the server's name");
}

// A wildcard stands for one whole label, left of at least two others.
TEST(TlsHandshakeTest, WildcardsCoverOneWholeLabel) {
  struct Case {
    const char* names;
    bool accepted;
  };
  const Case cases[] = {
      {"DNS:*.openai.com", true},
      {"DNS:ap*.openai.com", false},
      {"DNS:*i.openai.com", false},
      {"DNS:*.com", false},
  };
  TlsContext context = testContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Identity identity = makeIdentity("openai", &pki().ca, c.names);
    TlsServerSide side(S().withIdentity(identity));
    Server server(tlsService(side, nullptr));
    Stream stream = connectTo(server.port());
    Result<Protocol> result =
        handshake(context, stream, "api.openai.com", Offer::Http2First, false);
    EXPECT_EQ(result.failure.text,
              c.accepted ? ""
                         : "certificate verify failed: the certificate is not valid for the "
                           "host name \"api.openai.com\"");
  }
}

TEST(TlsHandshakeTest, BrokenHandshakesSayHow) {
  // Each server reads the client's hello, then:
  auto readHello = [](int fd) {
    char buffer[4096];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  };
  struct Case {
    std::string_view what;
    std::function<void(int)> serve;
    std::string expected;
  };
  TlsServerSide refusing(S().refusingAlpn());
  const Case cases[] = {
      {"closes", [&](int fd) { readHello(fd); }, "the connection closed during the TLS handshake"},
      {"resets",
       [&](int fd) {
         readHello(fd);
         linger abort{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       },
       "TLS handshake failed: connection reset by peer"},
      {"answers in plain HTTP",
       [&](int fd) {
         readHello(fd);
         std::string_view answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
       },
       "TLS handshake failed: wrong version number"},
      {"sends an alert", tlsService(refusing, nullptr),
       "TLS handshake failed: tlsv1 alert no application protocol"},
      {"never answers",
       [&](int fd) {
         char buffer[4096];
         while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
         }
       },
       "TLS handshake timed out after 200 milliseconds"},
  };
  TlsContext context = testContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.serve);
    Stream stream = connectTo(server.port());
    Result<Protocol> result =
        handshakeWithin(context, stream, "localhost", Offer::Http2First, false, 200ms);
    EXPECT_EQ(result.failure.text, c.expected);
    EXPECT_FALSE(stream.tls);
  }
}

// A server that speaks nothing newer than TLS 1.1 is refused, whether it is the service, an
// https proxy, or the service inside the proxy's TLS.
TEST(TlsHandshakeTest, RefusesServersBelowTls12) {
  TlsServerSide old(S().withMaxVersion(TLS1_1_VERSION));
  TlsServerSide current(S{});
  auto inside = [](TlsServerSide& proxySide, TlsServerSide& serviceSide) {
    return [&](int fd) {
      Ssl outer = proxySide.accept(fd);
      if (!outer) return;
      BIO* through = BIO_new(BIO_f_ssl());
      BIO_set_ssl(through, outer.get(), BIO_NOCLOSE);
      serviceSide.accept(through);
    };
  };
  struct Case {
    std::string_view route;
    std::function<void(int)> serve;
    bool insideProxy;  // the proxy's handshake comes first and succeeds
    bool intoProxy;    // the old server is the proxy
  };
  const Case cases[] = {
      {"the service", tlsService(old, nullptr), false, false},
      {"an https proxy", tlsService(old, nullptr), false, true},
      {"the service inside the proxy's TLS", inside(current, old), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    TlsContext context = testContext();
    Server server(c.serve);
    Stream stream = connectTo(server.port());
    if (c.insideProxy) {
      ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http11Only, true).failure);
    }
    Offer offer = c.intoProxy ? Offer::Http11Only : Offer::Http2First;
    Result<Protocol> result = handshake(context, stream, "localhost", offer, c.intoProxy);
    EXPECT_EQ(result.failure.text, "TLS handshake failed: tlsv1 alert protocol version");
    EXPECT_FALSE(c.intoProxy ? stream.proxyTls : stream.tls);
  }
}

TEST(TlsHandshakeTest, FailsWithTheContextsFailure) {
  TlsContext context = makeTlsContext({(pki().dir / "missing.pem").string(), ""});
  std::string expected =
      "SSL_CERT_FILE: open " + (pki().dir / "missing.pem").string() + ": no such file or directory";
  ASSERT_EQ(context.failure.text, expected);
  TlsServerSide side(S{});
  Server server(tlsService(side, nullptr));
  Stream stream = connectTo(server.port());
  EXPECT_EQ(handshake(context, stream, "localhost", Offer::Http2First, false).failure.text,
            expected);
}

// A session from one connection is offered on the next to the same host, and taken up.
TEST(TlsHandshakeTest, ResumesSessionsPerHost) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TlsContext context = testContext();
    TlsServerSide side(S().withMaxVersion(version));
    Server server(tlsService(side, [](SSL* ssl) { serverWrite(ssl, "hello"); }));
    auto connect = [&](const char* host) {
      Stream stream = connectTo(server.port());
      Result<Protocol> result = handshake(context, stream, host, Offer::Http2First, false);
      EXPECT_FALSE(result.failure) << result.failure.text;
      // TLS 1.3 sends its tickets after the handshake: reading takes them in.
      EXPECT_EQ(clientRead(stream, 5), "hello");
      return stream.tls && SSL_session_reused(stream.tls.get()) == 1;
    };
    EXPECT_FALSE(connect("localhost"));
    EXPECT_TRUE(context.sessions.count("localhost"));
    EXPECT_TRUE(connect("localhost"));
    EXPECT_TRUE(connect("localhost"));
    EXPECT_FALSE(connect("api.test")) << "a session is for the host it was made with";
    std::vector<Seen> seen = side.connections();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[1].resumed && seen[2].resumed);
  }
}

// A close during the handshake drops the host's session, so the next connection starts afresh.
TEST(TlsHandshakeTest, ForgetsTheSessionOfAFailedHandshake) {
  TlsContext context = testContext();
  {
    TlsServerSide side(S{});
    Server server(tlsService(side, [](SSL* ssl) { serverWrite(ssl, "hello"); }));
    Stream stream = connectTo(server.port());
    ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http2First, false).failure);
    EXPECT_EQ(clientRead(stream, 5), "hello");
  }
  ASSERT_TRUE(context.sessions.count("localhost"));
  Server closing([](int) {});
  Stream stream = connectTo(closing.port());
  EXPECT_TRUE(handshake(context, stream, "localhost", Offer::Http2First, false).failure);
  EXPECT_FALSE(context.sessions.count("localhost"));
}

// ---------------------------------------------------------------------------------------------
// The stream over TLS

// A record that has partly arrived is no data to read: waiting for the rest must wait on the
// socket, not return at once.
TEST(TlsStreamTest, WaitsForTheRestOfARecord) {
  TlsServerSide side(S{});
  Server server(tlsService(side, [](SSL* ssl) {
    serverWrite(ssl, "ready");
    // The next record goes out by hand, in two pieces.
    BIO* socket = SSL_get_rbio(ssl);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl, BIO_new(BIO_s_mem()));
    serverWrite(ssl, "hello");
    char* record = nullptr;
    long size = BIO_get_mem_data(SSL_get_wbio(ssl), &record);
    BIO_write(socket, record, 3);
    if (serverRead(ssl, 2) == "go") BIO_write(socket, record + 3, static_cast<int>(size - 3));
    BIO_free(socket);
  }));
  TlsContext context = testContext();
  Stream stream = connectTo(server.port());
  ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http2First, false).failure);
  EXPECT_EQ(clientRead(stream, 5), "ready");
  char buffer[16];
  IoResult result;
  for (int i = 0; i < 100; ++i) {
    result = readSome(stream, buffer);
    if (result.status != Io::WantRead || SSL_has_pending(stream.tls.get())) break;
    pollfd entry{stream.socket.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  }
  ASSERT_EQ(result.status, Io::WantRead);
  ASSERT_TRUE(SSL_has_pending(stream.tls.get())) << "the start of the record was read";
  EXPECT_FALSE(hasBuffered(stream));
  EXPECT_FALSE(waitFor(stream, Ready::of(Io::WantRead), Deadline::in(50ms)));
  clientWrite(stream, "go");
  EXPECT_EQ(clientRead(stream, 5), "hello");
}

// A message small enough to go out record by record, to a peer that does not read yet: the
// socket fills part way through, and the rest goes out gathered once there is room, in order.
TEST(TlsStreamTest, RecordsThatFindTheSocketFullFollowOnceThereIsRoom) {
  std::string message(kGatherBytes, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 23);
  TlsServerSide side(S{});
  std::atomic<bool> mayRead{false};
  std::promise<std::string> received;
  Server server(tlsService(side, [&](SSL* ssl) {
    while (!mayRead) std::this_thread::sleep_for(1ms);
    received.set_value(serverRead(ssl, message.size()));
  }));
  TlsContext context = testContext();
  Stream stream = connectTo(server.port());
  ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http2First, false).failure);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(stream.socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  std::string_view parts[] = {message};
  EXPECT_EQ(writeSome(stream, parts).status, Io::WantWrite) << "the socket took it all";
  mayRead = true;
  std::size_t written = 0;
  const Failure failure = writeAll(stream, parts, Deadline::in(5s), written);
  EXPECT_FALSE(failure) << failure.text;
  EXPECT_EQ(written, message.size());
  EXPECT_TRUE(received.get_future().get() == message);
}

// Writing to a peer that has gone is a failure to report: the process must not die of SIGPIPE.
TEST(TlsStreamTest, WritingToAClosedPeerFails) {
  TlsServerSide side(S{});
  std::atomic<bool> closed{false};
  Server server(tlsService(side, [&](SSL*) { closed = true; }));
  TlsContext context = testContext();
  Stream stream = connectTo(server.port());
  ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http2First, false).failure);
  while (!closed) std::this_thread::sleep_for(1ms);
  std::string block(65536, 'x');
  std::string_view parts[] = {block};
  Failure failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    std::size_t written = 0;
    failure = writeAll(stream, parts, Deadline::in(5s), written);
    if (!failure) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(failure.text == "the peer closed the connection" ||
              failure.text == "connection reset by peer")
      << failure.text;
}

// ---------------------------------------------------------------------------------------------
// TLS inside TLS

// An https proxy's TLS, then the service's inside it: the proxy terminates its own TLS and the
// service's runs over the proxy's session, as a tunnel would carry it.
TEST(TlsInsideTlsTest, CarriesTheServicesTls) {
  constexpr std::size_t kLarge = 3 << 20;
  TlsServerSide proxySide(S().withAlpn(kHttp11Only));
  TlsServerSide serviceSide(S().withAlpn(kHttp2First));
  Server server([&](int fd) {
    Ssl outer = proxySide.accept(fd);
    if (!outer) return;
    BIO* through = BIO_new(BIO_f_ssl());
    BIO_set_ssl(through, outer.get(), BIO_NOCLOSE);
    Ssl inner = serviceSide.accept(through);
    if (!inner) return;
    // A large message, through both layers with the socket full on the way.
    std::string got = serverRead(inner.get(), kLarge);
    serverWrite(inner.get(), "got " + std::to_string(got.size()));
    // Two of the service's records in one of the proxy's: the second waits in the proxy's
    // session once the first is read.
    BIO* pass = SSL_get_rbio(inner.get());
    BIO_up_ref(pass);
    SSL_set0_wbio(inner.get(), BIO_new(BIO_s_mem()));
    serverWrite(inner.get(), "one");
    serverWrite(inner.get(), "two");
    char* records = nullptr;
    long size = BIO_get_mem_data(SSL_get_wbio(inner.get()), &records);
    serverWrite(outer.get(), std::string_view(records, static_cast<std::size_t>(size)));
    serverRead(inner.get(), 1);  // until the client closes
    BIO_free(pass);
  });

  TlsContext context = testContext();
  Stream stream = connectTo(server.port());
  Result<Protocol> proxy = handshake(context, stream, "localhost", Offer::Http11Only, true);
  ASSERT_FALSE(proxy.failure) << proxy.failure.text;
  EXPECT_EQ(proxy.value, Protocol::Http11);
  ASSERT_TRUE(stream.proxyTls);
  EXPECT_FALSE(stream.tls);
  Result<Protocol> service = handshake(context, stream, "api.test", Offer::Http2First, false);
  ASSERT_FALSE(service.failure) << service.failure.text;
  EXPECT_EQ(service.value, Protocol::Http2);
  ASSERT_TRUE(stream.tls && stream.proxyTls);

  // With a small send buffer the proxy's session soon wants to write, and the service's
  // session must say so too and take the same bytes again, from wherever they are now.
  int small = 4096;
  ::setsockopt(stream.socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string large(kLarge, 'x');
  std::size_t sent = 0;
  int blocked = 0;
  Deadline deadline = Deadline::in(10s);
  while (sent < large.size()) {
    std::string_view parts[] = {std::string_view(large).substr(sent)};
    IoResult result = writeSome(stream, parts);
    if (result.status == Io::Done) {
      sent += result.bytes;
      continue;
    }
    ASSERT_TRUE(result.status == Io::WantWrite || result.status == Io::WantRead)
        << result.failure.text;
    ++blocked;
    ASSERT_TRUE(waitFor(stream, Ready::of(result.status), deadline));
    large = std::string(large);  // the retry comes from a buffer that moved
  }
  EXPECT_GT(blocked, 0);
  std::string expected = "got " + std::to_string(kLarge);
  EXPECT_EQ(clientRead(stream, expected.size()), expected);
  ASSERT_EQ(proxySide.connections().size(), 1u);
  EXPECT_EQ(proxySide.connections()[0].serverName, "localhost");
  ASSERT_EQ(serviceSide.connections().size(), 1u);
  EXPECT_EQ(serviceSide.connections()[0].serverName, "api.test");

  EXPECT_EQ(clientRead(stream, 3), "one");
  EXPECT_TRUE(hasBuffered(stream));
  EXPECT_TRUE(waitFor(stream, Ready::of(Io::WantRead), Deadline::in(0ms)));
  char buffer[16];
  IoResult second = readSome(stream, buffer);
  ASSERT_EQ(second.status, Io::Done) << "read without waiting on the socket";
  EXPECT_EQ(std::string_view(buffer, second.bytes), "two");
}

// The service's certificate is checked inside the tunnel like any other.
TEST(TlsInsideTlsTest, ChecksTheServicesCertificate) {
  TlsServerSide proxySide(S{});
  TlsServerSide serviceSide(S().withIdentity(pki().untrusted));
  Server server([&](int fd) {
    Ssl outer = proxySide.accept(fd);
    if (!outer) return;
    BIO* through = BIO_new(BIO_f_ssl());
    BIO_set_ssl(through, outer.get(), BIO_NOCLOSE);
    serviceSide.accept(through);
  });
  TlsContext context = testContext();
  Stream stream = connectTo(server.port());
  ASSERT_FALSE(handshake(context, stream, "localhost", Offer::Http11Only, true).failure);
  EXPECT_EQ(handshake(context, stream, "api.test", Offer::Http2First, false).failure.text,
            "certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(stream.proxyTls);
  EXPECT_FALSE(stream.tls);
}

TEST(TlsHandshakeTest, TrustsAnIntermediateOrTheServersOwnCertificateAsRoot) {
  Identity intermediate = makeIdentity("Intermediate CA", &pki().ca, nullptr);
  Identity leaf = makeIdentity("localhost", &intermediate, kLeafNames);
  const fs::path intermediateFile = pki().dir / "intermediate.pem";
  const fs::path leafFile = pki().dir / "leaf.pem";
  writeFile(intermediateFile, pemOf(intermediate.cert.get()));
  writeFile(leafFile, pemOf(leaf.cert.get()));
  for (const fs::path& file : {intermediateFile, leafFile}) {
    SCOPED_TRACE(file);
    TlsContext context = makeTlsContext({file.string(), pki().emptyDir.string()});
    ASSERT_FALSE(context.failure) << context.failure.text;
    TlsServerSide side(S().withIdentity(leaf));
    Server server(tlsService(side, nullptr));
    Stream stream = connectTo(server.port());
    Result<Protocol> result = handshake(context, stream, "localhost", Offer::Http2First, false);
    EXPECT_FALSE(result.failure) << result.failure.text;
  }
}

}  // namespace
}  // namespace rulechat::http
