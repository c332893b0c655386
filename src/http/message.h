// What the protocol modules share: a request's head, an answer's head, and what a connection saw
// of one exchange, which the client decides from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.h"

namespace rulechat::http {

// An answer's header block may take at most this many bytes, on either protocol.
inline constexpr std::size_t kMaxHeadBytes = 10485760;

// The failure of an answer whose header block passes kMaxHeadBytes.
Failure headBlockTooLarge();

// The protocol a connection speaks, as its TLS handshake settled.
enum class Protocol { Http11, Http2 };

// A header field as the request sends it.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A request's head: the method and target, and the header fields in the order they go out. Over
// HTTP/1.1 `authority` is not sent by itself (the fields carry Host); over HTTP/2 it is the
// ":authority" pseudo-field, and the names of `fields` go out in lower case.
struct RequestHead {
  std::string_view method;     // "POST" or "GET"
  std::string_view scheme;     // "https"
  std::string_view authority;  // "api.openai.com", with ":port" when it is not the default
  std::string_view path;       // "/v1/chat/completions", with its query
  std::vector<Field> fields;
};

// A final answer's head (interim 1xx answers are passed over).
struct ResponseHead {
  int status = 0;
  // The fields in one buffer, names as they came: each is its name, a colon, its value and a line
  // feed (neither protocol lets a name hold a colon, nor a value a line feed), so that a head of
  // millions of small fields takes about its own size in memory, not tens of times that.
  std::string fields;

  // Adds a field after the others. Throws std::bad_alloc when memory runs out.
  void add(std::string_view name, std::string_view value);

  // Calls `visit(name, value)` for each field in order, until it returns false.
  template <class Visit>
  void forEach(Visit&& visit) const {
    std::string_view rest = fields;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::size_t end = rest.find('\n', colon);
      if (!visit(rest.substr(0, colon), rest.substr(colon + 1, end - colon - 1))) return;
      rest.remove_prefix(end + 1);
    }
  }

  // The value of the first field called `name` (letter case ignored), or none.
  std::optional<std::string_view> field(std::string_view name) const;
};

// A status line "HTTP/1.x NNN reason", as an HTTP/1.1 answer or a proxy's answer to CONNECT
// begins.
struct StatusLine {
  int minorVersion = 0;
  int status = 0;           // 100 to 999; 0 while its digits have not all come
  std::string_view reason;  // perhaps empty; a view into the line
};

// Reads the status line `line`, without its line end; the space before an empty reason may be
// missing. With `whole` false the line end has not come yet, and the bytes so far (a CR at their
// end passed over) read as far as they go. None as soon as they cannot be the start of a status
// line. The reason's bytes are not examined.
std::optional<StatusLine> readStatusLine(std::string_view line, bool whole);

// What the connection saw of one request, for the client to decide whether it may go again.
struct Seen {
  std::size_t bytesWritten = 0;  // of the request's head and body, as far as the stream took them
  bool headReceived = false;     // the final answer's head came whole
  bool answerComplete = false;   // and its body to its end
  bool connectionBroke = false;  // closed, reset or failed before the answer was complete
  // HTTP/2 only.
  std::int32_t streamId = 0;                       // the request's stream, once it had one
  std::optional<std::int32_t> goawayLastStreamId;  // a GOAWAY came, naming this last stream
  std::optional<std::uint32_t> resetCode;          // RST_STREAM came on the request's stream
};

// One exchange on one connection. `failure` is empty exactly when the answer came complete.
struct Exchanged {
  ResponseHead head;  // valid when seen.headReceived
  Seen seen;
  Failure failure;
  bool keepOpen = false;  // the connection may carry another request
};

}  // namespace rulechat::http
