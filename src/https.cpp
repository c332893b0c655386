// One HTTPS POST over libcurl: the shared connection pool, trusted roots, proxies, redirects,
// gzip, time limits and the few cases where a request may be sent again.
#include "https.h"

#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "file.h"
#include "proxy.h"
#include "version.h"

namespace rulechat::https {
namespace {

// A chain of redirects stops after this many requests in all.
constexpr int kMaxRequests = 10;
// A request refused unprocessed by an HTTP/2 server is tried at most this many times.
constexpr int kMaxAttempts = 8;
// The answer's header block may take at most this many bytes.
constexpr std::size_t kMaxHeadBytes = 10485760;
// An answer's body reserves at most this much up front, whatever Content-Length claims.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

// Time limits on setting up a connection, in seconds, measured apart.
constexpr long kConnectSeconds = 30;  // name resolution and TCP connect
constexpr long kTunnelSeconds = 60;   // a proxy's answer to CONNECT
constexpr long kTlsSeconds = 10;      // the TLS handshake with the service

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Trusted roots

// Appends every PEM certificate block of `text` to `out`; returns how many there were.
int appendCertificates(std::string_view text, std::string& out) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    std::size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    out.append(text.substr(at, end - at)).push_back('\n');
    at = end;
    ++count;
  }
  return count;
}

// The roots to trust: libcurl's defaults when neither SSL_CERT_FILE nor SSL_CERT_DIR is set;
// otherwise one PEM blob of the named bundle (else the system's) and of every certificate file in
// the named directories (else the system's directory stays in use).
struct TrustedRoots {
  bool custom = false;
  bool keepSystemDirectory = true;
  std::string pem;
  Failure failure;
};

TrustedRoots loadTrustedRoots(CURL* probe) {
  TrustedRoots roots;
  const char* fileVariable = std::getenv("SSL_CERT_FILE");
  const char* dirVariable = std::getenv("SSL_CERT_DIR");
  std::string file = fileVariable ? fileVariable : "";
  std::string dirs = dirVariable ? dirVariable : "";
  if (file.empty() && dirs.empty()) return roots;
  roots.custom = true;

  if (!file.empty()) {
    Result<std::string> bundle = readWholeFile(file);
    if (bundle.failure) {
      roots.failure.text = "SSL_CERT_FILE: " + bundle.failure.text;
      return roots;
    }
    if (appendCertificates(bundle.value, roots.pem) == 0) {
      roots.failure.text = "SSL_CERT_FILE: " + file + " holds no PEM certificate";
      return roots;
    }
  } else {
    char* systemBundle = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemBundle);
    if (systemBundle) {
      Result<std::string> bundle = readWholeFile(systemBundle);
      appendCertificates(bundle.value, roots.pem);
    }
  }

  if (dirs.empty()) return roots;
  roots.keepSystemDirectory = false;
  std::string_view rest = dirs;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) {
      roots.failure.text =
          "SSL_CERT_DIR: cannot read directory " + dir + ": " + systemReason(errno);
      return roots;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing.get())) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      // Directories hold other things too (subdirectories, notes): only regular files are read,
      // and those that hold no certificate are passed over.
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      Result<std::string> content = readWholeFile(path);
      if (content.failure) {
        roots.failure.text = "SSL_CERT_DIR: " + content.failure.text;
        return roots;
      }
      appendCertificates(content.value, roots.pem);
    }
  }
  return roots;
}

// ---------------------------------------------------------------------------------------------
// Handles

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// ---------------------------------------------------------------------------------------------
// Addresses

struct Address {
  std::string text;       // the whole address, without user name and password
  std::string scheme;     // lower case
  std::string host;       // without brackets
  std::string hostField;  // for the Host field: brackets kept, and a port other than the default
  int port = 443;
};

