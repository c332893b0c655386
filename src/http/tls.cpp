// TLS with OpenSSL: the trusted roots loaded once, the client context, and the handshake.
#include "http/tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file.h"
#include "http/url.h"
#include "text.h"

namespace rulechat::http {
namespace {

// ---------------------------------------------------------------------------------------------
// Trusted roots

// A file of roots larger than this is refused: no real bundle comes near it, and reading one
// whole must not take the memory of the machine.
constexpr std::size_t kMaxRootsFileBytes = std::size_t{64} << 20;
constexpr std::string_view kMaxRootsFileText = "64 MiB";

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the regular file at `path` whole, at most kMaxRootsFileBytes. Opening does not block (a
// FIFO would wait for a writer), and what is not a regular file is refused before any read.
Failure readRootsFile(const std::string& path, std::string& content, FileId& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failure{"open " + path + ": " + systemReason(errno)};
  FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Failure{"read " + path + ": " + systemReason(errno)};
  if (S_ISDIR(info.st_mode)) return Failure{"read " + path + ": " + systemReason(EISDIR)};
  if (!S_ISREG(info.st_mode)) return Failure{path + " is not a regular file"};
  std::string tooLarge = path + " is larger than " + std::string(kMaxRootsFileText);
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxRootsFileBytes) return Failure{tooLarge};
  id = {info.st_dev, info.st_ino};
  // The size is where reading starts: a file may grow while it is read, or (under /proc) say
  // it has none. One byte more than it says lets the read that finds the end come at once.
  content.resize(std::min(static_cast<std::size_t>(info.st_size) + 1, kMaxRootsFileBytes + 1));
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size > kMaxRootsFileBytes) return Failure{tooLarge};
      content.resize(std::min(std::max<std::size_t>(size * 2, 65536), kMaxRootsFileBytes + 1));
    }
    ssize_t got = ::read(fd, content.data() + size, content.size() - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure{"read " + path + ": " + systemReason(errno)};
    }
    size += static_cast<std::size_t>(got);
    // A read that stops short at the size the file said is at its end: no read more to find it.
    if (size == static_cast<std::size_t>(info.st_size) && size < content.size()) break;
  }
  if (size > kMaxRootsFileBytes) return Failure{tooLarge};
  content.resize(size);
  return {};
}

// The bytes of the base64 text `text` (line breaks and blanks allowed); false when it is not
// base64.
bool decodeBase64(std::string_view text, std::string& out) {
  // Each byte's value as a digit: 0-63, kSkip for blanks, kBad for the rest.
  static constexpr unsigned char kSkip = 64, kBad = 65;
  static constexpr auto kValues = [] {
    std::array<unsigned char, 256> values{};
    values.fill(kBad);
    constexpr std::string_view kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kDigits.size(); ++i) {
      values[static_cast<unsigned char>(kDigits[i])] = static_cast<unsigned char>(i);
    }
    for (char blank : {'\n', '\r', ' ', '\t'}) values[static_cast<unsigned char>(blank)] = kSkip;
    return values;
  }();
  while (!text.empty() &&
         (text.back() == '=' || kValues[static_cast<unsigned char>(text.back())] == kSkip)) {
    text.remove_suffix(1);
  }
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  unsigned int bits = 0;
  int count = 0;
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const stop = next + text.size();
  while (next != stop) {
    // Four digits at once where a group starts, as between the line breaks of PEM; a blank or a
    // bad byte among them has the bit of 64 set.
    if (count == 0 && stop - next >= 4) {
      const unsigned int a = kValues[next[0]], b = kValues[next[1]], c = kValues[next[2]],
                         d = kValues[next[3]];
      if ((a | b | c | d) < 64) {
        const unsigned int group = (a << 18) | (b << 12) | (c << 6) | d;
        out[size++] = static_cast<char>((group >> 16) & 0xff);
        out[size++] = static_cast<char>((group >> 8) & 0xff);
        out[size++] = static_cast<char>(group & 0xff);
        next += 4;
        continue;
      }
    }
    unsigned char value = kValues[*next++];
    if (value == kSkip) continue;
    if (value == kBad) return false;
    bits = (bits << 6) | value;
    if (++count == 4) {
      out[size++] = static_cast<char>((bits >> 16) & 0xff);
      out[size++] = static_cast<char>((bits >> 8) & 0xff);
      out[size++] = static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) return false;
  if (count == 2) out[size++] = static_cast<char>((bits >> 4) & 0xff);
  if (count == 3) {
    out[size++] = static_cast<char>((bits >> 10) & 0xff);
    out[size++] = static_cast<char>((bits >> 2) & 0xff);
  }
  out.resize(size);
  return size > 0;
}

