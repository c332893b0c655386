// HTTP/1.1 on one connection: the request written in one go with its body, and the answer read
// by our own parser (status line, fields, 1xx answers passed over, Content-Length, chunked, or
// up to the close).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/message.h"
#include "http/stream.h"

namespace rulechat::http {

// Appends the request line and header block of `head` to `out`: "METHOD path HTTP/1.1", each
// field as "Name: value" in the order given, and the blank line. Field values are not examined.
void writeRequestHead(const RequestHead& head, std::string& out);

// Reads one answer from the bytes of a connection, in pieces of any size. Pure: it owns no
// socket and keeps only the part of a line not yet complete.
class ResponseParser {
 public:
  // What one step of parsing came to.
  struct Step {
    enum class Kind {
      NeedMore,  // all input taken; feed more
      Head,      // the final answer's head is complete: see head()
      Body,      // `body` holds the next bytes of the body, pointing into the input
      Done,      // the answer is complete; bytes after it belong to no answer
      Failed,    // the answer is malformed: `error` says how
    } kind = Kind::NeedMore;
    std::size_t consumed = 0;  // of the input given to this step
    std::string_view body;
    std::string error;
  };

  // `noBody`: the request was one whose answer has no body whatever its fields say (HEAD).
  explicit ResponseParser(bool noBody = false) : noBody_(noBody) {}

  // Takes what it can of `input` and says what came of it; call again with the rest of the input
  // (input.substr(step.consumed)) until NeedMore, Done or Failed. Head blocks larger than
  // kMaxHeadBytes, bad status lines, bad or conflicting lengths and bad chunk sizes fail.
  Step parse(std::string_view input);

  // The peer closed the connection: Done when the body runs to the close, else Failed with
  // where the answer broke off ("the connection closed in the answer's header block", "... after
  // 10 of 200 bytes of the body", "... inside a chunk").
  Step close();

  const ResponseHead& head() const noexcept { return head_; }
  // True when the answer lets the connection carry another request once it is complete: no
  // "Connection: close", and its end was not the close.
  bool keepAlive() const noexcept;

 private:
  // Internal state, left to the implementation.
  enum class State { StatusLine, Fields, Body, Chunked /* ... */ };
  bool noBody_ = false;
  ResponseHead head_;
  std::string pending_;  // an incomplete line carried over to the next input
  // ... lengths, counters
};

// Sends `head` and `body` (the parts one after another; Content-Length is among the fields) on
// `stream`, in as few writes as the stream allows, and reads the answer into `decoder` (begun at
// the head). Waits without a time limit: none is set once the connection stands. The result says
// what the connection saw, bytes written included, and whether it may be kept.
Exchanged exchangeHttp1(Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder);

// True when an idle connection that carried HTTP/1.1 may carry another request: checked without
// blocking, it is neither closed nor holding bytes that no request asked for.
bool http1Usable(Stream& stream);

}  // namespace rulechat::http