Result<Address> parseAddress(std::string_view text) {
  Url url(curl_url());
  std::string copy(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    return {{}, Failure{"not a valid address"}};
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    std::string result;
    if (curl_url_get(url.get(), which, &value, flags) == CURLUE_OK && value) result = value;
    curl_free(value);
    return result;
  };
  Result<Address> result;
  Address& address = result.value;
  address.scheme = part(CURLUPART_SCHEME);
  address.hostField = part(CURLUPART_HOST);
  if (address.hostField.empty()) return {{}, Failure{"no host in the address"}};
  std::string port = part(CURLUPART_PORT);
  if (!port.empty()) address.hostField += ":" + port;
  address.port = std::atoi(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  address.host =
      address.hostField.substr(0, address.hostField.size() - (port.empty() ? 0 : port.size() + 1));
  if (address.host.size() > 2 && address.host.front() == '[') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  address.text = part(CURLUPART_URL);
  return result;
}

// True when `host` is `origin` or one of its subdomains.
bool withinHost(std::string_view host, std::string_view origin) {
  if (equalsIgnoringCase(host, origin)) return true;
  return host.size() > origin.size() && host[host.size() - origin.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - origin.size()), origin);
}

// ---------------------------------------------------------------------------------------------
// gzip

// Unpacks a gzip body as it arrives; several members in a row are read as one stream. One is kept
// for the whole run and restarted for each answer.
struct Gunzip {
  z_stream stream{};
  bool started = false;
  bool atMemberEnd = true;  // no member begun, or the last one ended

  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (started) inflateEnd(&stream);
  }

  // Makes ready for a new body.
  void restart() noexcept { atMemberEnd = true; }

  // Appends the unpacked bytes of `input` to `out`; returns a failure for a corrupt stream.
  Failure feed(std::string_view input, std::string& out) {
    if (!started) {
      if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Failure{"gzip: cannot start"};
      started = true;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    unsigned char chunk[65536];
    while (stream.avail_in > 0) {
      if (atMemberEnd) {
        inflateReset(&stream);
        atMemberEnd = false;
      }
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      int status = inflate(&stream, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream.avail_out);
      if (status == Z_STREAM_END) {
        atMemberEnd = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return Failure{std::string("gzip: ") + (stream.msg ? stream.msg : "corrupt data")};
      }
    }
    return {};
  }

  // A failure when the body ended inside a member.
  Failure finish() const { return atMemberEnd ? Failure{} : Failure{"gzip: unexpected EOF"}; }
};

// ---------------------------------------------------------------------------------------------
// Header field lists

// A header field list that libcurl reads in place. Its lines and nodes are kept from one request
// to the next, so a request's list is built without allocating once the lines have their room.
class FieldList {
 public:
  void clear() noexcept { size_ = 0; }

  // Appends the line made of `pieces`, one after another.
  void add(std::initializer_list<std::string_view> pieces) {
    if (size_ == lines_.size()) lines_.emplace_back();
    std::string& line = lines_[size_++];
    line.clear();
    for (std::string_view piece : pieces) line.append(piece);
  }

  std::size_t size() const noexcept { return size_; }
  std::string_view line(std::size_t index) const noexcept { return lines_[index]; }

  // Sorts the lines from `first` on.
  void sortFrom(std::size_t first) {
    std::sort(lines_.begin() + static_cast<std::ptrdiff_t>(first),
              lines_.begin() + static_cast<std::ptrdiff_t>(size_));
  }

  // The list for CURLOPT_HTTPHEADER, valid until the list next changes.
  curl_slist* get() {
    nodes_.resize(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      nodes_[i].data = lines_[i].data();
      nodes_[i].next = i + 1 < size_ ? &nodes_[i + 1] : nullptr;
    }
    return size_ == 0 ? nullptr : nodes_.data();
  }