// Takes one DER element (tag, length, contents) off the front of `rest` into `element`; false
// when `rest` does not start with a whole one.
bool takeElement(std::string_view& rest, unsigned char& tag, std::string_view& element,
                 std::string_view& contents) {
  if (rest.size() < 2) return false;
  tag = static_cast<unsigned char>(rest[0]);
  std::size_t length = static_cast<unsigned char>(rest[1]);
  std::size_t header = 2;
  if (length >= 0x80) {
    std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || rest.size() < 2 + octets) return false;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      length = (length << 8) | static_cast<unsigned char>(rest[2 + i]);
    }
    header += octets;
  }
  if (rest.size() - header < length) return false;
  element = rest.substr(0, header + length);
  contents = rest.substr(header, length);
  rest.remove_prefix(header + length);
  return true;
}

// The subject name of the DER certificate `der`, found by walking the certificate's outer
// fields; false when it does not have their shape.
bool subjectOf(std::string_view der, std::string_view& subject) {
  constexpr unsigned char kSequence = 0x30, kVersion = 0xa0;
  unsigned char tag = 0;
  std::string_view element, tbs, rest = der;
  if (!takeElement(rest, tag, element, tbs) || tag != kSequence) return false;
  rest = tbs;
  if (!takeElement(rest, tag, element, tbs) || tag != kSequence) return false;
  std::string_view fields = tbs, contents;
  if (fields.empty()) return false;
  if (static_cast<unsigned char>(fields[0]) == kVersion &&
      !takeElement(fields, tag, element, contents)) {
    return false;
  }
  // The serial number, the signature's algorithm, the issuer and the validity come first.
  for (int skip = 0; skip < 4; ++skip) {
    if (!takeElement(fields, tag, element, contents)) return false;
  }
  if (!takeElement(fields, tag, subject, contents) || tag != kSequence) return false;
  return true;
}

struct X509NameFree {
  void operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
};

// The roots loaded, kept as DER with their subject names until a check asks for an issuer by
// name: parsing a certificate whole costs far more than finding its name (OpenSSL decodes the
// public key), and a check needs one or two of the hundreds in a system's bundle.
struct RootIndex {
  struct Entry {
    std::string der;
    std::unique_ptr<X509_NAME, X509NameFree> subject;
    bool added = false;  // handed to the store already
  };
  std::vector<Entry> entries;
  std::unordered_set<std::string> known;  // the DER of every entry, so that each is kept once
};

// The lookup's answer to "which roots have this subject?": those of the index are parsed and
// added to the store, whose own search then finds them. `found` borrows the store's reference,
// as OpenSSL's lookups do (the caller takes its own).
int findRoot(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
             X509_OBJECT* found) {
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || !index || !store) return 0;
  bool added = false;
  for (RootIndex::Entry& entry : index->entries) {
    if (entry.added || X509_NAME_cmp(entry.subject.get(), name) != 0) continue;
    entry.added = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(entry.der.size()));
    if (!certificate) continue;
    if (X509_STORE_add_cert(store, certificate) == 1) added = true;
    X509_free(certificate);
  }
  ERR_clear_error();
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* object =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509_STORE_unlock(store);
  X509* certificate = object ? X509_OBJECT_get0_X509(object) : nullptr;
  if (!certificate || X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
  X509_free(certificate);
  return 1;
}

void freeRootIndex(X509_LOOKUP* lookup) {
  delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// The lookup method is made once for the run and never changes.
X509_LOOKUP_METHOD* rootIndexMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("rulechat roots");
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made, findRoot);
      X509_LOOKUP_meth_set_free(made, freeRootIndex);
    }
    return made;
  }();
  return method;
}

