// TLS with OpenSSL: the client context, made once, and the handshake.
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <new>
#include <utility>

#include "http/url.h"
#include "text.h"

namespace rulechat::http {
namespace {

// ---------------------------------------------------------------------------------------------
// Sessions

// What a connection's new-session callback needs: the context to keep the session in and the
// host it is for. Owned by the SSL object (freed with it).
struct SessionOwner {
  TlsContext* context;
  std::string host;
};

void freeSessionOwner(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionOwner*>(pointer);
}

int sessionOwnerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionOwner);
  return index;
}

// Keeps a copy of each new session (TLS 1.3 tickets arrive after the handshake, on a later read)
// as the host's latest. A copy, since OpenSSL marks a connection's own session as not to be
// resumed when the connection is freed without a close_notify, which is how a pool drops one.
// Returns 0: the connection keeps its own reference.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* owner = static_cast<SessionOwner*>(SSL_get_ex_data(ssl, sessionOwnerIndex()));
  SslSession copy(SSL_SESSION_dup(session));
  if (!owner || !copy) return 0;
  try {
    owner->context->sessions[owner->host] = std::move(copy);
  } catch (const std::bad_alloc&) {
    // Not kept: the next connection to the host makes a full handshake.
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The check of the server's chain

// Checks the server's chain as OpenSSL would, once the SSL_CERT_DIR directories being read
// meanwhile are in the store: a handshake waits for them only when it needs them, as the
// server's certificates come, and not at all when it resumes a session.
int verifyChain(X509_STORE_CTX* chain, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* owner =
      ssl ? static_cast<SessionOwner*>(SSL_get_ex_data(ssl, sessionOwnerIndex())) : nullptr;
  if (!owner) {
    X509_STORE_CTX_set_error(chain, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  TlsContext& context = *owner->context;
  if (context.directories.valid()) {
    try {
      context.failure = context.directories.get();
    } catch (const std::exception&) {
      context.failure = kRootsOutOfMemory;
    }
  }
  if (context.failure) {
    X509_STORE_CTX_set_error(chain, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  return X509_verify_cert(chain);
}

// ---------------------------------------------------------------------------------------------
// The handshake

// The handshake failed for the reason OpenSSL queued.
Failure handshakeFailed() { return {"TLS handshake failed: " + openSslReason()}; }

// The text for a failed certificate check.
std::string certificateFailure(long verifyResult, const std::string& name) {
  std::string prefix = "certificate verify failed: ";
  if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH) {
    return prefix + "the certificate is not valid for the host name \"" + name + "\"";
  }
  if (verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return prefix + "the certificate is not valid for the address \"" + name + "\"";
  }
  return prefix + X509_verify_cert_error_string(verifyResult);
}

// What a failed SSL_connect comes to, for one that neither wants to read nor to write.
std::string handshakeFailure(SSL* ssl, int error, int savedErrno, const std::string& name) {
  constexpr std::string_view kClosed = "the connection closed during the TLS handshake";
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return std::string(kClosed);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (savedErrno == 0 || savedErrno == EPIPE) return std::string(kClosed);
      return "TLS handshake failed: " + text::systemReason(savedErrno);
    default:
      break;
  }
  long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult != X509_V_OK) {
    ERR_clear_error();
    return certificateFailure(verifyResult, name);
  }
  if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return std::string(kClosed);
  }
  return handshakeFailed().text;
}

Result<Protocol> runHandshake(TlsContext& context, Stream& stream, std::string_view host,
                              Offer offer, bool intoProxy, std::chrono::milliseconds limit) {
  if (!context.ctx) {
    return {{}, context.failure ? context.failure : Failure{"TLS: no context"}};
  }
  if (context.failure) return {{}, context.failure};
  ERR_clear_error();
  Ssl ssl(SSL_new(context.ctx.get()));
  if (!ssl) return {{}, handshakeFailed()};

  // The name as the certificate and SNI take it: an IPv6 literal without its brackets, a host
  // name without the dot that may end it.
  std::string name(withoutBrackets(host));
  bool literal = parseIp(name).has_value();
  if (!literal && name.size() > 1 && name.back() == '.') name.pop_back();
  bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1
                       : SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
                             SSL_set1_host(ssl.get(), name.c_str()) == 1;
  if (!named) {
    // A name from a redirect, which may be anything through a proxy.
    return {{}, Failure{"TLS: cannot use \"" + text::excerpt(name) + "\" as the server's name"}};
  }
  // A certificate without subjectAltName does not name the host by its subject CN (RFC 9525).
  SSL_set_hostflags(ssl.get(),
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);

  static constexpr unsigned char kHttp2First[] = "\x02h2\x08http/1.1";
  static constexpr unsigned char kHttp11Only[] = "\x08http/1.1";
  bool alpnSet = offer == Offer::Http2First
                     ? SSL_set_alpn_protos(ssl.get(), kHttp2First, sizeof kHttp2First - 1) == 0
                     : SSL_set_alpn_protos(ssl.get(), kHttp11Only, sizeof kHttp11Only - 1) == 0;
  if (!alpnSet) return {{}, handshakeFailed()};

  // Inside a proxy's TLS, the service's TLS reads and writes through the proxy's session; the
  // proxy's session retries (wants to read or write) pass up as this one's.
  SSL* outer = !intoProxy ? stream.proxyTls.get() : nullptr;
  BIO* bio = nullptr;
  if (outer) {
    bio = BIO_new(BIO_f_ssl());
    if (bio) BIO_set_ssl(bio, outer, BIO_NOCLOSE);
  } else {
    bio = socketBio(stream.socket.get());
  }
  if (!bio) return {{}, handshakeFailed()};
  SSL_set_bio(ssl.get(), bio, bio);
  if (!outer && !intoProxy) {
    // The service's session on the socket takes what is there at each read, up to
    // kTlsReadBytes, rather than one record's header and then its body: an answer of several
    // records comes in one call. (A proxy's session reads its records one by one, so that the
    // tunnel's reader and the session inside it see them as they come.)
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), kTlsReadBytes);
  }

  auto owner = std::make_unique<SessionOwner>(SessionOwner{&context, std::string(host)});
  if (SSL_set_ex_data(ssl.get(), sessionOwnerIndex(), owner.get()) != 1) {
    return {{}, handshakeFailed()};
  }
  owner.release();

  auto kept = context.sessions.find(host);
  if (kept != context.sessions.end() && kept->second) {
    // A TLS 1.3 ticket is for one connection, and this one's own tickets take its place; a TLS
    // 1.2 session serves many, so the connection gets a copy, which it may spoil.
    if (SSL_SESSION_get_protocol_version(kept->second.get()) >= TLS1_3_VERSION) {
      SSL_set_session(ssl.get(), kept->second.get());
      context.sessions.erase(kept);
    } else if (SslSession copy{SSL_SESSION_dup(kept->second.get())}) {
      SSL_set_session(ssl.get(), copy.get());
    }
  }

  Deadline deadline = Deadline::in(limit);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl.get());
    if (ret == 1) break;
    int savedErrno = errno;
    int error = SSL_get_error(ssl.get(), ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      Io want = error == SSL_ERROR_WANT_READ ? Io::WantRead : Io::WantWrite;
      if (deadline.passed() || !waitFor(stream, Ready::of(want), deadline)) {
        context.sessions.erase(std::string(host));
        return {{}, Failure{"TLS handshake timed out after " + limitText(limit)}};
      }
      continue;
    }
    context.sessions.erase(std::string(host));
    // The roots could not be read: that, not the check it stopped, is the failure.
    if (context.failure) return {{}, context.failure};
    return {{}, Failure{handshakeFailure(ssl.get(), error, savedErrno, name)}};
  }
  // SSL_VERIFY_PEER ends a handshake whose check failed; this holds whatever the options.
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK || !SSL_get0_peer_certificate(ssl.get())) {
    return {{}, Failure{certificateFailure(SSL_get_verify_result(ssl.get()), name)}};
  }

  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl.get(), &protocol, &length);
  Protocol alpn = std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2"
                      ? Protocol::Http2
                      : Protocol::Http11;
  (intoProxy ? stream.proxyTls : stream.tls) = std::move(ssl);
  return {alpn, {}};
}

}  // namespace