 private:
  std::vector<std::string> lines_;  // the first size_ are in use
  std::vector<curl_slist> nodes_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The pool

// The process-wide state that outlives an exchange: libcurl itself, one easy handle that carries
// each request in turn and keeps the connection cache (with TLS sessions and resolved names),
// and what the environment says about proxies and trusted roots, read once at the first exchange.
struct Transfer;

struct Pool {
  Easy easy;
  Transfer* current = nullptr;  // the transfer under way, which every callback works on
  proxy::Environment environment;
  TrustedRoots roots;
  // The first address of the last request and the proxy that reaches it: every exchange of a
  // run goes to the same endpoint, so they are worked out once.
  std::optional<std::string> routedUrl;
  Result<Address> endpoint;
  Result<proxy::Proxy> endpointProxy;
  // What each request fills in afresh: its header fields in the order of each protocol, libcurl's
  // account of a failure, and the unpacking of a gzip-encoded answer.
  FieldList http1Fields;
  FieldList http2Fields;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Gunzip gunzip;

  Pool();
  ~Pool() {
    easy.reset();
    curl_global_cleanup();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void route(std::string_view url) {
    if (routedUrl == url) return;
    routedUrl = url;
    endpoint = parseAddress(url);
    if (!endpoint.failure) {
      endpointProxy = proxy::proxyFor(environment, endpoint.value.host, endpoint.value.port);
    }
  }
};

Pool& pool() {
  static Pool instance;
  return instance;
}

// ---------------------------------------------------------------------------------------------
// One request of a redirect chain, and what its callbacks gather

struct Hop {
  Address address;
  bool post = true;           // else a GET without a body
  bool authorization = true;  // false once the chain has left the first host
  std::string referer;        // the previous address, on every hop after the first
};

struct Transfer {
  CURL* handle = nullptr;
  bool viaTunnel = false;  // an http or https proxy is asked for a tunnel first

  // The body, fed through a callback so that a rewind can be refused once bytes went out.
  std::span<const std::string_view> body;
  std::size_t sent = 0;
  bool http2 = false;           // the connection speaks HTTP/2, as the TLS handshake settled
  bool connectionDied = false;  // a connection that carried the request was found broken
  int* attempts = nullptr;
  curl_slist* http2Fields = nullptr;  // the same fields in the order used over HTTP/2

  // Setting up the connection, which libcurl may do more than once in one transfer when it
  // retries. Times are microseconds from the start of the transfer.
  bool requestUnderway = false;  // the connection stands and the request is going out
  curl_off_t setUpStartAt = 0;   // when the connection now being set up was begun
  curl_off_t tunnelDoneAt = 0;   // when the proxy opened the tunnel
  curl_off_t tlsStartAt = 0;     // when the TLS handshake with the service began
  std::string timeout;           // why the set-up was given up

