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

// The HTTP/2 state of one connection: the nghttp2 session, the frames waiting to be written, and
// what it has seen (GOAWAY, errors). Used from one thread, with one Stream for its whole life.
struct Http2Session;
struct Http2SessionFree {
  void operator()(Http2Session* session) const noexcept;
};
using Http2SessionPtr = std::unique_ptr<Http2Session, Http2SessionFree>;

// Starts HTTP/2 on a connection whose TLS settled on "h2": the client's preface and SETTINGS
// (no server push, a 16 MiB window for each stream and for the connection) are queued to go out
// with the first request. Fails only when nghttp2 cannot make a session, for want of memory.
Result<Http2SessionPtr> startHttp2();

// Sends one request on a new stream of `session` and reads its answer into `decoder` (begun at
// the head). The pseudo-fields go first, in the order :authority, :method, :path, :scheme, then
// `head.fields` in their order with lower-case names and their values as they are (the caller
// leaves out Host and the fields HTTP/2 forbids, such as Connection). The body goes out as DATA
// frames pointing into `body`, which must stay unchanged until this returns. Waits without a
// time limit. Interim 1xx heads and trailers are passed over.
//
// The answer's header blocks, interim heads included, are measured together as their fields would
// be over HTTP/1.1 (name, value and four bytes for ": " and the line end, :status included) and
// fail beyond kMaxHeadBytes; one block in more than 4096 frames fails too. nghttp2 takes no
// single name or value longer than 65536 bytes; such a field ends the connection, as a block
// that cannot be decoded.
//
// An answer whose END_STREAM came is complete, whatever RST_STREAM follows (a server may answer
// before it has read the body, then reset the stream with NO_ERROR); once it is complete the
// rest of the body is no longer sent. Other failures name the cause: the service refused or
// reset the stream, or shut the connection down before taking the request up (with the error
// code or last stream it gave), the connection closed or broke before the answer was complete,
// or the decoder failed. When the service's SETTINGS allow no stream at all, the request is not
// sent and the exchange ends at once, the connection counted as broken.
//
// The result says what the connection saw: the stream id; the bytes the stream took from where
// this request's HEADERS frame began; a GOAWAY's last stream id; the code of
// a RST_STREAM the service sent on this stream (a GOAWAY closes the stream without one);
// `connectionBroke` when the connection itself ended (closed, failed, or a protocol error) while
// the answer was not yet complete. `keepOpen` is false after any GOAWAY, a connection error, an
// over-large header block or a failing decoder, and also whenever the session could not be left
// in order; the session must then not be used again (a later call fails at once, unsent).
Exchanged exchangeHttp2(Http2Session& session, Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder);

// True when an idle HTTP/2 connection may carry another request: what waits on it is read
// without blocking and handled (PING, SETTINGS, window updates, and the frames nghttp2 answers
// them with are written as far as they go without blocking), and the connection is neither
// closed nor broken nor told to go away, and its SETTINGS allow a new stream. Once false, it
// stays false.
bool http2Usable(Http2Session& session, Stream& stream);

}  // namespace rulechat::http
