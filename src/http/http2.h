// HTTP/2 on one connection with nghttp2 as the protocol engine, fed by our own reads and writes:
// one request at a time, the body taken from the caller's parts without copying, flow control and
// SETTINGS left to nghttp2.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "failure.h"
#include "http/body.h"
#include "http/message.h"
#include "http/stream.h"

namespace rulechat::http {

// The HTTP/2 state of one connection: the nghttp2 session and what it has seen (GOAWAY, errors).
struct Http2Session;
struct Http2SessionFree {
  void operator()(Http2Session* session) const noexcept;
};
using Http2 = std::unique_ptr<Http2Session, Http2SessionFree>;

// Starts HTTP/2 on a connection whose TLS settled on "h2": the client's preface and SETTINGS
// are queued to go out with the first request. Fails only when nghttp2 cannot make a session.
Result<Http2> startHttp2();

// Sends one request on a new stream of `session` and reads its answer into `decoder` (begun at
// the head). The pseudo-fields go first, in the order :authority, :method, :path, :scheme, then
// `head.fields` in their order with lower-case names. An answer followed by RST_STREAM with
// NO_ERROR is complete. Waits without a time limit. The result says what the connection saw:
// the stream id, a GOAWAY's last stream id, a reset's code, bytes written; and whether the
// connection may carry another request (not after GOAWAY or any connection error).
Exchanged exchangeHttp2(Http2Session& session, Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder);

// True when an idle HTTP/2 connection may carry another request: what waits on it is read
// without blocking and handled (PING, SETTINGS, window updates), and the connection is neither
// closed nor told to go away.
bool http2Usable(Http2Session& session, Stream& stream);

}  // namespace rulechat::http