  // The answer.
  Response response;
  long headStatus = 0;  // status of the head being read
  std::size_t headBytes = 0;
  bool headDone = false;  // the final answer's header block has been read whole
  bool encodingSeen = false;
  Gunzip* gunzip = nullptr;  // the pool's, when the answer is gzip-encoded
  Failure readFailure;       // set when the body could not be taken in
  Failure headFailure;       // set when the head was refused
};

// Every callback is handed the pool, whose handle stays set up from one request to the next,
// and works on the transfer under way.
Transfer& underway(void* pool) { return *static_cast<Pool*>(pool)->current; }

curl_off_t timeInfo(CURL* handle, CURLINFO which) {
  curl_off_t value = 0;
  curl_easy_getinfo(handle, which, &value);
  return value;
}

// The status code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 200".
long statusOf(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = underway(user);
  std::string_view line(data, size * count);
  // Until the request is under way, a head is the proxy's answer to CONNECT.
  if (!transfer.requestUnderway) {
    if (trim(line).empty()) {
      transfer.tunnelDoneAt = timeInfo(transfer.handle, CURLINFO_TOTAL_TIME_T);
    }
    return line.size();
  }
  transfer.headBytes += line.size();
  if (transfer.headBytes > kMaxHeadBytes) {
    transfer.headFailure.text =
        "the answer's header block is larger than " + std::to_string(kMaxHeadBytes) + " bytes";
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer may come before the final one.
    transfer.headStatus = statusOf(line);
    transfer.headBytes = line.size();
    transfer.encodingSeen = false;
    transfer.gunzip = nullptr;
  } else if (trim(line).empty()) {
    if (transfer.headStatus >= 200) transfer.headDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Encoding") && !transfer.encodingSeen) {
      // Only gzip was asked for, so only gzip is unpacked.
      transfer.encodingSeen = true;
      if (equalsIgnoringCase(value, "gzip")) {
        Gunzip& gunzip = static_cast<Pool*>(user)->gunzip;
        gunzip.restart();
        transfer.gunzip = &gunzip;
      }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      std::size_t length = 0;
      bool digits = !value.empty();
      for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), kMaxReserve);
      }
      if (digits) transfer.response.body.reserve(length);
    }
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = underway(user);
  std::string_view chunk(data, size * count);
  if (!transfer.gunzip) {
    transfer.response.body.append(chunk);
    return chunk.size();
  }
  transfer.readFailure = transfer.gunzip->feed(chunk, transfer.response.body);
  return transfer.readFailure ? 0 : chunk.size();
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = underway(user);
  std::size_t room = size * count;
  std::size_t written = 0;
  std::size_t skip = transfer.sent;  // of the parts, what went out already
  for (std::string_view part : transfer.body) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    std::size_t n = std::min(room - written, part.size() - skip);
    std::memcpy(buffer + written, part.data() + skip, n);
    written += n;
    skip = 0;
    if (written == room) break;
  }
  transfer.sent += written;
  return written;
}

// libcurl rewinds the body to send it again, both when a kept-open connection died and when an
// HTTP/2 server refused the stream, and tells the two apart no further. Once any of the body went
// out, only the refusal is safe to repeat: a connection that broke may have carried the whole
// request to a server that acted on it. A refused stream leaves its connection standing.
int onRewind(void* user, curl_off_t offset, int origin) {
  Transfer& transfer = underway(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (transfer.sent == 0) return CURL_SEEKFUNC_OK;
  if (!transfer.http2 || transfer.connectionDied || *transfer.attempts >= kMaxAttempts) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ++*transfer.attempts;
  transfer.sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Closes a socket for libcurl, noting first whether the connection had broken under a request:
// by then the peer has reset or closed it, while a connection closed only because the server
// refused a stream is still established. libcurl keeps this callback with each pooled
// connection, so it reaches the transfer through the pool, which outlives them all.
int onCloseSocket(void* user, curl_socket_t socket) {
  auto& shared = *static_cast<Pool*>(user);
  if (Transfer* transfer = shared.current; transfer && transfer->requestUnderway) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
      transfer->connectionDied = true;
    }
  }
  return ::close(socket);
}

// Called once the connection stands, before the request goes out: the protocol is settled, so
// the header fields can be put in the order that protocol's peers expect.
int onConnected(void* user, char*, char*, int, int) {
  Transfer& transfer = underway(user);
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
    transfer.http2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  }
  if (transfer.http2) curl_easy_setopt(transfer.handle, CURLOPT_HTTPHEADER, transfer.http2Fields);
  transfer.requestUnderway = true;
  return CURL_PREREQFUNC_OK;
}

// Marks the start of the TLS handshake with the service: libcurl sets up the TLS context once the
// connection below it (TCP, and a proxy's tunnel) stands.
CURLcode onTlsStart(CURL*, void*, void* user) {
  Transfer& transfer = underway(user);
  if (transfer.tlsStartAt == 0)
    transfer.tlsStartAt = timeInfo(transfer.handle, CURLINFO_TOTAL_TIME_T);
  return CURLE_OK;
}

