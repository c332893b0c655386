// A fast stand-in for the chat-completions service, for the turn benchmarks only: it answers
// every request at once with an answer made up in advance, so that what is measured is the
// client and not the peer. Like tests/stand_in/stand_in.py it listens on 127.0.0.1 with
//
//  * a TLS service (HTTP/2 or HTTP/1.1 by ALPN) whose certificate, for api.openai.com,
//    localhost and 127.0.0.1, is issued at start-up by a certificate authority made at start-up;
//  * a CONNECT proxy that tunnels every connection, whatever host it names, to that service.
//
// Usage: rulechat_bench_server [--answer-bytes N] [--first-answer-bytes N] [--log FILE]
//                              [--http1.1-only] [--service-port N]
// It prints "proxy=URL", "service=URL", "ca=PATH" and "ready", then serves until its standard
// input closes. The TLS service listens on --service-port (443 in a network namespace of the
// benchmark's own, where api.openai.com names 127.0.0.1: the direct route), else on any free port.
// Every answer holds a content of --answer-bytes bytes (bench::laterAnswerContent), except the
// first one the process gives, which holds --first-answer-bytes (bench::firstAnswerContent)
// when that is set. An answer is gzip-encoded when the request accepts gzip. With --log, one line
// per request: protocol, body size, CRC-32 of the body, TLS connection number, accepted encodings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corpus.h"

namespace {

// Prints the reason and then whatever OpenSSL has queued in its error list, so a certificate or
// context failure shows its cause. It never returns, which lets callers use it in place of a
// return value.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rulechat_bench_server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// Answers, made once.

struct Body {
  // Both forms are built before the threads start and only read afterwards, so connections share
  // them by pointer without a lock.
  std::string plain;
  std::string gzip;
};

// Compresses in one deflate call: the output buffer is made large enough at the start, so there is
// no loop for a full buffer.
std::string gzipOf(std::string_view data) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own; the
  // responses label this body "gzip", so the wrapper has to match.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    die("deflateInit2");
  }
  // deflateBound gives the worst-case size for this stream's settings, so it has to come after
  // deflateInit2. Z_FINISH can then end in a single call, and a result other than Z_STREAM_END
  // means the output did not fit or the stream failed.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  // The buffer was sized for the worst case; total_out is the real length, which later becomes the
  // content-length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Body makeBody(const std::string& content) {
  Body body;
  body.plain = bench::answerDocument(content);
  body.gzip = gzipOf(body.plain);
  return body;
}

// main fills these and gHasFirst before it starts the accept threads. Only gFirstGiven changes
// while requests are served, hence the atomic.
Body gFirst, gLater;
bool gHasFirst = false;
std::atomic<bool> gFirstGiven{false};
bool gHttp1Only = false;
FILE* gLog = nullptr;
std::mutex gLogLock;

const Body& nextBody() {
  // exchange returns the old value, so with several requests at once exactly one thread sees false
  // and takes gFirst. Without a first answer the test stops at gHasFirst and the flag stays
  // untouched.
  if (gHasFirst && !gFirstGiven.exchange(true)) return gFirst;
  return gLater;
}

std::atomic<int> gTlsConnections{0};
// Thread-local works as a connection number because serveTls handles one connection from start to
// end on its own thread. logRequest reads it without having it passed down.
thread_local int tConnection = 0;  // the TLS connection this thread serves, from 1 up

// The lock keeps lines from different connections from interleaving. Flushing after each line lets
// a reader follow the log while the server runs, and leaves nothing in the buffer when main ends
// with _Exit.
void logRequest(const char* protocol, std::size_t size, unsigned long crc,
                std::string_view encodings) {
  if (!gLog) return;
  std::lock_guard<std::mutex> hold(gLogLock);
  std::fprintf(gLog, "%s %zu %08lx %d %.*s\n", protocol, size, crc, tConnection,
               static_cast<int>(encodings.size()), encodings.data());
  std::fflush(gLog);
}