TlsContext makeTlsContext(const RootSources& sources) {
  TlsContext context;
  ERR_clear_error();
  context.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!context.ctx) {
    context.failure = Failure{"TLS: cannot set up: " + openSslReason()};
    return context;
  }
  SSL_CTX* ctx = context.ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
  // As common clients do: a certificate of the store is trusted also when it is not self-signed
  // (an intermediate, or a server's own certificate, named as a root).
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // Writes may stop part way and resume from a buffer that moved; reads and writes on a
  // non-blocking socket return what they did rather than retrying inside.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  try {
    context.failure = loadRootsFile(store, sources);
    if (!context.failure && !sources.certDirs.empty()) {
      context.directories = loadRootsDirectoriesLater(store, sources);
    }
  } catch (const std::exception&) {
    ERR_clear_error();
    context.failure = kRootsOutOfMemory;
  }
  return context;
}

Result<Protocol> handshakeWithin(TlsContext& context, Stream& stream, std::string_view host,
                                 Offer offer, bool intoProxy, std::chrono::milliseconds limit) {
  try {
    return runHandshake(context, stream, host, offer, intoProxy, limit);
  } catch (const std::exception&) {
    ERR_clear_error();
    return {{}, outOfMemory(Stage::Sending)};
  }
}

Result<Protocol> handshake(TlsContext& context, Stream& stream, std::string_view host, Offer offer,
                           bool intoProxy) {
  return handshakeWithin(context, stream, host, offer, intoProxy, kHandshakeLimit);
}

}  // namespace rulechat::http
