// The trusted roots the peer's certificate is verified against: where they come from and how
// they are added to OpenSSL's store.
#pragma once

#include <openssl/x509.h>

#include <future>
#include <string>

#include "failure.h"

namespace rulechat::http {

// Where the trusted roots come from, as the environment gives them (unset reads as empty).
struct RootSources {
  std::string certFile;  // SSL_CERT_FILE: a PEM bundle, in place of the system's bundle
  std::string certDirs;  // SSL_CERT_DIR: directories separated by ':', in place of the system's
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR.
RootSources rootSourcesFromEnvironment();

// Adds the trusted roots to `store`: the bundle `sources.certFile`, else the system's bundle;
// and every certificate in the regular files of the `sources.certDirs` directories (empty entries
// of the list skipped), else a lookup in the system's hashed directory at verification time. A
// directory of the list that does not exist or cannot be listed, and a file in one that cannot
// be read, is too large or holds no certificate, are passed over; a file reached by several
// names is read once. Fails, naming the variable and the file, when `certFile` cannot be read,
// is not a regular file, is larger than 64 MiB or holds no PEM certificate; what was added until
// then stays.
Failure loadRoots(X509_STORE* store, const RootSources& sources);

// loadRoots in two parts, for a context that reads the directories while it connects. The
// first adds the bundle, and the system's hashed directory when no directories are named; it
// throws std::bad_alloc when memory runs out.
Failure loadRootsFile(X509_STORE* store, const RootSources& sources);

// Reads the named directories into `store` on a thread of its own, while the caller goes on to
// resolve the name and connect; without a thread to be had, at the first handshake.
std::future<Failure> loadRootsDirectoriesLater(X509_STORE* store, RootSources sources);

// The failure of loading the roots when memory runs out.
extern const Failure kRootsOutOfMemory;

}  // namespace rulechat::http