// Keeps the set-up within its limits, measured apart: resolving and connecting, a proxy's tunnel,
// and the TLS handshake each have their own.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& transfer = underway(user);
  CURL* handle = transfer.handle;
  if (transfer.requestUnderway) return 0;
  constexpr curl_off_t kSecond = 1000000;
  curl_off_t now = timeInfo(handle, CURLINFO_TOTAL_TIME_T);
  curl_off_t settingUp = now - transfer.setUpStartAt;
  auto seconds = [](long count) { return std::to_string(count) + " seconds"; };
  // libcurl does not say when the TCP connection to a proxy stands, so connecting to it and its
  // tunnel share one limit.
  curl_off_t tlsStart = transfer.viaTunnel ? transfer.tunnelDoneAt : transfer.tlsStartAt;
  if (transfer.viaTunnel && transfer.tunnelDoneAt == 0) {
    if (settingUp > (kConnectSeconds + kTunnelSeconds) * kSecond) {
      transfer.timeout =
          "the proxy did not open a tunnel within " + seconds(kConnectSeconds + kTunnelSeconds);
    }
  } else if (tlsStart == 0) {
    if (settingUp > kConnectSeconds * kSecond) {
      transfer.timeout = "timed out after " + seconds(kConnectSeconds) + " connecting";
    }
  } else if (now - tlsStart > kTlsSeconds * kSecond) {
    transfer.timeout = "TLS handshake timed out after " + seconds(kTlsSeconds);
  }
  return transfer.timeout.empty() ? 0 : 1;
}

// Sets the number of keep-alive probes, for which libcurl has no option. A socket opened after the
// request went out means libcurl is connecting again to retry: its set-up starts afresh.
int onSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
  Transfer& transfer = underway(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int probes = 9;
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  if (transfer.requestUnderway) {
    transfer.requestUnderway = false;
    transfer.setUpStartAt = timeInfo(transfer.handle, CURLINFO_TOTAL_TIME_T);
    transfer.tunnelDoneAt = 0;
    transfer.tlsStartAt = 0;
  }
  return CURL_SOCKOPT_OK;
}

// A header value may not hold a control character other than tab: it could end the field early
// and smuggle in others.
bool validFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::size_t bodySize(const Request& request) {
  std::size_t size = 0;
  for (std::string_view part : request.body) size += part.size();
  return size;
}

// Fills in the header fields of a hop in the order of each protocol. Over HTTP/1.1: Host,
// User-Agent, Content-Length, the caller's fields and Referer sorted by name, Accept-Encoding.
// Over HTTP/2: the caller's fields, Referer, Content-Length, Accept-Encoding, User-Agent. The
// empty "Accept:" and "Expect:" keep libcurl from adding its own.
void setFields(Pool& shared, const Request& request, const Hop& hop, std::size_t bodyBytes) {
  FieldList& http1 = shared.http1Fields;
  FieldList& http2 = shared.http2Fields;
  // The caller's fields and Referer, sorted, are written once into the HTTP/2 list and copied
  // from there.
  http2.clear();
  http2.add({"Host: ", hop.address.hostField});
  for (const Field& field : request.fields) {
    if (!hop.authorization && equalsIgnoringCase(field.name, "Authorization")) continue;
    http2.add({field.name, ": ", field.value});
  }
  if (!hop.referer.empty()) http2.add({"Referer: ", hop.referer});
  http2.sortFrom(1);
  const std::size_t ownEnd = http2.size();

  char digits[24];
  char* digitsEnd = std::to_chars(std::begin(digits), std::end(digits), bodyBytes).ptr;
  std::string_view length(digits, static_cast<std::size_t>(digitsEnd - digits));
  constexpr std::string_view kAgent = "User-Agent: rulechat/";
  http1.clear();
  http1.add({http2.line(0)});
  http1.add({kAgent, kVersion});
  if (hop.post) http1.add({"Content-Length: ", length});
  for (std::size_t i = 1; i < ownEnd; ++i) http1.add({http2.line(i)});
  if (hop.post) http2.add({"Content-Length: ", length});
  for (FieldList* list : {&http1, &http2}) list->add({"Accept-Encoding: gzip"});
  http2.add({kAgent, kVersion});
  for (FieldList* list : {&http1, &http2}) {
    list->add({"Accept:"});
    list->add({"Expect:"});
  }
}