// A plain substring search: "gzip, deflate, br" matches, an empty list does not. Quality values
// are not read.
bool acceptsGzip(std::string_view encodings) {
  return encodings.find("gzip") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// The certificate authority and the service's certificate.

EVP_PKEY* makeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("EC key");
  return key;
}

// Turns OpenSSL's configuration-style text, such as "critical,CA:TRUE", into an extension.
// X509_add_ext stores its own copy, so the one made here is freed; -1 appends it at the end.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes the authority when issuer is null (self-signed, with CA extensions) and the server
// certificate otherwise. Subject, public key and issuer are set before the extensions, since the
// key identifiers are computed from them.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                      long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a client clock that runs slightly behind; the end lies
  // seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rulechat benchmark"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to take keys from. A self-signed
  // certificate is its own issuer here.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  if (!issuer) {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients match the host they asked for against these names, so the one certificate serves the
    // proxied route, the direct route and a connection to the bare address.
    addExtension(cert, &ctx, NID_subject_alt_name, "DNS:api.openai.com,DNS:localhost,IP:127.0.0.1");
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    // "keyid:always" copies the issuer's subject key identifier and fails if there is none, so the
    // authority must have been given its "hash" extension before this certificate is made.
    addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0) die("X509_sign");
  return cert;
}

// Called by OpenSSL during the handshake with the client's protocol list in `in`. Its choice
// decides in serveTls which of the two protocol loops runs.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned inLength, void*) {
  // ALPN wire format: each name follows a byte with its length, so kBoth is 1+2+1+8 = 12 bytes.
  // sizeof also counts the closing NUL, hence the -1 below. The arrays are static because *out may
  // point into them after the return.
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kOne[] = "\x08http/1.1";
  const unsigned char* ours = gHttp1Only ? kOne : kBoth;
  unsigned oursLength = gHttp1Only ? sizeof kOne - 1 : sizeof kBoth - 1;
  unsigned char* chosen = nullptr;
  // The first list passed has priority, so h2 wins whenever the client offers both protocols.
  if (SSL_select_next_proto(&chosen, outLength, ours, oursLength, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on without an agreed protocol; serveTls then falls back to
    // HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Makes a new authority and server key for this run and writes only the authority's certificate to
// caPath, for the client to load as its trusted root. The private keys stay in memory.
SSL_CTX* makeContext(const std::string& caPath) {
  EVP_PKEY* caKey = makeKey();
  X509* ca = makeCertificate(caKey, "rulechat benchmark CA", nullptr, nullptr, 1);
  EVP_PKEY* key = makeKey();
  X509* cert = makeCertificate(key, "api.openai.com", ca, caKey, 2);
  FILE* out = std::fopen(caPath.c_str(), "w");
  if (!out || !PEM_write_X509(out, ca)) die("cannot write the CA certificate");
  std::fclose(out);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // HTTP/2 over TLS requires at least TLS 1.2.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1 ||
      SSL_CTX_add1_chain_cert(context, ca) != 1) {
    die("server certificate");
  }
  SSL_CTX_set_alpn_select_cb(context, selectAlpn, nullptr);
  return context;
}

SSL_CTX* gContext = nullptr;
int gServicePort = 0;

// ---------------------------------------------------------------------------------------------
// Sockets.

// Listens on 127.0.0.1:port, or on a free port when port is 0; sets port to the one taken.
int listenOn(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Allows a fixed port to be bound again soon after an earlier run, while old connections still
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  // With port 0 the kernel picks the number at bind, so it has to be read back. The result goes
  // through the reference: for the service that updates gServicePort, which serveProxy connects
  // to.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Turns off Nagle's algorithm, which could hold back a small write until earlier data is
// acknowledged and so add waiting time to the measured turn.
void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// write may take only part of the data, so the loop advances until nothing is left. Size 0
// succeeds without a call, which serveProxy relies on when no bytes follow the request head.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The TLS counterpart of writeAll. It counts on a blocking socket, where a result other than 1
// means the connection is finished and not that the call should be repeated.
bool sslWriteAll(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t wrote = 0;
    if (SSL_write_ex(ssl, data, size, &wrote) != 1) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// HTTP/2.

struct H2Stream {
  // State of one request and its answer. The request body is only counted and checksummed as it
  // arrives, never stored; `body` points at one of the global answers and `sent` marks how far
  // readBody has got.
  std::string encodings;
  std::size_t received = 0;
  unsigned long crc = 0;
  const std::string* body = nullptr;
  std::size_t sent = 0;
  std::string length;  // the content-length value, kept alive while the headers go out
};

struct H2Connection {
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  // Keyed by stream id. readBody holds a pointer to an element across calls, so the container must
  // not move its elements when others come and go; std::map guarantees that.
  std::map<int32_t, H2Stream> streams;
};

// nghttp2 calls this whenever it can send more of a stream, with `length` as the room it has. A
// 40,000-byte body with room for 16,384 goes out as 16,384, 16,384 and 7,232 bytes, and the last
// call sets EOF, which ends the stream.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  std::size_t left = stream->body->size() - stream->sent;
  std::size_t n = std::min(left, length);
  std::memcpy(buf, stream->body->data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Only queues the answer; the bytes leave when serveH2 next drains the session with
// nghttp2_session_mem_send.
void respondH2(H2Connection& connection, int32_t id, H2Stream& stream) {
  logRequest("h2", stream.received, stream.crc, stream.encodings);
  const Body& body = nextBody();
  bool gzip = acceptsGzip(stream.encodings);
  stream.body = gzip ? &body.gzip : &body.plain;
  stream.length = std::to_string(stream.body->size());
  auto field = [](const char* name, const char* value, std::size_t valueLength) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                      valueLength, NGHTTP2_NV_FLAG_NONE};
  };
  // content-encoding stands last so that a plain answer can drop it by passing a count of 3
  // instead of 4. The literal lengths must match their strings: "application/json" has 16
  // characters.
  nghttp2_nv fields[] = {
      field(":status", "200", 3),
      field("content-type", "application/json", 16),
      field("content-length", stream.length.c_str(), stream.length.size()),
      field("content-encoding", "gzip", 4),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = readBody;
  nghttp2_submit_response(connection.session, id, fields, gzip ? 4 : 3, &provider);
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& connection = *static_cast<H2Connection*>(user);
  // Trailers also arrive as HEADERS frames; checking for the request category keeps them from
  // resetting a stream's byte count and checksum.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    connection.streams[frame->hd.stream_id] = H2Stream{};
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
             const uint8_t* value, size_t valueLength, uint8_t, void* user) {
  auto& connection = *static_cast<H2Connection*>(user);
  auto found = connection.streams.find(frame->hd.stream_id);
  // HTTP/2 header names are lower case on the wire, so an exact comparison is enough. If the field
  // comes more than once, the last value stands.
  if (found != connection.streams.end() &&
      std::string_view(reinterpret_cast<const char*>(name), nameLength) == "accept-encoding") {
    found->second.encodings.assign(reinterpret_cast<const char*>(value), valueLength);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
  auto& connection = *static_cast<H2Connection*>(user);
  auto found = connection.streams.find(id);
  if (found == connection.streams.end()) return 0;
  found->second.received += length;
  // The checksum costs time in proportion to the body, so it is computed only when a log will show
  // it.
  if (gLog) found->second.crc = crc32(found->second.crc, data, static_cast<uInt>(length));
  return 0;
}

// A request is complete when a frame carries END_STREAM: the last DATA frame, or the HEADERS frame
// if there is no body. Answering earlier would log a partial size and checksum.
int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& connection = *static_cast<H2Connection*>(user);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto found = connection.streams.find(frame->hd.stream_id);
    if (found != connection.streams.end()) respondH2(connection, found->first, found->second);
  }
  return 0;
}

// After this nghttp2 no longer calls readBody for the stream, so the element its pointer referred
// to can go.
int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<H2Connection*>(user)->streams.erase(id);
  return 0;
}

// Runs one HTTP/2 connection on the calling thread: send what is queued, block for input, feed it
// to nghttp2, repeat. The callbacks run inside mem_recv and mem_send, so the connection's state
// needs no lock.
void serveH2(SSL* ssl) {
  H2Connection connection;
  connection.ssl = ssl;
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  nghttp2_session_server_new(&connection.session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);

  // 16 MiB, against the protocol's default of 65,535 bytes, so that a long request is not held up
  // waiting for window updates.
  constexpr int32_t kWindow = 1 << 24;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers only the windows of single streams. The connection as a whole has its
  // own, addressed as stream 0, and would otherwise remain the limit.
  nghttp2_session_set_local_window_size(connection.session, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::string out;
  std::vector<uint8_t> in(1 << 18);
  for (;;) {
    // Everything nghttp2 has to say goes out in as few TLS writes as possible.
    for (;;) {
      const uint8_t* data = nullptr;
      // Sending comes before the first read because the server has to open with its SETTINGS
      // frame. The returned data stays valid only until the next call, so it is copied into `out`.
      ssize_t n = nghttp2_session_mem_send(connection.session, &data);
      if (n < 0) goto done;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      if (!sslWriteAll(ssl, out.data(), out.size())) break;
      out.clear();
    }
    // When nghttp2 wants neither to read nor to write, the session is over, for example after a
    // GOAWAY; reading on would only block.
    if (!nghttp2_session_want_read(connection.session) &&
        !nghttp2_session_want_write(connection.session)) {
      break;
    }
    std::size_t got = 0;
    if (SSL_read_ex(ssl, in.data(), in.size(), &got) != 1) break;
    if (nghttp2_session_mem_recv(connection.session, in.data(), got) < 0) break;
  }
done:
  nghttp2_session_del(connection.session);
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1.

struct TlsReader {
  // Buffers decrypted bytes between reads. What lies beyond the part just taken stays in `buffer`,
  // so a body or a next request that arrived with a head is not lost.
  SSL* ssl;
  std::string buffer;
  bool fill() {
    char chunk[1 << 16];
    std::size_t got = 0;
    if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) return false;
    buffer.append(chunk, got);
    return true;
  }
  // Takes the bytes up to and including `marker`.
  bool until(std::string_view marker, std::string& out) {
    std::size_t from = 0;
    for (;;) {
      std::size_t found = buffer.find(marker, from);
      if (found != std::string::npos) {
        out.assign(buffer, 0, found + marker.size());
        buffer.erase(0, found + marker.size());
        return true;
      }
      // The marker may be split across two reads, so the next search backs up by its length less
      // one. With 10 bytes buffered and a 4-byte marker it resumes at 7 and sees the last 3 bytes
      // again.
      from = buffer.size() >= marker.size() ? buffer.size() - marker.size() + 1 : 0;
      // Stops a peer that never sends the marker: past 1 MiB without a match, no more is read.
      if (buffer.size() > (1u << 20) || !fill()) return false;
    }
  }
  // Consumes `size` bytes, folding them into `crc`.
  bool skip(std::size_t size, unsigned long& crc) {
    // Uses up whole buffers while more is needed. With size 100 and 30 bytes buffered, those 30
    // are folded in, 70 remain and the buffer is refilled; size 0 goes straight through.
    while (buffer.size() < size) {
      if (gLog)
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()),
                    static_cast<uInt>(buffer.size()));
      size -= buffer.size();
      buffer.clear();
      if (!fill()) return false;
    }
    if (gLog)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(size));
    buffer.erase(0, size);
    return true;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  // Changes ASCII letters only, whatever the locale; 32 is the distance from 'A' to 'a'.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Serves requests one after another on a kept-open connection until the peer closes, a read or
// write fails, or a request asks for "Connection: close".
void serveHttp1(SSL* ssl) {
  TlsReader reader{ssl, {}};
  std::string head;
  for (;;) {
    if (!reader.until("\r\n\r\n", head)) return;
    std::size_t contentLength = 0;
    bool chunked = false, close = false, expectContinue = false;
    std::string encodings;
    // Skips the request line: method and path play no part in the answer.
    std::size_t lineStart = head.find("\r\n") + 2;
    // The head ends in an empty line, whose two bytes are left out here, so each pass finds a
    // complete header line and its line end.
    while (lineStart < head.size() - 2) {
      std::size_t lineEnd = head.find("\r\n", lineStart);
      std::string_view line(head.data() + lineStart, lineEnd - lineStart);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        // The view is not NUL-terminated, but it lies within `head`, where a line end follows the
        // value, and strtoull stops there.
        if (name == "content-length") contentLength = std::strtoull(value.data(), nullptr, 10);
        if (name == "transfer-encoding")
          chunked = lower(value).find("chunked") != std::string::npos;
        if (name == "connection") close = lower(value) == "close";
        if (name == "expect") expectContinue = lower(value) == "100-continue";
        if (name == "accept-encoding") encodings = value;
      }
      lineStart = lineEnd + 2;
    }
    // A client that sent "Expect: 100-continue" may hold its body back until it gets this, so it
    // must go out before the body is read. The literal is 25 bytes long.
    if (expectContinue && !sslWriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25)) return;
    unsigned long crc = 0;
    std::size_t received = 0;
    if (chunked) {
      std::string line;
      for (;;) {
        if (!reader.until("\r\n", line)) return;
        // Chunk sizes are hexadecimal: "1a" gives 26. Parsing stops at the line end or at a ';'
        // before an extension.
        std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          if (!reader.until("\r\n", line)) return;  // no trailer fields are expected
          break;
        }
        if (!reader.skip(size, crc)) return;
        // The line end after a chunk's data is framing, so it stays out of both the checksum and
        // the received size. That makes the log line equal to the one for the same body sent with
        // a content-length.
        unsigned long ignored = 0;
        if (!reader.skip(2, ignored)) return;
        received += size;
      }
    } else {
      if (!reader.skip(contentLength, crc)) return;
      received = contentLength;
    }
    logRequest("http/1.1", received, crc, encodings);
    const Body& body = nextBody();
    bool gzip = acceptsGzip(encodings);
    const std::string& payload = gzip ? body.gzip : body.plain;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (gzip) answer += "Content-Encoding: gzip\r\n";
    answer += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    // Head and payload go out from one buffer, which spares a separate small TLS record for the
    // head.
    answer += payload;
    if (!sslWriteAll(ssl, answer.data(), answer.size()) || close) return;
  }
}

