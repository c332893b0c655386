// The client's decisions: header fields and their order, redirects, re-sending.
#include "http/policy.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>

#include "text.h"
#include "version.h"

namespace rulechat::http {
namespace {

// Builds the header fields for each hop, turns a redirect into the next hop, and judges from what
// a connection saw whether a request may go again. A hop carries the method, referer and
// authorization forward, so what nextHop drops shapes the fields hopFields later writes. The
// re-send checks share one test for requests the service left unprocessed.
constexpr std::string_view kUserAgentPrefix = "rulechat/";

const std::string& userAgent() {
  static const std::string agent = std::string(kUserAgentPrefix) + kVersion;
  return agent;
}

bool byName(const Field& a, const Field& b) { return a.name < b.name; }

}  // namespace

void hopFields(Protocol protocol, const Hop& hop, std::span<const Field> callerFields,
               std::size_t bodyBytes, HopFields& out) {
  out.fields.clear();
  // 24 characters are enough for the 20 digits of the largest 64-bit size. The number is finished
  // before any field is added, because the Content-Length field only views this string.
  out.contentLength.resize(24);
  auto end = std::to_chars(out.contentLength.data(),
                           out.contentLength.data() + out.contentLength.size(), bodyBytes)
                 .ptr;
  out.contentLength.resize(static_cast<std::size_t>(end - out.contentLength.data()));

  std::vector<Field>& fields = out.fields;
  if (protocol == Protocol::Http11) {
    fields.push_back({"Host", hop.url.authority});
    fields.push_back({"User-Agent", userAgent()});
    if (hop.post) fields.push_back({"Content-Length", out.contentLength});
  }
  // Sorting starts here, so the HTTP/1.1 fields already added keep their places in front; those
  // added after the sort stay last.
  const std::size_t ownStart = fields.size();
  for (const Field& field : callerFields) {
    if (!hop.authorization && text::equalsIgnoringCase(field.name, "Authorization")) continue;
    fields.push_back(field);
  }
  if (!hop.referer.empty()) fields.push_back({"Referer", hop.referer});
  std::sort(fields.begin() + static_cast<std::ptrdiff_t>(ownStart), fields.end(), byName);
  if (protocol == Protocol::Http2 && hop.post) {
    fields.push_back({"Content-Length", out.contentLength});
  }
  fields.push_back({"Accept-Encoding", "gzip"});
  if (protocol == Protocol::Http2) fields.push_back({"User-Agent", userAgent()});
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool leadsOn(const ResponseHead& head) {
  return isRedirect(head.status) && head.field("Location").has_value();
}

Result<Hop> nextHop(const Hop& current, int status, std::string_view location,
                    std::string_view firstHost) {
  if (location.empty()) return {{}, Failure{"a redirect without a Location field"}};
  Result<Url> next = resolveUrl(current.url, location);
  if (next.failure) {
    return {{}, Failure{"a redirect to an address with " + next.failure.text}};
  }
  if (next.value.scheme != "https") {
    return {{},
            Failure{"refused to follow a redirect to \"" + text::excerpt(next.value.text) +
                    "\": only https addresses are followed"}};
  }
  Hop hop;
  hop.referer = current.url.text;
  // Only 307 and 308 keep a POST; after a 301, 302 or 303 the hop is no longer a POST, and later
  // hops cannot make it one again.
  hop.post = current.post && (status == 307 || status == 308);
  // Once dropped, authorization stays dropped, even if a later redirect leads back to the first
  // host. This reads next.value, so it must come before the move below.
  hop.authorization = current.authorization && text::withinDomain(next.value.host, firstHost);
  hop.url = std::move(next.value);
  return {std::move(hop), {}};
}

namespace {

// The service said it left the stream unprocessed.
bool unprocessed(const Seen& seen) {
  if (seen.resetCode == NGHTTP2_REFUSED_STREAM) return true;
  // With a last stream id of 3, stream 5 was left alone, while stream 3 may have been handled. Id
  // 0 means the request never had a stream.
  return seen.streamId > 0 && seen.goawayLastStreamId && *seen.goawayLastStreamId < seen.streamId;
}

}  // namespace

bool maySendAgain(const Seen& seen, Protocol protocol, bool reusedConnection, int attempts) {
  if (attempts >= kMaxAttempts || seen.headReceived) return false;
  // A kept connection that broke before taking a byte of the request cannot have delivered it; on
  // a new connection the same break is not retried here.
  if (reusedConnection && seen.bytesWritten == 0 && seen.connectionBroke) return true;
  return protocol == Protocol::Http2 && unprocessed(seen);
}

bool brokeAfterSending(const Seen& seen) {
  // resetCode is tested for presence, so a reset with code 0 counts too.
  return (seen.connectionBroke || seen.resetCode) && seen.bytesWritten > 0 && !seen.headReceived &&
         !unprocessed(seen);
}

}  // namespace rulechat::http