std::string causeOf(CURLcode code, const char* errorBuffer) {
  std::string_view text = trim(errorBuffer);
  if (code == CURLE_SEND_FAIL_REWIND) {
    return "the connection closed before an answer came, after the request had gone out; it was "
           "not sent again";
  }
  // libcurl holds at most 300 KiB of header block over HTTP/1.1 and about 128 KiB over HTTP/2;
  // over HTTP/2 it says so only as a failed nghttp2 callback.
  if (text.starts_with("Too large response headers")) {
    return "the answer's header block is larger than libcurl accepts (300 KiB over HTTP/1.1)";
  }
  if (text.find("nghttp2_session_mem_recv() returned -902") != std::string_view::npos) {
    return "the answer's header block is larger than libcurl accepts (about 128 KiB over HTTP/2)";
  }
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

// What one request of the chain came to.
struct Attempt {
  CURLcode code = CURLE_OK;
  std::string cause;  // for a failure
  Transfer transfer;
  std::string redirect;  // the next address, for a redirect answer
};

// The settings that every request shares, made once: the handle keeps them from one request to
// the next, and its callbacks reach the transfer under way through the pool.
Pool::Pool() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  environment = proxy::readEnvironment();
  easy.reset(curl_easy_init());
  roots = loadTrustedRoots(easy.get());
  CURL* handle = easy.get();
  if (!handle) return;
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, onUpload);
  curl_easy_setopt(handle, CURLOPT_READDATA, this);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, onRewind);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
  // Only gzip is asked for, and it is unpacked here, so libcurl decodes nothing itself.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);

  // Connections: the limits of the pool, keep-alive probes, and the set-up time limits, which
  // the progress callback measures apart; libcurl's own limit only backs them up.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   kConnectSeconds + kTunnelSeconds + kTlsSeconds + 1);
  // The proxy is decided for each request, so libcurl is told exactly which one, or none, and
  // no exceptions; a proxy's credentials go by Basic.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));

  if (roots.custom) {
    curl_blob blob{roots.pem.data(), roots.pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    if (!roots.keepSystemDirectory) {
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    }
  }
}

void perform(Pool& shared, const Request& request, const Hop& hop, const proxy::Proxy& via,
             int& attempts, Attempt& attempt) {
  CURL* handle = shared.easy.get();
  if (!handle) {
    attempt.code = CURLE_OUT_OF_MEMORY;
    attempt.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return;
  }
  const std::size_t bodyBytes = bodySize(request);
  setFields(shared, request, hop, bodyBytes);
  Transfer& transfer = attempt.transfer;
  transfer.handle = handle;
  if (hop.post) transfer.body = request.body;
  transfer.attempts = &attempts;
  transfer.http2Fields = shared.http2Fields.get();
  transfer.viaTunnel = !via.url.empty() && !via.url.starts_with("socks");

  // What may differ from one request to the next: the address, the fields, the method and body,
  // and the proxy with its credentials.
  curl_easy_setopt(handle, CURLOPT_URL, hop.address.text.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, shared.http1Fields.get());
  if (hop.post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyBytes));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, via.url.c_str());
  bool credentials = !via.userName.empty() || !via.password.empty();
  curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, credentials ? via.userName.c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, credentials ? via.password.c_str() : nullptr);

  shared.current = &transfer;
  attempt.code = curl_easy_perform(handle);
  shared.current = nullptr;
  // The lists are rebuilt for the next request: libcurl may not keep pointing at them.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  if (attempt.code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    char* next = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      attempt.redirect = next;
    }
  } else if (!transfer.timeout.empty()) {
    attempt.cause = transfer.timeout;
  } else if (transfer.headFailure) {
    attempt.cause = transfer.headFailure.text;
  } else {
    attempt.cause = causeOf(attempt.code, shared.errorBuffer);
  }
  transfer.handle = nullptr;
}

