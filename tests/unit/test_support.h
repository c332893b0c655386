// Helpers the transport's unit tests share: a gzip member made with zlib, a TLS server context
// with a self-signed certificate, and a small PKI of authorities and leaves, all made at test
// time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/stream.h"
#include "http/tls.h"

namespace rulechat::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of `head` as a list, to compare.
inline Fields fieldsOf(const http::ResponseHead& head) {
  Fields fields;
  head.forEach([&](std::string_view name, std::string_view value) {
    fields.emplace_back(name, value);
    return true;
  });
  return fields;
}

// A head with `fields`.
inline http::ResponseHead headWith(int status, const Fields& fields) {
  http::ResponseHead head;
  head.status = status;
  for (const auto& [name, value] : fields) head.add(name, value);
  return head;
}

// `text` packed as one gzip member.
inline std::string gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Certificates

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Identity {
  Key key;
  Cert cert;
};

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `commonName`, signed by `issuer` (self-signed when null), valid from
// `fromDays` to `toDays` days from now. `names` (a subjectAltName value) makes a server's leaf;
// an empty one, a leaf without subjectAltName.
inline Identity makeIdentity(const char* commonName, const Identity* issuer, const char* names,
                             long fromDays = -1, long toDays = 30) {
  Identity made{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* cert = made.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert, made.key.get());
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (names) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    if (*names) addExtension(cert, issuerCert, NID_subject_alt_name, names);
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

inline std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline constexpr const char* kLeafNames = "DNS:localhost,DNS:api.test,IP:127.0.0.1";

// Everything made once for a test run: two authorities, the leaves the servers show, and a
// directory holding the first authority's certificate as a file of roots.
struct Pki {
  Identity ca = makeIdentity("Test CA", nullptr, nullptr);
  Identity otherCa = makeIdentity("Other CA", nullptr, nullptr);
  Identity leaf = makeIdentity("localhost", &ca, kLeafNames);
  Identity expired = makeIdentity("localhost", &ca, kLeafNames, -30, -1);
  Identity untrusted = makeIdentity("localhost", &otherCa, kLeafNames);
  Identity nameOnlyInSubject = makeIdentity("localhost", &ca, "");
  std::filesystem::path dir;
  std::filesystem::path caFile;
  std::filesystem::path emptyDir;

  Pki() {
    char pattern[] = "/tmp/test_pki.XXXXXX";
    dir = ::mkdtemp(pattern);
    caFile = dir / "ca.pem";
    writeFile(caFile, pemOf(ca.cert.get()));
    emptyDir = dir / "empty";
    std::filesystem::create_directory(emptyDir);
  }
  ~Pki() { std::filesystem::remove_all(dir); }
};

inline Pki& pki() {
  static Pki made;
  return made;
}

// A server context presenting a fresh self-signed P-256 certificate for `commonName`. Clients
// that check certificates do not trust it.
inline http::SslCtx selfSignedServer(const char* commonName) {
  const Identity made = makeIdentity(commonName, nullptr, "");
  http::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), made.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), made.key.get());
  return ctx;
}

// One self-signed "localhost" server context for the exchange tests, made on first use.
inline SSL_CTX* localhostServer() {
  static const http::SslCtx context = selfSignedServer("localhost");
  return context.get();
}

// The client's TLS context for the exchange tests, set up for reads and writes as the program's
// is, made on first use.
inline SSL_CTX* clientTls() {
  static const http::SslCtx context = [] {
    http::SslCtx made(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_mode(made.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(made.get(), SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_min_proto_version(made.get(), TLS1_3_VERSION);
    SSL_CTX_set_read_ahead(made.get(), 1);
    SSL_CTX_set_default_read_buffer_len(made.get(), http::kTlsReadBytes);
    return made;
  }();
  return context.get();
}

}  // namespace rulechat::test