// Gathers the roots of the files read into the index, each certificate once, and each file once
// however many names lead to it. Threads may share a loader: the index and the files read are
// changed under its lock.
struct RootsLoader {
  RootIndex& index;
  std::set<FileId> filesRead;
  std::mutex lock;

  // Whether the file `id` was not read before; it then counts as read.
  bool claim(FileId id) {
    std::lock_guard held(lock);
    return filesRead.insert(id).second;
  }

  bool known(const std::string& der) {
    std::lock_guard held(lock);
    return index.known.count(der) != 0;
  }

  // Adds the entry unless another thread added the same certificate meanwhile.
  void keep(std::string der, std::unique_ptr<X509_NAME, X509NameFree> subject) {
    std::lock_guard held(lock);
    if (index.known.insert(der).second) {
      index.entries.push_back({std::move(der), std::move(subject)});
    }
  }

  // Adds every PEM certificate of `text`; returns how many it held (also those known before).
  int addCertificates(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    std::string der;
    // A block that begins again before it ends gives way to the later beginning, so that a
    // damaged block does not take the next one with it. `end` is the first end marker after
    // the current beginning; each part of the text is searched once.
    std::size_t end = 0;
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos;) {
      std::size_t start = at + kBegin.size();
      if (end < start) end = text.find(kEnd, start);
      if (end == std::string_view::npos) break;
      std::size_t later = text.find(kBegin, start);
      at = later;
      if (later < end) continue;
      std::string_view body = text.substr(start, end - start);
      std::string_view subject;
      if (!decodeBase64(body, der) || !subjectOf(der, subject)) continue;
      if (known(der)) {
        ++count;
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(subject.data());
      std::unique_ptr<X509_NAME, X509NameFree> name(
          d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subject.size())));
      if (!name) continue;
      keep(std::move(der), std::move(name));
      der = {};
      ++count;
    }
    ERR_clear_error();
    return count;
  }

  // Reads the file at `path` unless it was read before; `count` says how many certificates it
  // held.
  Failure addFile(const std::string& path, int& count) {
    std::string content;
    FileId id;
    if (Failure failure = readRootsFile(path, content, id)) return failure;
    count = claim(id) ? addCertificates(content) : 0;
    return {};
  }

  // Adds the certificates of every regular file of `paths` that can be read and passes over the
  // rest; the threads sharing the loader take the paths one at a time from `next`.
  void addFiles(const std::vector<std::string>& paths, std::atomic<std::size_t>& next) {
    std::string content;
    for (std::size_t at = next++; at < paths.size(); at = next++) {
      // Links are followed; most entries of a hashed directory are links to files that also
      // have a name of their own there, so each file is read once.
      struct stat info {};
      if (::stat(paths[at].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (!claim({info.st_dev, info.st_ino})) continue;
      FileId id;
      if (!readRootsFile(paths[at], content, id)) addCertificates(content);
    }
  }
};

// The store's index of roots, made at the first use.
RootIndex& indexOf(X509_STORE* store) {
  // A store keeps one lookup of each method: loading into it again adds to the same index.
  X509_LOOKUP_METHOD* method = rootIndexMethod();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (!lookup) throw std::bad_alloc();
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (!index) {
    index = new RootIndex;
    X509_LOOKUP_set_method_data(lookup, index);
  }
  return *index;
}

// The bundle, and the system's hashed directory when no directories are named.
Failure loadRootsFile(X509_STORE* store, const RootSources& sources) {
  RootsLoader loader{indexOf(store), {}, {}};
  if (!sources.certFile.empty()) {
    int count = 0;
    if (Failure failure = loader.addFile(sources.certFile, count)) {
      return Failure{"SSL_CERT_FILE: " + failure.text};
    }
    if (count == 0) {
      return Failure{"SSL_CERT_FILE: " + sources.certFile + " holds no PEM certificate"};
    }
  } else {
    // A system without a bundle is no failure here: the certificate check then says what lacks.
    int count = 0;
    (void)loader.addFile(X509_get_default_cert_file(), count);
  }

  if (sources.certDirs.empty()) {
    // The system's directory is hashed: a lookup there finds an issuer by its name when a check
    // needs one, so nothing is read now.
    X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (directory) X509_LOOKUP_add_dir(directory, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    ERR_clear_error();
  }
  return {};
}

// The certificates of the named directories. Their files are many and small, and the first
// handshake waits for them: a few threads read them at once.
void loadRootsDirectories(X509_STORE* store, const RootSources& sources) {
  std::vector<std::string> paths;
  std::string_view rest = sources.certDirs;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(std::string(dir).c_str()), ::closedir);
    if (!listing) continue;
    while (dirent* entry = ::readdir(listing.get())) {
      if (entry->d_name[0] != '.') paths.push_back(std::string(dir) + "/" + entry->d_name);
    }
  }
  constexpr std::size_t kFilesPerThread = 32, kMaxThreads = 4;
  RootsLoader loader{indexOf(store), {}, {}};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> outOfMemory{false};
  auto read = [&] {
    try {
      loader.addFiles(paths, next);
    } catch (const std::exception&) {
      outOfMemory = true;
      next = paths.size();
    }
  };
  std::vector<std::thread> helpers;
  try {
    const std::size_t wanted = std::min(paths.size() / kFilesPerThread, kMaxThreads - 1);
    helpers.reserve(wanted);
    while (helpers.size() < wanted) helpers.emplace_back(read);
  } catch (const std::exception&) {
    // Fewer helpers, or none: this thread reads what they do not.
  }
  read();
  for (std::thread& helper : helpers) helper.join();
  if (outOfMemory) throw std::bad_alloc();
}

