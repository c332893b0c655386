// HTTP/1.1 on one connection: the request head, the answer parser and one exchange on a stream.
#include "http/http1.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "text.h"

namespace rulechat::http {
namespace {

using Parsed = ResponseParser::Parsed;

// A chunk's size line, extensions included, may take this many bytes.
constexpr std::size_t kMaxChunkLineBytes = 65536;
// Bytes read from the stream at a time.
constexpr std::size_t kReadBytes = 65536;

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of a token (RFC 9110), of which field names are made.
constexpr bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CR and NUL have no place in a head line (a bare LF already ended it).
constexpr bool hasForbiddenByte(std::string_view line) {
  return line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

// Splits "name: value" into its name and its value without the blanks around it.
bool readField(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || hasForbiddenByte(line)) return false;
  name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  value = text::trim(line.substr(colon + 1));
  return true;
}

// Calls `visit` with each element of the comma-separated lists in every field called `name`,
// without the blanks around it; empty elements are passed over. Stops when `visit` says false.
template <class Visit>
void forEachElement(const ResponseHead& head, std::string_view name, Visit&& visit) {
  head.forEach([&](std::string_view fieldName, std::string_view value) {
    if (!text::equalsIgnoringCase(fieldName, name)) return true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = text::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!element.empty() && !visit(element)) return false;
    }
    return true;
  });
}

bool hasToken(const ResponseHead& head, std::string_view name, std::string_view token) {
  bool found = false;
  forEachElement(head, name, [&](std::string_view element) {
    found = text::equalsIgnoringCase(element, token);
    return !found;
  });
  return found;
}

// A number of decimal digits only, or none when it is empty, has another byte or overflows.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The size at the start of a chunk's size line, hexadecimal; what follows it (blanks, then
// extensions after ';') is passed over. None when there are no digits, or too many.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && text::hexValue(line[digits]) >= 0; ++digits) {
    if (size > std::numeric_limits<std::uint64_t>::max() >> 4) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(text::hexValue(line[digits]));
  }
  if (digits == 0) return std::nullopt;
  const std::string_view rest = text::trim(line.substr(digits));
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return size;
}

Parsed bodyStep(std::string_view input, std::size_t at, std::size_t size) {
  Parsed step;
  step.kind = Parsed::Kind::Body;
  step.body = input.substr(at, size);
  step.consumed = at + size;
  return step;
}

}  // namespace

void writeRequestHead(const RequestHead& head, std::string& out) {
  std::size_t size = head.method.size() + head.path.size() + 13;
  for (const Field& field : head.fields) size += field.name.size() + field.value.size() + 4;
  out.reserve(out.size() + size);
  out.append(head.method).append(" ").append(head.path).append(" HTTP/1.1\r\n");
  for (const Field& field : head.fields) {
    out.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  out.append("\r\n");
}

ResponseParser::LineRead ResponseParser::nextLine(std::string_view input, std::size_t& at,
                                                  std::size_t room, std::size_t& counted,
                                                  std::string_view& line) {
  const std::string_view rest = input.substr(at);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    // What is kept must leave room for at least the line feed.
    if (pending_.size() + rest.size() >= room) return LineRead::TooLong;
    pending_.append(rest);
    at = input.size();
    return LineRead::Partial;
  }
  const std::size_t size = pending_.size() + end + 1;
  if (size > room) return LineRead::TooLong;
  counted += size;
  at += end + 1;
  if (pending_.empty()) {
    line = rest.substr(0, end);
  } else {
    pending_.append(rest.substr(0, end));
    line_.swap(pending_);
    pending_.clear();
    line = line_;
  }
  // Lines end in CRLF; a bare LF is taken too (RFC 9112, section 2.2).
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return LineRead::Line;
}

ResponseParser::Parsed ResponseParser::fail(std::string error, std::size_t consumed) {
  state_ = State::Failed;
  failure_.text = std::move(error);
  Parsed step;
  step.kind = Parsed::Kind::Failed;
  step.consumed = consumed;
  step.failure = failure_;
  return step;
}