// Owns fd and closes it on every path. The connection number is taken before the handshake, so a
// failed handshake uses one up too.
void serveTls(int fd) {
  noDelay(fd);
  tConnection = ++gTlsConnections;
  SSL* ssl = SSL_new(gContext);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    // Without an agreed protocol the length is 0 and the pointer null, so the length test has to
    // come before memcmp.
    if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
      serveH2(ssl);
    } else {
      serveHttp1(ssl);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// The CONNECT proxy.

void pipeBoth(int a, int b) {
  std::vector<char> buffer(1 << 18);
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    if (poll(fds, 2, -1) < 0) return;
    for (int side = 0; side < 2; ++side) {
      // Hang-up and error count as readable too: the read then returns 0 or fails, and that is how
      // the end of a side is noticed.
      if (!open[side] || !(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int target = fds[1 - side].fd;
      ssize_t got = read(fds[side].fd, buffer.data(), buffer.size());
      if (got > 0) {
        if (!writeAll(target, buffer.data(), static_cast<std::size_t>(got))) return;
        continue;
      }
      open[side] = false;
      fds[side].fd = -1;
      shutdown(target, SHUT_WR);
    }
  }
}

// Reads the CONNECT head, connects to the service on the loopback address and then pipes. It runs
// on its own thread per client and closes both sockets itself.
void serveProxy(int client) {
  noDelay(client);
  std::string head;
  char chunk[4096];
  std::size_t end;
  // The whole head is searched again after each read, so a terminator split between reads is
  // found. A head that has grown beyond 64 KiB is dropped.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = read(client, chunk, sizeof chunk);
    if (got <= 0 || head.size() > 65536) {
      close(client);
      return;
    }
    head.append(chunk, static_cast<std::size_t>(got));
  }
  if (!head.starts_with("CONNECT ")) {
    const char refusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, refusal, sizeof refusal - 1);
    close(client);
    return;
  }
  int upstream = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(gServicePort));
  if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(upstream);
    close(client);
    return;
  }
  noDelay(upstream);
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The client may have sent the start of its TLS handshake along with the CONNECT head. Those
  // bytes have already been read, so they must be passed on before piping or the handshake would
  // stall.
  std::string rest = head.substr(end + 4);
  if (writeAll(client, established, sizeof established - 1) &&
      writeAll(upstream, rest.data(), rest.size())) {
    pipeBoth(client, upstream);
  }
  close(upstream);
  close(client);
}

