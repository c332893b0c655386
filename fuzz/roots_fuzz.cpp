// Fuzzes the reading of trusted roots: the input is a file of roots as it may be found on disk
// (PEM blocks, base64, DER), followed by one good root; every certificate the input holds is
// then checked against the roots, so that issuers are looked up among them by name.
// Whatever comes before it, the good root must be found.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/roots.h"

namespace {

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* makeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365 * 50);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509_set_pubkey(cert, key);
  addExtension(cert, issuer ? issuer : cert, NID_basic_constraints,
               issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

// A root and a leaf it signed, made once.
struct Fixture {
  EVP_PKEY* rootKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  X509* root = makeCert("Fuzz Root", rootKey, nullptr, rootKey);
  X509* leaf = makeCert("leaf.test", leafKey, root, rootKey);
  std::string rootPem;
  int fd = ::memfd_create("roots", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  Fixture() {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, root);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    rootPem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
};

// The outcome of checking `cert` against `store`: X509_V_OK, or why not.
int verify(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, store, cert, nullptr);
  int result = X509_verify_cert(check) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
  X509_STORE_CTX_free(check);
  ERR_clear_error();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string content(reinterpret_cast<const char*>(data), size);
  content += "\n" + fixture.rootPem;
  if (::ftruncate(fixture.fd, 0) != 0 || ::pwrite(fixture.fd, content.data(), content.size(), 0) !=
                                             static_cast<ssize_t>(content.size())) {
    fail("cannot write the file of roots", {});
  }

  X509_STORE* store = X509_STORE_new();
  rulechat::Failure failure = rulechat::http::loadRoots(store, {fixture.path, "/nonexistent"});
  if (failure) fail("a file with a good root was refused", failure.text);

  // Every certificate OpenSSL's own reader finds in the input is checked too: its issuer is
  // looked up by name among the roots the input gave.
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  for (int i = 0; i < 16; ++i) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    verify(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();

  // The input may hold a root of the same name that the check tries first (its signature then
  // fails), but the good one is always there to be found.
  int result = verify(store, fixture.leaf);
  if (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
      result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
    fail("the good root was not found", content);
  }
  X509_STORE_free(store);
  return 0;
}
