// Tests for loading the trusted roots: the file and directories read, what each holds, and the
// failures of a file that cannot serve.
#include "http/roots.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "test_support.h"

namespace rulechat::http {
namespace {

namespace fs = std::filesystem;
using test::Cert;
using test::Identity;
using test::makeIdentity;
using test::pemOf;
using test::pki;
using test::writeFile;

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// True when `store` trusts `cert` (as the handshake's check would, time not checked for the
// system's roots).
bool trusts(X509_STORE* store, X509* cert, bool checkTime = true) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, store, cert, nullptr);
  if (!checkTime) X509_STORE_CTX_set_flags(check, X509_V_FLAG_NO_CHECK_TIME);
  bool trusted = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  ERR_clear_error();
  return trusted;
}

// A file for the roots tests under a fresh directory of its own.
struct RootsDir {
  fs::path dir;
  RootsDir() {
    char pattern[] = "/tmp/roots_test.XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~RootsDir() { fs::remove_all(dir); }
  std::string path(std::string_view name) const { return (dir / name).string(); }
};

TEST(LoadRootsTest, TrustsTheCertificatesOfTheFileAndTheDirectories) {
  RootsDir roots;
  Identity rekeyed = makeIdentity("Test CA", nullptr, nullptr);  // the same name, another key
  std::string ca = pemOf(pki().ca.cert.get());
  std::string other = pemOf(pki().otherCa.cert.get());
  writeFile(roots.path("ca.pem"), ca);
  writeFile(roots.path("both.pem"), "Authorities\n" + ca + "\nand\n" + other + "\n");
  writeFile(roots.path("unended-first.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n" + ca);
  writeFile(roots.path("rekeyed.pem"), pemOf(rekeyed.cert.get()));
  writeFile(roots.path("rekeyed-first.pem"), pemOf(rekeyed.cert.get()) + ca);
  fs::create_directories(roots.path("other"));
  writeFile(roots.path("other/other.pem"), other);
  // A directory of everything that is not a certificate file, and the authority once by name
  // and once through a link; its subdirectory's certificate is not read.
  fs::create_directories(roots.path("mixed/sub"));
  writeFile(roots.path("mixed/notes.txt"), "These are not certificates.\n");
  writeFile(roots.path("mixed/damaged.pem"),
            "-----BEGIN CERTIFICATE-----\n!!!\n"
            "-----END CERTIFICATE-----\n");
  fs::create_symlink(roots.path("nowhere"), roots.path("mixed/broken"));
  ASSERT_EQ(::mkfifo(roots.path("mixed/fifo").c_str(), 0600), 0);
  writeFile(roots.path("mixed/sub/other.pem"), other);
  writeFile(roots.path("mixed/ca.pem"), ca);
  fs::create_symlink(roots.path("mixed/ca.pem"), roots.path("mixed/1a2b3c4d.0"));
  // Larger than any bundle may be: passed over in a directory.
  { std::ofstream(roots.path("mixed/huge.pem")) << ""; }
  fs::resize_file(roots.path("mixed/huge.pem"), (64u << 20) + 1);

  struct Case {
    std::string file;
    std::string dirs;
    bool ca;
    bool other;
    std::string_view why;
  };
  const Case cases[] = {
      {roots.path("ca.pem"), roots.path("none"), true, false, "the file alone"},
      {roots.path("both.pem"), roots.path("none"), true, true, "every block of the file"},
      {roots.path("unended-first.pem"), roots.path("none"), true, false,
       "a block left unended does not hide the next"},
      {roots.path("rekeyed-first.pem"), roots.path("none"), true, false,
       "two authorities of one name: the one that signed is found"},
      {roots.path("ca.pem"), roots.path("missing") + ":" + roots.path("other"), true, true,
       "a missing directory is passed over"},
      {roots.path("ca.pem"), "::" + roots.path("other") + ":", true, true,
       "empty entries are passed over"},
      {roots.path("ca.pem"), roots.path("ca.pem"), true, false,
       "a file in the place of a directory is passed over"},
      {roots.path("rekeyed.pem"), roots.path("mixed"), true, false,
       "only the regular certificate files of a directory count"},
      {roots.path("ca.pem"), roots.path("mixed") + ":" + roots.path("mixed"), true, false,
       "the same directory twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Store store(X509_STORE_new());
    Failure failure = loadRoots(store.get(), {c.file, c.dirs});
    ASSERT_FALSE(failure) << failure.text;
    EXPECT_EQ(trusts(store.get(), pki().leaf.cert.get()), c.ca);
    EXPECT_EQ(trusts(store.get(), pki().untrusted.cert.get()), c.other);
  }
}

// A name that says "CN=test ca"; `type` is how the text is encoded, `text` the text itself.
X509_NAME* nameOf(int type, const char* text) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", type, reinterpret_cast<const unsigned char*>(text), -1, -1,
                             0);
  return name;
}

// OpenSSL holds two names equal when their canonical forms are: here the root's subject is
// written in another string type, case and spacing than the issuer its certificate names. A
// directory's roots are looked up by name, and that one must be found too.
TEST(LoadRootsTest, FindsARootWhoseNameIsWrittenAnotherWay) {
  Identity root = makeIdentity("placeholder", nullptr, nullptr);
  X509_NAME* subject = nameOf(V_ASN1_UTF8STRING, "  TEST   Ca ");
  X509_set_subject_name(root.cert.get(), subject);
  X509_set_issuer_name(root.cert.get(), subject);
  X509_NAME_free(subject);
  X509_sign(root.cert.get(), root.key.get(), EVP_sha256());
  Identity leaf = makeIdentity("leaf", &root, "DNS:localhost");
  X509_NAME* issuer = nameOf(V_ASN1_PRINTABLESTRING, "test ca");
  X509_set_issuer_name(leaf.cert.get(), issuer);
  X509_NAME_free(issuer);
  X509_sign(leaf.cert.get(), root.key.get(), EVP_sha256());
  ASSERT_EQ(
      X509_NAME_cmp(X509_get_subject_name(root.cert.get()), X509_get_issuer_name(leaf.cert.get())),
      0);

  RootsDir roots;
  fs::create_directories(roots.path("dir"));
  // Roots of the same shape (one CN) and another name come before it.
  writeFile(roots.path("dir/a-other.pem"), pemOf(pki().otherCa.cert.get()));
  writeFile(roots.path("dir/b-spaced.pem"), pemOf(root.cert.get()));
  Store store(X509_STORE_new());
  const std::string file = roots.path("dir/a-other.pem");
  ASSERT_FALSE(loadRoots(store.get(), {file, roots.path("dir")}));
  EXPECT_TRUE(trusts(store.get(), leaf.cert.get()));
  EXPECT_FALSE(trusts(store.get(), pki().leaf.cert.get()));
}

// A certificate named as a root is trusted also when it is not self-signed: an intermediate
// authority, or the server's own certificate.
TEST(LoadRootsTest, UnusableCertFileFails) {
  RootsDir roots;
  writeFile(roots.path("empty.pem"), "");
  writeFile(roots.path("notes.pem"), "These are not certificates.\n");
  writeFile(roots.path("key.pem"),
            "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n"
            "-----END PRIVATE KEY-----\n");
  writeFile(roots.path("unended.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
  writeFile(roots.path("damaged.pem"),
            "-----BEGIN CERTIFICATE-----\nMIIB!x\n"
            "-----END CERTIFICATE-----\n");
  writeFile(roots.path("not-der.pem"),
            "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n"
            "-----END CERTIFICATE-----\n");
  fs::create_directories(roots.path("bundle"));
  ASSERT_EQ(::mkfifo(roots.path("fifo").c_str(), 0600), 0);
  { std::ofstream(roots.path("huge.pem")) << ""; }
  fs::resize_file(roots.path("huge.pem"), (64u << 20) + 1);

  auto noCertificate = [&](std::string_view name) {
    return "SSL_CERT_FILE: " + roots.path(name) + " holds no PEM certificate";
  };
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {roots.path("missing.pem"),
       "SSL_CERT_FILE: open " + roots.path("missing.pem") + ": no such file or directory"},
      {roots.path("empty.pem/ca.pem"),
       "SSL_CERT_FILE: open " + roots.path("empty.pem/ca.pem") + ": not a directory"},
      {roots.path("bundle"), "SSL_CERT_FILE: read " + roots.path("bundle") + ": is a directory"},
      {"/dev/zero", "SSL_CERT_FILE: /dev/zero is not a regular file"},
      {roots.path("fifo"), "SSL_CERT_FILE: " + roots.path("fifo") + " is not a regular file"},
      {roots.path("huge.pem"),
       "SSL_CERT_FILE: " + roots.path("huge.pem") + " is larger than 64 MiB"},
      {roots.path("empty.pem"), noCertificate("empty.pem")},
      {roots.path("notes.pem"), noCertificate("notes.pem")},
      {roots.path("key.pem"), noCertificate("key.pem")},
      {roots.path("unended.pem"), noCertificate("unended.pem")},
      {roots.path("damaged.pem"), noCertificate("damaged.pem")},
      {roots.path("not-der.pem"), noCertificate("not-der.pem")},
  };
  for (const Case& c : cases) {
    Store store(X509_STORE_new());
    EXPECT_EQ(loadRoots(store.get(), {c.file, roots.path("none")}).text, c.expected);
  }
}

TEST(LoadRootsTest, SystemBundleWhenNoFileIsNamed) {
  std::string bundle = X509_get_default_cert_file();
  std::ifstream in(bundle);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos) GTEST_SKIP() << "no system bundle at " << bundle;
  BIO* bio = BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin));
  Cert root(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(root);
  RootsDir roots;
  Store store(X509_STORE_new());
  ASSERT_FALSE(loadRoots(store.get(), {"", roots.path("none")}));
  EXPECT_TRUE(trusts(store.get(), root.get(), false));
  EXPECT_FALSE(trusts(store.get(), pki().leaf.cert.get()));
}

}  // namespace
}  // namespace rulechat::http