std::string ResponseParser::startBody() {
  closeAfter_ = hasToken(head_, "Connection", "close") ||
                (minorVersion_ == 0 && !hasToken(head_, "Connection", "keep-alive"));
  // RFC 9112, section 6.3, in its order.
  if (head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
    return {};
  }
  bool hasTransferEncoding = false;
  bool hasContentLength = false;
  head_.forEach([&](std::string_view name, std::string_view) {
    hasTransferEncoding =
        hasTransferEncoding || text::equalsIgnoringCase(name, "Transfer-Encoding");
    hasContentLength = hasContentLength || text::equalsIgnoringCase(name, "Content-Length");
    return true;
  });
  if (hasTransferEncoding) {
    // Only chunked can be undone here, and it must come last, once.
    std::vector<std::string_view> codings;
    forEachElement(head_, "Transfer-Encoding", [&](std::string_view coding) {
      codings.push_back(coding);
      return true;
    });
    if (codings.empty()) return "unsupported transfer coding \"\" in the answer";
    for (std::string_view coding : codings) {
      if (!text::equalsIgnoringCase(coding, "chunked")) {
        return "unsupported transfer coding \"" + text::excerpt(coding) + "\" in the answer";
      }
    }
    if (codings.size() > 1) return "unsupported transfer coding \"chunked, chunked\" in the answer";
    // Both framings at once may mean a smuggled answer: take the chunks, then close.
    if (hasContentLength || minorVersion_ == 0) closeAfter_ = true;
    state_ = State::ChunkSize;
    return {};
  }
  if (hasContentLength) {
    std::optional<std::uint64_t> length;
    std::string error;
    bool bad = false;
    head_.forEach([&](std::string_view name, std::string_view value) {
      if (!text::equalsIgnoringCase(name, "Content-Length")) return true;
      // A list of equal values, in one field or several, stands for one (RFC 9110, 8.6).
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        const std::optional<std::uint64_t> one = decimal(text::trim(rest.substr(0, comma)));
        if (!one) {
          bad = true;
          return false;
        }
        if (length && *length != *one) error = "conflicting Content-Length fields in the answer";
        length = one;
        if (comma == std::string_view::npos) return true;
        rest = rest.substr(comma + 1);
      }
    });
    if (bad) return "bad Content-Length in the answer";
    if (!error.empty()) return error;
    length_ = remaining_ = *length;
    state_ = State::Length;
    return {};
  }
  closeAfter_ = true;
  state_ = State::UntilClose;
  return {};
}

ResponseParser::Parsed ResponseParser::parse(std::string_view input) {
  try {
    return parseSome(input);
  } catch (const std::bad_alloc&) {
    // Until the head is whole the answer has not begun to be read, as the client counts it.
    const bool inHead = state_ == State::StatusLine || state_ == State::Fields;
    return fail(outOfMemory(inHead ? Stage::Sending : Stage::Reading).text, 0);
  }
}

ResponseParser::Parsed ResponseParser::parseSome(std::string_view input) {
  Parsed needMore;
  needMore.consumed = input.size();
  std::size_t at = 0;
  for (;;) {
    std::string_view line;
    switch (state_) {
      case State::StatusLine:
      case State::Fields: {
        const LineRead read = nextLine(input, at, kMaxHeadBytes - headBytes_, headBytes_, line);
        if (read == LineRead::Partial) return needMore;
        if (read == LineRead::TooLong) return fail(headBlockTooLarge().text, at);
        if (state_ == State::StatusLine) {
          const std::optional<StatusLine> status = readStatusLine(line, true);
          if (!status || hasForbiddenByte(line)) {
            return fail("malformed status line in the answer", at);
          }
          head_.status = status->status;
          minorVersion_ = status->minorVersion;
          if (head_.status == 101) return fail("unexpected 101 Switching Protocols answer", at);
          head_.fields.clear();
          state_ = State::Fields;
          break;
        }
        if (!line.empty()) {
          std::string_view name;
          std::string_view value;
          if (!readField(line, name, value)) {
            return fail("malformed header field in the answer", at);
          }
          head_.add(name, value);
          break;
        }
        // The blank line: an interim answer is passed over, the final one's head is complete.
        if (head_.status < 200) {
          state_ = State::StatusLine;
          break;
        }
        if (std::string error = startBody(); !error.empty()) return fail(std::move(error), at);
        Parsed step;
        step.kind = Parsed::Kind::Head;
        step.consumed = at;
        return step;
      }
      case State::Length:
      case State::ChunkData: {
        if (remaining_ == 0) {
          state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
          break;
        }
        if (at == input.size()) return needMore;
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - at));
        remaining_ -= size;
        return bodyStep(input, at, size);
      }
      case State::ChunkSize: {
        std::size_t counted = 0;
        const LineRead read = nextLine(input, at, kMaxChunkLineBytes, counted, line);
        if (read == LineRead::Partial) return needMore;
        if (read == LineRead::TooLong) {
          return fail("a chunk size line in the answer is longer than " +
                          std::to_string(kMaxChunkLineBytes) + " bytes",
                      at);
        }
        const std::optional<std::uint64_t> size = chunkSize(line);
        if (!size) return fail("bad chunk size in the answer", at);
        remaining_ = *size;
        if (*size == 0) {
          trailerBytes_ = 0;
          state_ = State::Trailers;
        } else {
          state_ = State::ChunkData;
        }
        break;
      }
      case State::ChunkEnd: {
        std::size_t counted = 0;
        // CRLF, or a bare LF: at most two bytes.
        const LineRead read = nextLine(input, at, 2, counted, line);
        if (read == LineRead::Partial) return needMore;
        if (read == LineRead::TooLong || !line.empty()) {
          return fail("a chunk in the answer does not end with a line end", at);
        }
        state_ = State::ChunkSize;
        break;
      }
      case State::Trailers: {
        const LineRead read =
            nextLine(input, at, kMaxHeadBytes - trailerBytes_, trailerBytes_, line);
        if (read == LineRead::Partial) return needMore;
        if (read == LineRead::TooLong) {
          return fail("the answer's trailer fields are larger than " +
                          std::to_string(kMaxHeadBytes) + " bytes",
                      at);
        }
        // Trailer fields are not used: they are dropped.
        if (line.empty()) state_ = State::Done;
        break;
      }
      case State::UntilClose:
        if (at == input.size()) return needMore;
        return bodyStep(input, at, input.size() - at);
      case State::Done: {
        Parsed step;
        step.kind = Parsed::Kind::Done;
        step.consumed = at;
        return step;
      }
      case State::Failed: {
        Parsed step;
        step.kind = Parsed::Kind::Failed;
        step.consumed = at;
        step.failure = failure_;
        return step;
      }
    }
  }
}

