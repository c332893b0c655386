// The client's decisions, as pure functions over plain data: which header fields a request
// carries and in what order, where a redirect leads, and whether a request may go again.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "http/message.h"
#include "http/url.h"

namespace rulechat::http {

// A chain of redirects stops after this many requests in all.
inline constexpr int kMaxRequests = 10;
// One request goes out at most this many times, counting the first.
inline constexpr int kMaxAttempts = 8;

// One request of a redirect chain.
struct Hop {
  Url url;
  bool post = true;           // else a GET without a body
  bool authorization = true;  // false once the chain has left the first host and its subdomains
  std::string referer;        // the previous address, on every hop after the first
};

// Storage for one request's header fields: `fields` points into the hop, the caller's fields
// and `contentLength`.
struct HopFields {
  std::string contentLength;
  std::vector<Field> fields;
};

// Fills `out` with the header fields of `hop` for `protocol`, given the caller's own fields (of
// which Authorization is dropped once the chain left the first host) and the body's size. Over
// HTTP/1.1: Host, User-Agent, Content-Length, the caller's fields and Referer sorted by name,
// Accept-Encoding. Over HTTP/2: the caller's fields and Referer sorted by name, content-length,
// accept-encoding and, last, user-agent (the host goes as :authority).
void hopFields(Protocol protocol, const Hop& hop, std::span<const Field> callerFields,
               std::size_t bodyBytes, HopFields& out);

// True for the statuses that are followed: 301, 302, 303, 307 and 308.
bool isRedirect(int status);

// True when the answer with `head` is a redirect that leads on: one of those statuses with a
// Location field. Its body is never used.
bool leadsOn(const ResponseHead& head);

// The hop that follows `current` when its answer had redirect `status` with `location`: on 301,
// 302 and 303 a GET without a body, on 307 and 308 the same POST; Authorization kept only while
// the address stays within `firstHost` and its subdomains, and never again once it left.
// Fails with the cause to report for a Location that is missing or not an address, and for one
// that is not https ("refused to follow a redirect to \"http://host/path\": only https addresses
// are followed"), so that neither the conversation nor the key goes out in clear text.
Result<Hop> nextHop(const Hop& current, int status, std::string_view location,
                    std::string_view firstHost);

// True when a request that failed on its connection may go again on another, which is so only
// where none of it can have reached the service: over HTTP/1.1 (and HTTP/2) when a kept-open
// connection turned out closed before any byte of the request was written; over HTTP/2 when the
// service refused the stream (REFUSED_STREAM) or shut the connection down with a GOAWAY whose
// last stream id is below the request's. Never once `attempts` reached kMaxAttempts, and never
// once the answer's head came.
bool maySendAgain(const Seen& seen, Protocol protocol, bool reusedConnection, int attempts);

// True when the request's connection or stream broke before an answer's head, after some of the
// request was written, and the service did not say it left the request unprocessed (by
// REFUSED_STREAM, or a GOAWAY below its stream): the service may have taken it up.
bool brokeAfterSending(const Seen& seen);

}  // namespace rulechat::http