const Failure kRootsOutOfMemory{"loading the trusted roots: out of memory"};

// Reads the named directories into `store` on a thread of its own, while the caller goes on to
// resolve the name and connect; without a thread to be had, at the first handshake.
std::future<Failure> loadRootsDirectoriesLater(X509_STORE* store, RootSources sources) {
  auto load = [store, sources = std::move(sources)] {
    try {
      loadRootsDirectories(store, sources);
      return Failure{};
    } catch (const std::exception&) {
      ERR_clear_error();
      return kRootsOutOfMemory;
    }
  };
  try {
    return std::async(std::launch::async, load);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, load);
  }
}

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
// The handshake

// OpenSSL's first queued error as words, the queue then cleared.
std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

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
      return "TLS handshake failed: " + systemReason(savedErrno);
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
  return "TLS handshake failed: " + openSslReason();
}

Result<Protocol> runHandshake(TlsContext& context, Stream& stream, std::string_view host,
                              Offer offer, bool intoProxy, std::chrono::milliseconds limit) {
  if (!context.ctx) {
    return {{}, context.failure ? context.failure : Failure{"TLS: no context"}};
  }
  if (context.directories.valid()) context.failure = context.directories.get();
  if (context.failure) return {{}, context.failure};
  ERR_clear_error();
  Ssl ssl(SSL_new(context.ctx.get()));
  if (!ssl) return {{}, Failure{"TLS handshake failed: " + openSslReason()}};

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
  if (!alpnSet) return {{}, Failure{"TLS handshake failed: " + openSslReason()}};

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
  if (!bio) return {{}, Failure{"TLS handshake failed: " + openSslReason()}};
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
    return {{}, Failure{"TLS handshake failed: " + openSslReason()}};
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

RootSources rootSourcesFromEnvironment() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  return {file ? file : "", dirs ? dirs : ""};
}

Failure loadRoots(X509_STORE* store, const RootSources& sources) {
  try {
    if (Failure failure = loadRootsFile(store, sources)) return failure;
    loadRootsDirectories(store, sources);
    return {};
  } catch (const std::exception&) {
    ERR_clear_error();
    return kRootsOutOfMemory;
  }
}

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
    return {{}, Failure{"TLS handshake failed: out of memory"}};
  }
}

Result<Protocol> handshake(TlsContext& context, Stream& stream, std::string_view host, Offer offer,
                           bool intoProxy) {
  return handshakeWithin(context, stream, host, offer, intoProxy, kHandshakeLimit);
}

}  // namespace rulechat::http
