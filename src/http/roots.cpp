// The trusted roots: the PEM files read whole, their certificates kept as DER and indexed by
// subject name, parsed only when a verification asks for an issuer.
#include "http/roots.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file.h"

namespace rulechat::http {
namespace {

// A file of roots larger than this is refused: no real bundle comes near it, and reading one
// whole must not take the memory of the machine.
constexpr std::size_t kMaxRootsFileBytes = std::size_t{64} << 20;
constexpr std::string_view kMaxRootsFileText = "64 MiB";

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

// The shape of the DER name `name`: the object identifiers of its attribute types, RDN by RDN,
// those of one RDN in order; none when `name` does not have the shape of a name. Names that
// OpenSSL holds equal have the same shape, as X509_NAME_cmp compares canonical forms, which keep
// every type in its RDN (empty RDNs dropped) and change only the values: so a lookup need parse
// only the names of the shape it asks for.
std::optional<std::string> shapeOf(std::string_view name) {
  constexpr unsigned char kSequence = 0x30, kSet = 0x31, kObject = 0x06;
  constexpr std::size_t kMaxPart = 0xffff;
  // A count or a length, in two bytes, so that the parts of a shape never run together.
  auto appendSize = [](std::string& out, std::size_t size) {
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  };
  unsigned char tag = 0;
  std::string_view element, rdns, rest = name;
  if (!takeElement(rest, tag, element, rdns) || tag != kSequence || !rest.empty()) return {};
  std::string shape;
  std::vector<std::string_view> types;
  while (!rdns.empty()) {
    std::string_view set;
    if (!takeElement(rdns, tag, element, set) || tag != kSet) return {};
    types.clear();
    while (!set.empty()) {
      std::string_view fields, type;
      if (!takeElement(set, tag, element, fields) || tag != kSequence) return {};
      if (!takeElement(fields, tag, element, type) || tag != kObject) return {};
      if (type.size() > kMaxPart) return {};
      types.push_back(type);
    }
    if (types.empty()) continue;
    if (types.size() > kMaxPart) return {};
    std::sort(types.begin(), types.end());
    appendSize(shape, types.size());
    for (std::string_view type : types) {
      appendSize(shape, type.size());
      shape.append(type);
    }
  }
  return shape;
}

// The roots loaded, kept as DER until a check asks for an issuer by name: parsing a certificate
// whole costs far more than finding its name (OpenSSL decodes the public key), and a check needs
// one or two of the hundreds in a system's bundle. The names of a directory's roots are parsed
// only when a lookup asks for their shape, so that reading them costs the handshake beside it
// less.
struct RootIndex {
  struct Entry {
    std::string der;
    std::size_t subjectAt = 0, subjectSize = 0;        // where the subject name is in `der`
    std::optional<std::string> shape;                  // none: any lookup parses the name
    std::unique_ptr<X509_NAME, X509NameFree> subject;  // parsed, once a lookup needed it
    bool unparsable = false;  // the name could not be parsed: no lookup finds the entry
    bool added = false;       // handed to the store already
  };
  std::vector<Entry> entries;
  std::unordered_set<std::string> known;  // the DER of every entry, so that each is kept once
};

// The entry's subject name, parsed now if it was not; null when it cannot be.
const X509_NAME* parsedSubject(RootIndex::Entry& entry) {
  if (!entry.subject && !entry.unparsable) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data() + entry.subjectAt);
    entry.subject.reset(d2i_X509_NAME(nullptr, &bytes, static_cast<long>(entry.subjectSize)));
    entry.unparsable = !entry.subject;
  }
  return entry.subject.get();
}

// The shape of the name OpenSSL asks for; none when it cannot be encoded.
std::optional<std::string> shapeOf(const X509_NAME* name) {
  unsigned char* encoded = nullptr;
  const int size = i2d_X509_NAME(name, &encoded);
  if (size < 0) return {};
  std::optional<std::string> shape = shapeOf(
      std::string_view(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size)));
  OPENSSL_free(encoded);
  return shape;
}

// The lookup's answer to "which roots have this subject?": those of the index are parsed and
// added to the store, whose own search then finds them. `found` borrows the store's reference,
// as OpenSSL's lookups do (the caller takes its own).
int findRoot(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
             X509_OBJECT* found) {
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || !index || !store) return 0;
  bool added = false;
  const std::optional<std::string> wanted = shapeOf(name);
  for (RootIndex::Entry& entry : index->entries) {
    if (entry.added || (wanted && entry.shape && *entry.shape != *wanted)) continue;
    const X509_NAME* subject = parsedSubject(entry);
    if (!subject || X509_NAME_cmp(subject, name) != 0) continue;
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
// however many names lead to it.
struct RootsLoader {
  RootIndex& index;
  bool parseNames;  // see addCertificates
  std::set<FileId> filesRead;

  // Adds every PEM certificate of `text`; returns how many it held (also those known before).
  // With `parseNames`, a certificate whose subject name cannot be parsed is passed over now;
  // else the names are parsed as lookups need them.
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
      if (index.known.count(der) != 0) {
        ++count;
        continue;
      }
      RootIndex::Entry entry;
      entry.subjectAt = static_cast<std::size_t>(subject.data() - der.data());
      entry.subjectSize = subject.size();
      entry.shape = shapeOf(subject);
      entry.der = std::move(der);
      der = {};
      if (parseNames && !parsedSubject(entry)) continue;
      index.known.insert(entry.der);
      index.entries.push_back(std::move(entry));
      ++count;
    }
    ERR_clear_error();
    return count;
  }

  // Reads the file at `path` unless it was read before; `count` says how many certificates it
  // held.
  Failure addFile(const std::string& path, int& count) {
    FileId id;
    Result<std::string> read = readWholeFile(
        path, {.regularOnly = true, .maxBytes = kMaxRootsFileBytes, .maxText = kMaxRootsFileText},
        &id);
    if (read.failure) return std::move(read.failure);
    count = filesRead.insert(id).second ? addCertificates(read.value) : 0;
    return {};
  }

  // Adds the certificates of every regular file in `dir` that can be read; passes over the rest.
  void addDirectory(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return;
    while (dirent* entry = ::readdir(listing.get())) {
      if (entry->d_name[0] == '.') continue;
      std::string path = dir + "/" + entry->d_name;
      // Links are followed; most entries of a hashed directory are links to files that also
      // have a name of their own there, so each file is read once.
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (filesRead.count({info.st_dev, info.st_ino}) != 0) continue;
      int count = 0;
      (void)addFile(path, count);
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

}  // namespace

Failure loadRootsFile(X509_STORE* store, const RootSources& sources) {
  RootsLoader loader{indexOf(store), true, {}};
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

namespace {

// The certificates of the named directories.
void loadRootsDirectories(X509_STORE* store, const RootSources& sources) {
  RootsLoader loader{indexOf(store), false, {}};
  std::string_view rest = sources.certDirs;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty()) loader.addDirectory(std::string(dir));
  }
}

}  // namespace

const Failure kRootsOutOfMemory = outOfMemory(Stage::Sending);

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

}  // namespace rulechat::http
