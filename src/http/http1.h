// HTTP/1.1 on one connection: the request written in one go with its body, and the answer read
// by our own parser (status line, fields, 1xx answers passed over, Content-Length, chunked, or
// up to the close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/message.h"
#include "http/stream.h"

namespace rulechat::http {

// Appends the request line and header block of `head` to `out`: "METHOD path HTTP/1.1", each
// field as "Name: value" in the order given, and the blank line. Field values are not examined.
// Throws std::bad_alloc when memory runs out, for the caller to catch (exchangeHttp1 does).
void writeRequestHead(const RequestHead& head, std::string& out);

// Reads one answer from the bytes of a connection, in pieces of any size. Pure: it owns no
// socket and keeps only the part of a line not yet complete.
//
// The status line is "HTTP/1.x NNN reason" (the reason may be empty); field lines are
// "name: value" (a name of token characters right before the colon; folded lines are refused).
// Interim 1xx answers are passed over, but for 101, which no request of ours asks for. The body
// is absent for 1xx, 204 and 304; else it is chunked when the last transfer coding is
// chunked (extensions and trailer fields read and dropped), else Content-Length long (several
// equal values allowed), else it runs to the close. The kMaxHeadBytes limit counts every byte of
// the answer's header lines, line ends included, interim heads as well as the final one: an
// endless run of interim answers is bounded too.
class ResponseParser {
 public:
  // What one step of parsing came to.
  struct Parsed {
    enum class Kind {
      NeedMore,  // all input taken; feed more
      Head,      // the final answer's head is complete: see head()
      Body,      // `body` holds the next bytes of the body, pointing into the input
      Done,      // the answer is complete; bytes after it belong to no answer
      Failed,    // the answer is malformed: `failure` says how
    } kind = Kind::NeedMore;
    std::size_t consumed = 0;  // of the input given to this step
    std::string_view body;
    Failure failure;
  };

  // Takes what it can of `input` and says what came of it; call again with the rest of the input
  // (input.substr(step.consumed)), empty or not, until NeedMore, Done or Failed. Once Done or
  // Failed, every further call says so again and takes nothing. Fails with one line that names
  // the part of the answer that is malformed, unsupported or over its limit, or says that memory
  // ran out.
  Parsed parse(std::string_view input);

  // The peer closed the connection: Done when the body runs to the close (or the answer was
  // already complete), else Failed with a text that says where the answer broke off. With
  // `withoutCloseNotify` TLS did not confirm the close, so a body that runs to it may have been
  // cut short on the way (RFC 9112, section 9.8), and fails saying so.
  Parsed close(bool withoutCloseNotify = false);

  // The final answer's head; complete once parse has said Head.
  const ResponseHead& head() const noexcept { return head_; }

  // True when the answer is complete and lets the connection carry another request: no
  // "Connection: close" (a token of any field of that name, any case), an HTTP/1.0 answer only
  // with "Connection: keep-alive", its end was not the close, and it did not carry both
  // Transfer-Encoding and Content-Length.
  bool keepAlive() const noexcept;

 private:
  enum class State {
    StatusLine,  // before an answer's status line
    Fields,      // in an answer's field lines
    Length,      // in a body of known length: remaining_ to go
    ChunkSize,   // before a chunk's size line
    ChunkData,   // in a chunk: remaining_ to go
    ChunkEnd,    // before the line end after a chunk's data
    Trailers,    // in the trailer fields after the last chunk
    UntilClose,  // in a body that runs to the close
    Done,
    Failed,
  };
  enum class LineRead { Line, Partial, TooLong };

  // Takes the next line from `input` at `at`, joined to what pending_ holds, when it takes at most
  // `room` bytes with its line end; `line` is then without its line end and `counted` grows by
  // its size. Partial when the line goes on past the input, which is then kept in pending_.
  LineRead nextLine(std::string_view input, std::size_t& at, std::size_t room, std::size_t& counted,
                    std::string_view& line);
  Parsed parseSome(std::string_view input);
  // Works out how the body is framed at the end of the final head; fails for bad framing.
  std::string startBody();
  Parsed fail(std::string error, std::size_t consumed);

  State state_ = State::StatusLine;
  ResponseHead head_;
  int minorVersion_ = 1;       // of the HTTP/1.x in the final answer's status line
  std::string pending_;        // an incomplete line carried over to the next input
  std::string line_;           // the last line that was completed from pending_
  std::size_t headBytes_ = 0;  // of every head so far, interim ones included
  std::size_t trailerBytes_ = 0;
  std::uint64_t length_ = 0;     // the Content-Length
  std::uint64_t remaining_ = 0;  // of the body of known length, or of the chunk
  bool closeAfter_ = false;      // the answer does not let the connection be used again
  Failure failure_;              // once Failed
};

// Sends `head` and `body` (the parts one after another; Content-Length is among the fields) on
// `stream`, in as few writes as the stream allows, and reads the answer into `decoder` (begun at
// the head). The stream makes whole records of the bytes (small parts copied together) and sends
// them in large writes. While a write waits for room, what the server sends is read: an answer
// that comes whole before the request went out whole, or before a write failed, is complete (the
// connection is then not kept). Waits without a time limit: none is set once the connection
// stands. Leaves `head` and `body` untouched.
//
// The result says what the connection saw: `bytesWritten` as the stream took them (0 only when
// not one byte went out), the head, whether the answer came whole, and `connectionBroke` when
// the stream closed, broke or could not be written before it did. A failure is the parser's or
// the decoder's, or says that the connection broke while sending (when no head came after a
// failed write) or while reading, with the stream's error. `keepOpen` when the answer came
// whole, the request went out whole before any of the answer came, the answer lets the
// connection go on (ResponseParser::keepAlive) and no byte came after it.
Exchanged exchangeHttp1(Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder);

// True when an idle connection that carried HTTP/1.1 may carry another request: checked without
// blocking (one read, which over TLS also takes in what comes after the handshake, such as
// session tickets), it is neither closed nor broken nor holding bytes that no request asked for.
// A byte it finds is taken from the stream, which is then unfit anyway.
bool http1Usable(Stream& stream);

}  // namespace rulechat::http