// An HTTP/2 server that shuts the connection down before taking a stream up leaves libcurl with
// CURLE_HTTP2 and nothing said: the request never reached it, so it may go again.
bool unprocessed(const Attempt& attempt) {
  return attempt.code == CURLE_HTTP2 && attempt.cause == curl_easy_strerror(CURLE_HTTP2) &&
         !attempt.transfer.headDone && !attempt.transfer.readFailure;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string sendingFailure(std::string_view url, std::string_view cause) {
  std::string text = "Post \"";
  text.append(url).append("\": ").append(cause);
  return text;
}

}  // namespace

Outcome post(const Request& request) {
  Outcome outcome;
  auto fail = [&](Stage stage, std::string text) {
    outcome.stage = stage;
    outcome.failure.text = std::move(text);
    return std::move(outcome);
  };
  for (const Field& field : request.fields) {
    if (!validFieldValue(field.value)) {
      return fail(Stage::Sending, sendingFailure(request.url, "invalid value for header field \"" +
                                                                  std::string(field.name) + "\""));
    }
  }
  Pool& shared = pool();
  shared.route(request.url);
  const Result<Address>& first = shared.endpoint;
  if (first.failure) {
    return fail(Stage::Building,
                "parse \"" + std::string(request.url) + "\": " + first.failure.text);
  }
  if (shared.roots.failure)
    return fail(Stage::Sending, sendingFailure(request.url, shared.roots.failure.text));

  Hop hop;
  hop.address = first.value;
  int attempts = 1;
  for (int requests = 1;; ++requests) {
    Result<proxy::Proxy> via =
        requests == 1 ? shared.endpointProxy
                      : proxy::proxyFor(shared.environment, hop.address.host, hop.address.port);
    if (via.failure) return fail(Stage::Sending, sendingFailure(request.url, via.failure.text));

    Attempt attempt;
    perform(shared, request, hop, via.value, attempts, attempt);
    while (unprocessed(attempt) && attempts < kMaxAttempts) {
      ++attempts;
      attempt = Attempt{};
      perform(shared, request, hop, via.value, attempts, attempt);
    }

    Transfer& transfer = attempt.transfer;
    if (attempt.code == CURLE_OK && transfer.gunzip)
      transfer.readFailure = transfer.gunzip->finish();
    if (transfer.readFailure) return fail(Stage::Reading, std::move(transfer.readFailure.text));
    if (attempt.code != CURLE_OK) {
      // Once the head has come, what broke was the body.
      if (transfer.headDone) return fail(Stage::Reading, attempt.cause);
      return fail(Stage::Sending, sendingFailure(request.url, attempt.cause));
    }
    if (!isRedirect(transfer.response.status) || attempt.redirect.empty()) {
      outcome.response = std::move(transfer.response);
      return outcome;
    }

    // Follow the redirect.
    if (requests == kMaxRequests) {
      return fail(Stage::Sending,
                  sendingFailure(request.url,
                                 "stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    Result<Address> next = parseAddress(attempt.redirect);
    if (next.failure) {
      return fail(Stage::Sending, sendingFailure(request.url, "redirect to an address that is " +
                                                                  next.failure.text));
    }
    // Following a redirect to plain http would carry the conversation, and perhaps the key, in
    // clear text.
    if (next.value.scheme != "https") {
      return fail(
          Stage::Sending,
          sendingFailure(request.url, "refused to follow a redirect to \"" + next.value.text +
                                          "\": only https addresses are followed"));
    }
    long status = transfer.response.status;
    hop.referer = hop.address.text;
    hop.post = hop.post && (status == 307 || status == 308);
    hop.authorization = hop.authorization && withinHost(next.value.host, first.value.host);
    hop.address = std::move(next.value);
    attempts = 1;
  }
}

}  // namespace rulechat::https