ResponseParser::Parsed ResponseParser::close(bool withoutCloseNotify) {
  switch (state_) {
    case State::StatusLine:
    case State::Fields:
      return fail(headBytes_ == 0 && pending_.empty()
                      ? "the connection closed before any answer came"
                      : "the connection closed in the answer's header block",
                  0);
    case State::Length:
      return fail("the connection closed after " + std::to_string(length_ - remaining_) + " of " +
                      std::to_string(length_) + " bytes of the body",
                  0);
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkEnd:
      return fail("the connection closed inside a chunk", 0);
    case State::Trailers:
      return fail("the connection closed in the answer's trailer fields", 0);
    case State::UntilClose:
      if (withoutCloseNotify) {
        return fail(
            "the connection closed without a TLS close_notify, so the body may be cut short", 0);
      }
      state_ = State::Done;
      break;
    case State::Done:
    case State::Failed:
      break;
  }
  return parseSome({});
}

bool ResponseParser::keepAlive() const noexcept { return state_ == State::Done && !closeAfter_; }

namespace {

// What goes out for the request: its head, then the body's parts as they are. The stream gathers
// them into TLS records and those into large writes.
struct Outgoing {
  std::string head;
  std::vector<std::string_view> pieces;
};

void prepare(Outgoing& out, const RequestHead& head, std::span<const std::string_view> body) {
  writeRequestHead(head, out.head);
  out.pieces.reserve(body.size() + 1);
  out.pieces.push_back(out.head);
  out.pieces.insert(out.pieces.end(), body.begin(), body.end());
}

// The answer as it comes in, and what the exchange made of it so far.
struct Answer {
  Answer(BodyDecoder& bodyDecoder, Exchanged& exchanged)
      : decoder(bodyDecoder), result(exchanged) {}

