// One HTTPS POST over libcurl, sharing one connection pool across the run.
#include "https.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "proxy.h"
#include "version.h"

namespace rulechat::https {
namespace {

// The process-wide state that outlives an exchange: libcurl itself, the connection cache (with
// TLS sessions and resolved names) that every exchange shares, and the proxy environment, read
// once at the first exchange.
struct Pool {
  CURLSH* share = nullptr;
  proxy::Environment environment = proxy::readEnvironment();

  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    curl_share_cleanup(share);
    curl_global_cleanup();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// An answer's body reserves at most this much up front, whatever Content-Length claims.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Unpacks a gzip body as it arrives; several members in a row are read as one stream.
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
  Failure finish() const { return atMemberEnd ? Failure{} : Failure{"unexpected EOF"}; }
};

// What one transfer gathers from libcurl's callbacks.
struct Transfer {
  Response response;
  long headStatus = 0;    // status of the head being read
  bool headDone = false;  // the final answer's header block has been read whole
  bool encodingSeen = false;
  std::unique_ptr<Gunzip> gunzip;  // set when the final answer is gzip-encoded
  Failure readFailure;             // set when the body could not be taken in
};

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
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer may come before the final one.
    transfer.headStatus = statusOf(line);
    transfer.encodingSeen = false;
    transfer.gunzip.reset();
  } else if (trim(line).empty()) {
    if (transfer.headStatus >= 200) transfer.headDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Encoding") && !transfer.encodingSeen) {
      // Only gzip was asked for, so only gzip is unpacked.
      transfer.encodingSeen = true;
      if (equalsIgnoringCase(value, "gzip")) transfer.gunzip = std::make_unique<Gunzip>();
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
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (!transfer.gunzip) {
    transfer.response.body.append(chunk);
    return chunk.size();
  }
  transfer.readFailure = transfer.gunzip->feed(chunk, transfer.response.body);
  return transfer.readFailure ? 0 : chunk.size();
}

// A header value may not hold a control character other than tab: it could end the field early
// and smuggle in others.
bool validFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The host (with a port other than 443) for the Host field, and the bare host for the proxy.
struct Authority {
  std::string host;
  std::string hostField;
  int port = 443;
};

Result<Authority> authorityOf(std::string_view address) {
  Url url(curl_url());
  std::string text(address);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return {{}, Failure{"invalid address"}};
  }
  Result<Authority> result;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {{}, Failure{"no host in address"}};
  }
  result.value.host = host;
  curl_free(host);
  result.value.hostField = result.value.host;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    result.value.port = std::atoi(port);
    result.value.hostField += ':';
    result.value.hostField += port;
    curl_free(port);
  }
  // Brackets belong to the Host field of an IPv6 address, not to the address itself.
  std::string& bare = result.value.host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  return result;
}

std::string sendingFailure(std::string_view url, std::string_view cause) {
  std::string text = "Post \"";
  text.append(url).append("\": ").append(cause);
  return text;
}

// The header block in the order the service sees it over HTTP/1.1: Host, User-Agent,
// Content-Length, the caller's fields sorted by name, Accept-Encoding. The empty "Accept:" and
// "Expect:" keep libcurl from adding its own.
List headerList(const Request& request, const Authority& authority) {
  std::vector<Field> fields = request.fields;
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    return a.name < b.name;
  });
  std::vector<std::string> lines = {
      "Host: " + authority.hostField,
      std::string("User-Agent: rulechat/") + kVersion,
      "Content-Length: " + std::to_string(request.body.size()),
  };
  for (const Field& field : fields) {
    lines.push_back(std::string(field.name) + ": " + std::string(field.value));
  }
  lines.insert(lines.end(), {"Accept-Encoding: gzip", "Accept:", "Expect:"});
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  return List(list);
}

std::string causeOf(CURLcode code, const char* errorBuffer) {
  return errorBuffer[0] != '\0' ? std::string(trim(errorBuffer)) : curl_easy_strerror(code);
}

}  // namespace

Outcome post(const Request& request) {
  Outcome outcome;
  for (const Field& field : request.fields) {
    if (!validFieldValue(field.value)) {
      outcome.failure.text = sendingFailure(
          request.url, "invalid value for header field \"" + std::string(field.name) + "\"");
      return outcome;
    }
  }
  Result<Authority> authority = authorityOf(request.url);
  if (authority.failure) {
    outcome.failure.text = "parse \"" + std::string(request.url) + "\": " + authority.failure.text;
    outcome.stage = Stage::Building;
    return outcome;
  }

  Pool& shared = pool();
  Result<proxy::Proxy> via =
      proxy::proxyFor(shared.environment, authority.value.host, authority.value.port);
  if (via.failure) {
    outcome.failure.text = sendingFailure(request.url, via.failure.text);
    return outcome;
  }

  Easy easy(curl_easy_init());
  List headers = headerList(request, authority.value);
  if (!easy || !headers) {
    outcome.failure.text = sendingFailure(request.url, "out of memory");
    return outcome;
  }
  CURL* handle = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  std::string url(request.url);

  curl_easy_setopt(handle, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // Only gzip is asked for, and it is unpacked here, so libcurl decodes nothing itself.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 90L);

  // The proxy is decided here, so libcurl is told exactly which one, or none, and no exceptions.
  curl_easy_setopt(handle, CURLOPT_PROXY, via.value.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!via.value.userName.empty() || !via.value.password.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, via.value.userName.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, via.value.password.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  // libcurl does not read SSL_CERT_FILE itself.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, bundle);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  }

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK && transfer.gunzip) transfer.readFailure = transfer.gunzip->finish();
  if (transfer.readFailure) {
    outcome.failure = std::move(transfer.readFailure);
    outcome.stage = Stage::Reading;
  } else if (code != CURLE_OK) {
    outcome.stage = transfer.headDone ? Stage::Reading : Stage::Sending;
    std::string cause = causeOf(code, errorBuffer);
    outcome.failure.text =
        transfer.headDone ? std::move(cause) : sendingFailure(request.url, cause);
  } else {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    outcome.response = std::move(transfer.response);
  }
  return outcome;
}

}  // namespace rulechat::https
