// TLS with OpenSSL: the context with the trusted roots (http/roots.h), made once, and the
// handshake.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "failure.h"
#include "http/message.h"
#include "http/roots.h"
#include "http/stream.h"

namespace rulechat::http {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};
using SslSession = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// A TLS handshake may take this long.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// The client's TLS settings, made once for the run: TLS 1.2 or 1.3, the peer's certificate
// verified against the roots of `sources`. `failure` is set when the roots could not be loaded;
// the caller then fails each request with it (handshake does). `sessions` keeps the last session
// of each host for resumption. Streams keep a pointer to the context to hand it the sessions
// that arrive after their handshake, so it must stay in place (not be moved) while any stream
// whose handshake it ran is open. The context and those streams are used from one thread at a
// time.
struct TlsContext {
  SslCtx ctx;
  Failure failure;
  std::map<std::string, SslSession, std::less<>> sessions;
  // The SSL_CERT_DIR directories being read into the store meanwhile; the first check of a
  // server's certificates waits for them.
  std::future<Failure> directories;
};

// Makes the context; `ctx` is null only when OpenSSL cannot make one (out of memory), and
// `failure` then says so.
TlsContext makeTlsContext(const RootSources& sources);

// Which ALPN list to offer: the service is offered "h2" then "http/1.1"; a proxy, only
// "http/1.1".
enum class Offer { Http2First, Http11Only };

// Runs the TLS handshake on `stream` (over its socket, or inside `stream.proxyTls` when
// `intoProxy` is false and that is set), sending `host` as SNI (not for an IP address) and
// checking that the certificate covers it, within kHandshakeLimit. With `intoProxy` the session
// is the proxy's own, kept in `stream.proxyTls`; otherwise it becomes `stream.tls`. A session
// kept from an earlier connection to the same host is offered for resumption, and the new one
// kept. Fails, leaving `stream.tls` and `stream.proxyTls` as they were, when the certificate
// cannot be verified or does not cover `host`, when the limit passes, when the connection
// closes or the handshake fails otherwise (with the alert or OpenSSL's reason), or with the
// context's own failure.
Result<Protocol> handshake(TlsContext& context, Stream& stream, std::string_view host, Offer offer,
                           bool intoProxy);

// handshake with a time limit of the caller's in place of kHandshakeLimit, which the timeout's
// text then names.
Result<Protocol> handshakeWithin(TlsContext& context, Stream& stream, std::string_view host,
                                 Offer offer, bool intoProxy, std::chrono::milliseconds limit);

}  // namespace rulechat::http