void acceptLoop(int listener, void (*serve)(int)) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Detached, since nothing waits for a connection to end; each serve function closes the
    // descriptor it is given.
    std::thread(serve, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t answerBytes = 1024;
  std::size_t firstAnswerBytes = 0;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Captures i by reference and advances it, so the loop does not take the value for the next
    // option.
    auto value = [&] {
      if (i + 1 >= argc) die("an option lacks its value");
      return argv[++i];
    };
    if (arg == "--answer-bytes") {
      answerBytes = std::strtoull(value(), nullptr, 10);
    } else if (arg == "--first-answer-bytes") {
      firstAnswerBytes = std::strtoull(value(), nullptr, 10);
    } else if (arg == "--log") {
      logPath = value();
    } else if (arg == "--http1.1-only") {
      gHttp1Only = true;
    } else if (arg == "--service-port") {
      gServicePort = std::atoi(value());
    } else {
      die("usage: rulechat_bench_server [--answer-bytes N] [--first-answer-bytes N] "
          "[--log FILE] [--http1.1-only] [--service-port N]");
    }
  }
  // Writing to a connection the client has closed would otherwise kill the process with SIGPIPE;
  // now the write fails and only that connection ends.
  signal(SIGPIPE, SIG_IGN);
  if (logPath && !(gLog = std::fopen(logPath, "w"))) die("cannot open the log");

  // The answers and the TLS context must be ready before the accept threads start, as those read
  // them without a lock.
  gLater = makeBody(bench::laterAnswerContent(answerBytes));
  if (firstAnswerBytes > 0) {
    gFirst = makeBody(bench::firstAnswerContent(firstAnswerBytes));
    gHasFirst = true;
  }

  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dirTemplate[] = "/tmp/rulechat-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) die("mkdtemp");
  std::string dir = dirTemplate;
  std::string caPath = dir + "/ca.pem";
  gContext = makeContext(caPath);

  int proxyPort = 0;
  // This also stores the port in gServicePort, before the proxy thread that depends on it exists.
  int service = listenOn(gServicePort);
  int proxy = listenOn(proxyPort);
  std::thread(acceptLoop, service, serveTls).detach();
  std::thread(acceptLoop, proxy, serveProxy).detach();
  std::printf("proxy=http://127.0.0.1:%d\nservice=https://127.0.0.1:%d\nca=%s\nready\n", proxyPort,
              gServicePort, caPath.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting parent
  // would not see "ready". Both sockets are already listening by then, so it can connect at once.
  std::fflush(stdout);

  // Serve until the standard input closes, whoever started us.
  char ignored[256];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  std::filesystem::remove_all(dir);
  // Detached threads may still be using the global answers and the TLS context. _Exit skips the
  // destructors that would take these away under them.
  std::_Exit(0);
}