  ResponseParser parser;
  BodyDecoder& decoder;
  Exchanged& result;
  bool over = false;      // complete, failed, or the stream ended: no more bytes are read
  bool leftover = false;  // bytes came after the answer
  bool began = false;     // some of the answer came
  std::array<char, kReadBytes> buffer;
};

void complete(Answer& answer) {
  if (Failure failure = answer.decoder.finish()) {
    answer.result.failure = std::move(failure);
  } else {
    answer.result.seen.answerComplete = true;
  }
  answer.over = true;
}

// Takes in bytes that came on the stream.
void takeIn(Answer& answer, std::string_view bytes) {
  answer.began = answer.began || !bytes.empty();
  for (;;) {
    Parsed step = answer.parser.parse(bytes);
    bytes.remove_prefix(step.consumed);
    switch (step.kind) {
      case Parsed::Kind::NeedMore:
        return;
      case Parsed::Kind::Head:
        answer.result.head = answer.parser.head();
        answer.result.seen.headReceived = true;
        answer.decoder.begin(answer.result.head);
        break;
      case Parsed::Kind::Body:
        if (Failure failure = answer.decoder.feed(step.body)) {
          answer.result.failure = std::move(failure);
          answer.over = true;
          return;
        }
        break;
      case Parsed::Kind::Done:
        answer.leftover = !bytes.empty();
        complete(answer);
        return;
      case Parsed::Kind::Failed:
        answer.result.failure = std::move(step.failure);
        answer.over = true;
        return;
    }
  }
}

// Reads once and takes in what came. Returns what the read came to.
Io readOnce(Stream& stream, Answer& answer) {
  IoResult got = readSome(stream, answer.buffer);
  switch (got.status) {
    case Io::Done:
      takeIn(answer, std::string_view(answer.buffer.data(), got.bytes));
      break;
    case Io::WantRead:
    case Io::WantWrite:
      break;
    case Io::Closed:
      if (Parsed step = answer.parser.close(got.withoutCloseNotify);
          step.kind == Parsed::Kind::Done) {
        complete(answer);
      } else {
        answer.result.seen.connectionBroke = true;
        answer.result.failure = std::move(step.failure);
        answer.over = true;
      }
      break;
    case Io::Failed:
      answer.result.seen.connectionBroke = true;
      answer.result.failure.text =
          "the connection broke while reading the answer: " + got.failure.text;
      answer.over = true;
      break;
  }
  return got.status;
}

// Writes `pieces`, counting in `written` what the stream took. While a write has to wait, what
// the server sends is read too: it may answer before it has read the whole request (and then
// stop reading or close). Stops early once the answer is over.
Failure sendRequest(Stream& stream, std::span<const std::string_view> pieces, Answer& answer,
                    std::size_t& written) {
  Failure failure = writeAll(stream, pieces, Deadline{}, written, [&stream, &answer] {
    readOnce(stream, answer);
    return !answer.over;
  });
  if (failure) failure.text = "the connection broke while sending the request: " + failure.text;
  return failure;
}

}  // namespace

Exchanged exchangeHttp1(Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder) {
  Exchanged result;
  try {
    Outgoing out;
    prepare(out, head, body);
    std::size_t total = 0;
    for (std::string_view piece : out.pieces) total += piece.size();
    Answer answer(decoder, result);
    const Failure sendFailure = sendRequest(stream, out.pieces, answer, result.seen.bytesWritten);
    // A server that answered before it read the whole request (which a buffering proxy may have
    // taken in all the same) may not read the rest as a request of its own, or may reset.
    const bool answeredEarly = answer.began;
    // The answer takes a while to come: the socket is waited on before the first read, unless
    // TLS already holds some of it.
    if (!answer.over && !holdsInput(stream)) waitFor(stream, {.read = true}, Deadline{});
    while (!answer.over) {
      const Io status = readOnce(stream, answer);
      if (status == Io::WantRead || status == Io::WantWrite) {
        waitFor(stream, Ready::of(status), Deadline{});
      }
    }
    if (sendFailure && !result.seen.answerComplete) {
      // The request did not go out whole and no complete answer came: the broken write is the
      // cause, but for a body that broke off, which the reading failure tells better.
      result.seen.connectionBroke = true;
      if (!result.seen.headReceived) result.failure = sendFailure;
    }
    result.keepOpen = result.seen.answerComplete && result.seen.bytesWritten == total &&
                      !answeredEarly && answer.parser.keepAlive() && !answer.leftover &&
                      !hasBuffered(stream);
  } catch (const std::bad_alloc&) {
    result.failure = outOfMemory(result.seen.headReceived ? Stage::Reading : Stage::Sending);
    result.keepOpen = false;
  }
  return result;
}

bool http1Usable(Stream& stream) {
  // Over TLS this also takes in what the server may send after the handshake (session tickets),
  // which is no application data. A read may stop after such a record, so it is read again
  // while TLS or the socket holds more; a few times at most, as the start of a record that has
  // not come whole stays held.
  char byte = 0;
  for (int reads = 0; reads < 8; ++reads) {
    if (readSome(stream, std::span<char>(&byte, 1)).status != Io::WantRead) return false;
    if (!holdsInput(stream) &&
        !waitFor(stream, {.read = true}, Deadline::in(std::chrono::milliseconds(0)))) {
      break;
    }
  }
  return true;
}

}  // namespace rulechat::http
