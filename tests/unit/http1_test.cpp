// Tests for HTTP/1.1: the answer parser fed in pieces of every size, the request head, and whole
// exchanges with a scripted server on loopback TCP, bare and over TLS.
#include "http/http1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace rulechat::http {
namespace {

using test::gzip;

using Kind = ResponseParser::Parsed::Kind;

// What parsing one answer came to.
struct ParseRun {
  // On any error parseAll empties body and leftover, so a failing answer is compared by its error,
  // status, fields and keepAlive only.
  std::string error;  // empty when complete; "(incomplete)" when it still wants bytes
  // Stays 0 until the parser reports a Head step, so 0 together with an error means that the
  // answer failed before its head was accepted.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Read from the parser only at a Done step. After a failure, or while the answer is incomplete,
  // it keeps this default.
  bool keepAlive = false;
  std::string leftover;  // bytes after the answer
  // Compares every member, so each row of a test table pins the whole outcome, including the
  // fields and the bytes left over.
  bool operator==(const ParseRun&) const = default;
};

// GoogleTest prints a mismatch through this operator, and the split check below writes the outcome
// it got with it. Without it a failed comparison would show only raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ParseRun& o) {
  out << "{error=\"" << o.error << "\" status=" << o.status << " fields=[";
  for (const auto& [name, value] : o.fields) out << name << ": " << value << "; ";
  return out << "] body=\"" << o.body << "\" keepAlive=" << o.keepAlive << " leftover=\""
             << o.leftover << "\"}";
}

// Feeds `pieces` one after another (then the close, when `close`), checking what every step
// says of its input, and returns what came of it.
ParseRun parseAll(const std::vector<std::string_view>& pieces, bool close,
                  bool withoutCloseNotify = false) {
  ResponseParser parser;
  ParseRun outcome;
  // Counts Head steps. Interim 1xx answers must not be reported as heads of their own, so the
  // count is checked against one at the end.
  int heads = 0;
  // Records what a step means for the outcome and returns true once the answer is over, by Done or
  // Failed. Both the parse loop and the close below go through it, so an answer that ends by its
  // length and one that ends by the close are recorded in the same way.
  auto take = [&](const ResponseParser::Parsed& step) {
    switch (step.kind) {
      case Kind::Head:
        ++heads;
        outcome.status = parser.head().status;
        outcome.fields = test::fieldsOf(parser.head());
        return false;
      case Kind::Done:
        outcome.keepAlive = parser.keepAlive();
        return true;
      case Kind::Failed:
        EXPECT_FALSE(step.failure.text.empty());
        // A failure leaves the position in the byte stream unknown, so the parser must never offer
        // to keep the connection after one.
        EXPECT_FALSE(parser.keepAlive());
        outcome.error = step.failure.text;
        return true;
      // Body and NeedMore do not end the answer. The loop below handles them itself.
      default:
        return false;
    }
  };
  bool over = false;
  // An empty piece is still handed to the parser once. The split at offset 0 makes one, and the
  // parser must answer it with NeedMore.
  for (std::size_t i = 0; i < pieces.size() && !over; ++i) {
    std::string_view rest = pieces[i];
    // One piece can hold several steps: a whole answer of known length gives a Head, its Body and
    // Done from a single piece. The loop therefore parses the remainder again until the parser
    // wants more input or the answer is over.
    for (;;) {
      const ResponseParser::Parsed step = parser.parse(rest);
      EXPECT_LE(step.consumed, rest.size());
      if (step.kind == Kind::Body) {
        // A body step carries a view into the bytes just given, not a copy. It must not be empty
        // and must lie within the part that the step reports as consumed, as otherwise the caller
        // would see those bytes again in the next step.
        EXPECT_FALSE(step.body.empty());
        EXPECT_GE(step.body.data(), rest.data());
        EXPECT_LE(step.body.data() + step.body.size(), rest.data() + step.consumed);
        outcome.body.append(step.body);
      }
      // The bound matters because EXPECT_LE above reports a bad count but goes on, and
      // remove_prefix past the end of a view is undefined.
      rest.remove_prefix(std::min(step.consumed, rest.size()));
      if (take(step)) {
        over = true;
        outcome.leftover = std::string(rest);
        // Pieces that were never fed count as leftover too. With "hiHTTP" after a head announcing
        // 2 bytes, leftover is "HTTP" whether the input came whole, in halves or byte by byte, so
        // one expected value fits every split.
        for (std::size_t j = i + 1; j < pieces.size(); ++j) outcome.leftover.append(pieces[j]);
        // Once over, the parser stays so and takes nothing.
        const ResponseParser::Parsed again = parser.parse("more");
        // The repeated call must give the same kind as the step that ended the answer and consume
        // none of the new bytes, so a caller that parses once too often cannot start a second
        // answer by accident.
        EXPECT_EQ(again.kind, step.kind);
        EXPECT_EQ(again.consumed, 0u);
        break;
      }
      if (step.kind == Kind::NeedMore) {
        // Wanting more is only allowed after taking all of the input. The parser keeps an
        // unfinished line itself, so callers need not hold bytes back and offer them again.
        EXPECT_TRUE(rest.empty());
        break;
      }
    }
  }
  // The close is passed on only while the answer is still open. An answer that ended by its length
  // or its last chunk is already decided, and the flag then has no effect.
  if (!over && close) {
    const ResponseParser::Parsed step = parser.close(withoutCloseNotify);
    // The close must settle the answer one way or the other: no more bytes can come, so NeedMore
    // would leave a caller waiting for ever.
    EXPECT_TRUE(step.kind == Kind::Done || step.kind == Kind::Failed);
    take(step);
  } else if (!over) {
    outcome.error = "(incomplete)";
  }
  EXPECT_LE(heads, 1);
  // How much of the body came out before a failure depends on how the input was cut, so it cannot
  // be compared across splits. For chunk data "abc" under the size 2, some runs may have delivered
  // "ab" before the missing line end was noticed. Status and fields do not vary like this and are
  // kept.
  if (!outcome.error.empty()) {
    outcome.body.clear();
    outcome.leftover.clear();
  }
  return outcome;
}

// The input whole, split in two at every offset, and one byte at a time.
void expectInEveryPieceSize(const std::string& input, bool close, bool withoutCloseNotify,
                            const ParseRun& expected, const std::string& why) {
  // The uncut input comes first, so a case that is simply wrong shows up here before any question
  // of splitting.
  EXPECT_EQ(parseAll({input}, close, withoutCloseNotify), expected) << why;
  // The range includes both ends, which puts an empty piece before or after the whole input.
  for (std::size_t at = 0; at <= input.size(); ++at) {
    const std::string_view whole = input;
    const ParseRun split =
        parseAll({whole.substr(0, at), whole.substr(at)}, close, withoutCloseNotify);
    // Stops at the first bad offset. A fault in one state of the parser usually breaks many
    // splits, and one message with its offset is enough to find it.
    if (split != expected) {
      ADD_FAILURE() << why << ": split at " << at << ": " << split;
      return;
    }
  }
  // The pieces are views into `input`, which therefore has to outlive the call to parseAll.
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < input.size(); ++at)
    bytes.push_back(std::string_view(input).substr(at, 1));
  EXPECT_EQ(parseAll(bytes, close, withoutCloseNotify), expected) << why << ": one byte at a time";
}

// The outcome of an answer read to its end. The parameters stand in another order than the members
// of ParseRun, with the two that vary least in the tables placed so that leftover can be omitted.
ParseRun complete(int status, std::string body, bool keepAlive,
                  std::vector<std::pair<std::string, std::string>> fields,
                  std::string leftover = "") {
  return {"", status, std::move(fields), std::move(body), keepAlive, std::move(leftover)};
}

// A failure after the head came: what the head held stays visible.
ParseRun failedAfterHead(std::string error, int status,
                         std::vector<std::pair<std::string, std::string>> fields) {
  // keepAlive is false and the body empty, matching what parseAll leaves after any failure, even
  // when body bytes had already arrived.
  return {std::move(error), status, std::move(fields), "", false, ""};
}

// A failure with no Head step before it. This covers heads that arrived whole but were refused,
// such as one with "Transfer-Encoding: gzip, chunked": its status line was readable, yet status
// stays 0 and no fields are shown.
ParseRun failed(std::string error) { return {std::move(error), 0, {}, "", false, ""}; }

// Each row gives one input and its single right outcome, and expectInEveryPieceSize then requires
// that outcome for each way of cutting it. Rows should stay short, since an input of n bytes is
// parsed n + 3 times.
TEST(ResponseParser, ReadsAnswersInPiecesOfEverySize) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The fields of most chunked rows. They hold the header field only, because trailer fields are
  // dropped and must not appear in the outcome.
  const Fields chunkedField = {{"Transfer-Encoding", "chunked"}};
  struct Case {
    const char* why;
    std::string input;
    bool close;  // the peer closes after the input
    ParseRun expected;
    // Last and with a default, so that only the rows about a close without close_notify have to
    // name it.
    bool withoutCloseNotify = false;  // and TLS did not confirm the close
  };
  // Some numbers behind the rows: chunk sizes "00A" and "b" are 10 and 11, which gives a body of
  // 21 bytes. 18446744073709551616 in decimal and 10000000000000000 in hexadecimal are both 2^64,
  // the first values that no longer fit in 64 bits. The row with a NUL passes a length to
  // std::string, as the text would otherwise end at the NUL.
  const Case cases[] = {
      {"a body of known length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       complete(200, "hello", true, {{"Content-Length", "5"}})},
      {"bare line feeds end lines too", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false,
       complete(200, "hi", true, {{"Content-Length", "2"}})},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "", true, {{"Content-Length", "0"}})},
      {"bytes after the answer are left", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP",
       false, complete(200, "hi", true, {{"Content-Length", "2"}}, "HTTP")},
      {"a close after a complete answer changes nothing",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true,
       complete(200, "hi", true, {{"Content-Length", "2"}})},
      {"values lose the blanks around them; names keep their case; empty values are values",
       "HTTP/1.1 404 Not Found\r\nX-Odd:  \t spaced  value \t\r\nx-empty:\r\nContent-length: 1\r\n"
       "\r\n!",
       false,
       complete(404, "!", true,
                {{"X-Odd", "spaced  value"}, {"x-empty", ""}, {"Content-length", "1"}})},
      {"an empty reason, with or without its space",
       "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\nHTTP/1.1 201 \r\n", false,
       complete(200, "", true, {{"Content-Length", "0"}}, "HTTP/1.1 201 \r\n")},
      {"equal Content-Length values, in several fields and in a list",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc", false,
       complete(200, "abc", true, {{"Content-Length", "3"}, {"Content-Length", "3, 3"}})},

      // Chunked bodies.
      {"chunks with extensions, then trailer fields, which are dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
       "6 ; a=\"b;c\"\r\n world\r\n0;last\r\nTrailer-A: 1\r\nTrailer-B: 2\r\n\r\n",
       false, complete(200, "hello world", true, chunkedField)},
      {"chunk sizes in either case, with leading zeros, and bare line feeds",
       "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n00A\n0123456789\nb\nabcdefghijk\n0\n\nX",
       false,
       complete(200, "0123456789abcdefghijk", true, {{"Transfer-Encoding", "Chunked"}}, "X")},
      {"chunked wins over Content-Length, and the connection is not kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n"
       "\r\n",
       false,
       complete(200, "ok", false, {{"Content-Length", "100"}, {"Transfer-Encoding", "chunked"}})},
      {"chunked from a list of fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false,
       complete(200, "", true, {{"Transfer-Encoding", ""}, {"Transfer-Encoding", "chunked"}})},
      {"a transfer coding other than chunked cannot be undone",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false,
       failed("unsupported transfer coding \"gzip\" in the answer")},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false,
       failed("unsupported transfer coding \"chunked, chunked\" in the answer")},
      {"an empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false,
       failedAfterHead("bad chunk size in the answer", 200, chunkedField)},
      {"a chunk size that is not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       failedAfterHead("bad chunk size in the answer", 200, chunkedField)},
      {"a negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       false, failedAfterHead("bad chunk size in the answer", 200, chunkedField)},
      {"text after a chunk size that is no extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 2\r\nx\r\n0\r\n\r\n", false,
       failedAfterHead("bad chunk size in the answer", 200, chunkedField)},
      {"a chunk size past 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
       failedAfterHead("bad chunk size in the answer", 200, chunkedField)},
      {"chunk data longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
       failedAfterHead("a chunk in the answer does not end with a line end", 200, chunkedField)},
      {"the close inside a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
       failedAfterHead("the connection closed inside a chunk", 200, chunkedField)},
      {"the close between chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
       failedAfterHead("the connection closed inside a chunk", 200, chunkedField)},
      {"the close in the trailer fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: x\r\n", true,
       failedAfterHead("the connection closed in the answer's trailer fields", 200, chunkedField)},

      // Interim answers.
      {"1xx answers before the final one are passed over, fields and all",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, complete(200, "ok", true, {{"Content-Length", "2"}})},
      {"101 was asked for by no request",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false,
       failed("unexpected 101 Switching Protocols answer")},
      {"the close after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true,
       failed("the connection closed in the answer's header block")},

      // Answers without a body, and bodies that run to the close.
      {"204 has no body whatever its fields say",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/", false,
       complete(204, "", true, {{"Content-Length", "5"}}, "HTTP/")},
      {"304 has no body, even a chunked one",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       complete(304, "", true, chunkedField)},
      {"without a length the body runs to the close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of\r\nthis", true,
       complete(200, "all of\r\nthis", false, {{"Content-Type", "text/plain"}})},
      // Without TLS close_notify anyone on the way may have cut it short (RFC 9112, 9.8).
      {"a body that runs to a close without close_notify",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of", true,
       failedAfterHead("the connection closed without a TLS close_notify, so the body may be cut "
                       "short",
                       200, {{"Content-Type", "text/plain"}}),
       true},
      {"a body of known length needs no close_notify",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true,
       complete(200, "hi", true, {{"Content-Length", "2"}}), true},
      {"nor does a chunked one",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true,
       complete(200, "hi", true, chunkedField), true},
      {"an empty body that runs to the close", "HTTP/1.1 200 OK\r\n\r\n", true,
       complete(200, "", false, {})},
      {"a body that runs to the close wants more until it comes",
       "HTTP/1.1 200 OK\r\n\r\nsome",
       false,
       {"(incomplete)", 200, {}, "", false, ""}},

      // Whether the connection may be kept.
      {"Connection: close, among other tokens and in any case",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "", false, {{"Connection", "keep-alive, CLOSE"}, {"Content-Length", "0"}})},
      {"a token that only contains close",
       "HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "", true, {{"Connection", "closed"}, {"Content-Length", "0"}})},
      {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "", false, {{"Content-Length", "0"}})},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "", true, {{"Connection", "Keep-Alive"}, {"Content-Length", "0"}})},

      // Bad lengths.
      {"differing Content-Length fields",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
       failed("conflicting Content-Length fields in the answer")},
      {"differing values in one list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", false,
       failed("conflicting Content-Length fields in the answer")},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", false,
       failed("bad Content-Length in the answer")},
      {"a hexadecimal length", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", false,
       failed("bad Content-Length in the answer")},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false,
       failed("bad Content-Length in the answer")},
      {"an empty element in a list of lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\n",
       false, failed("bad Content-Length in the answer")},
      {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       false, failed("bad Content-Length in the answer")},
      {"the close inside a body of known length",
       "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n0123456789", true,
       failedAfterHead("the connection closed after 10 of 200 bytes of the body", 200,
                       {{"Content-Length", "200"}})},

      // Malformed heads, and heads cut off by the close.
      {"HTTP/2 is no HTTP/1.x status line", "HTTP/2 200 OK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"the version's name is case-sensitive", "http/1.1 200 OK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"a status below 100", "HTTP/1.1 099 Odd\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"an empty line before the status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"a carriage return inside the status line", "HTTP/1.1 200 O\rK\r\n\r\n", false,
       failed("malformed status line in the answer")},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", false,
       failed("malformed header field in the answer")},
      {"a field line without a colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n", false,
       failed("malformed header field in the answer")},
      {"a field without a name", "HTTP/1.1 200 OK\r\n: value\r\n\r\n", false,
       failed("malformed header field in the answer")},
      {"a folded field line", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\r\n", false,
       failed("malformed header field in the answer")},
      {"a NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: o\0e\r\n\r\n", 30), false,
       failed("malformed header field in the answer")},
      {"no byte at all before the close", "", true,
       failed("the connection closed before any answer came")},
      {"the close inside the status line", "HTTP/1.1 20", true,
       failed("the connection closed in the answer's header block")},
      {"the close inside the fields", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Ty", true,
       failed("the connection closed in the answer's header block")},
      {"the close before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true,
       failed("the connection closed in the answer's header block")},
  };
  // The `why` text travels along as the message, since the line number of a failure is the same
  // for all rows.
  for (const Case& c : cases) {
    expectInEveryPieceSize(c.input, c.close, c.withoutCloseNotify, c.expected, c.why);
  }
}

// A head of `size` bytes in all, its line ends and blank line included, with a body "ok".
std::string answerWithHeadOf(std::size_t size) {
  // This start is 43 bytes: 17 for the status line, 19 for Content-Length and 7 for "X-Big: ".
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: ";
  // The filler takes what remains after the 43 bytes of the start and the 4 that end the head, so
  // `size` must be at least 47: the subtraction is unsigned and would wrap below that. The two
  // bytes of "ok" are not part of `size`.
  return start + std::string(size - start.size() - 4, 'h') + "\r\n\r\nok";
}

// Cuts the input into views of `size` bytes, the last one shorter when it does not divide evenly.
// The views point into the caller's string, which must outlive them, and `size` must not be 0, as
// the loop would then never advance.
std::vector<std::string_view> piecesOf(std::string_view input, std::size_t size) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < input.size(); at += size) pieces.push_back(input.substr(at, size));
  return pieces;
}

// The number is written out for the same reason as the constant below: a changed limit must also
// show in the message.
const std::string kHeadTooLarge = "the answer's header block is larger than 10485760 bytes";
// The limit as a number, so that a wrong constant fails the tests rather than sizing them.
constexpr std::size_t kHeadLimit = 10485760;

// Checks that large heads are accepted up to the exact byte of the limit, and that size alone is
// what counts, not the number of fields or the length of one of them.
TEST(ResponseParser, HeaderBlocksUpToTheLimitPass) {
  // 400 KiB in one field, and in thousands of fields.
  const std::string oneField = answerWithHeadOf(400 << 10);
  std::string manyFields = "HTTP/1.1 200 OK\r\n";
  // Each field is 93 to 96 bytes long, depending on the digits of its number, so filling 400 KiB
  // takes about 4,280 of them. That is where the bound of 4000 below comes from.
  for (int i = 0; manyFields.size() < (400 << 10); ++i) {
    manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  }
  // Content-Length comes last, so its value is found only if all the fields before it were read.
  manyFields += "Content-Length: 2\r\n\r\nok";
  // Every byte of the limit, and one more; interim answers count towards it.
  const std::string atLimit = answerWithHeadOf(kHeadLimit);
  const std::string pastLimit = answerWithHeadOf(kHeadLimit + 1);
  // 25 bytes long, its blank line included.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Fits by itself, being 24 bytes under the limit. With the 25 bytes of the interim answer before
  // it the total is the limit plus one, so only a count that runs on across both answers refuses
  // it.
  const std::string finalPastLimit = answerWithHeadOf(kHeadLimit - interim.size() + 1);
  // The first size is larger than any of the inputs and so passes each as one piece. 16384 is the
  // most plain text that one TLS record holds, and 1 forces the parser to gather every line
  // itself.
  for (std::size_t piece : {std::size_t{1} << 30, std::size_t{16384}, std::size_t{1}}) {
    const std::string size = "pieces of " + std::to_string(piece);
    const ParseRun oneFieldOutcome = parseAll(piecesOf(oneField, piece), false);
    EXPECT_EQ(oneFieldOutcome.error, "") << size;
    EXPECT_EQ(oneFieldOutcome.body, "ok") << size;
    // 47 is what answerWithHeadOf spends on everything but the filler: 43 bytes before it and 4
    // after. X-Big is the last field, so back() is its value.
    EXPECT_EQ(oneFieldOutcome.fields.back().second, std::string((400 << 10) - 47, 'h')) << size;
    const ParseRun manyOutcome = parseAll(piecesOf(manyFields, piece), false);
    EXPECT_EQ(manyOutcome.error, "") << size;
    EXPECT_GT(manyOutcome.fields.size(), 4000u) << size;
    if (piece == 1) continue;  // 10 MiB a byte at a time takes too long under the sanitizers
    EXPECT_EQ(parseAll(piecesOf(atLimit, piece), false).body, "ok") << size;
    EXPECT_EQ(parseAll(piecesOf(pastLimit, piece), false), failed(kHeadTooLarge)) << size;
    EXPECT_EQ(parseAll(piecesOf(finalPastLimit, piece), false).body, "ok") << size;
    EXPECT_EQ(parseAll(piecesOf(interim + finalPastLimit, piece), false), failed(kHeadTooLarge))
        << size << ": the interim answer counts";
  }
}

// Memory is the point here: a peer that never sends a line end must not make the parser keep text
// without bound. The same holds for the status line, a chunk size line and the trailer fields,
// each with its own message.
TEST(ResponseParser, AnEndlessLineFailsAtTheLimit) {
  // A header line that never ends, as the server sends it: it fails once the kept part would
  // pass the limit, not when it ends.
  struct Case {
    const char* why;
    std::string start;
    std::string error;
    // The number of bytes that must at least have been fed before the failure may come.
    std::size_t limit;
  };
  const Case cases[] = {
      {"a header line", "HTTP/1.1 200 OK\r\nX-Endless: ", kHeadTooLarge, kHeadLimit},
      {"a status line", "HTTP/1.1 200 ", kHeadTooLarge, kHeadLimit},
      {"a chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;",
       "a chunk size line in the answer is longer than 65536 bytes", 65536},
      {"trailer fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
       "the answer's trailer fields are larger than 10485760 bytes", kHeadLimit},
  };
  // Contains no line end, so each block only makes the current line longer.
  const std::string filler(65536, 'a');
  for (const Case& c : cases) {
    ResponseParser parser;
    std::string_view start = c.start;
    // The start may take several steps, for example a Head before the chunk size line begins. It
    // is fed until all of it is consumed, so that the filler continues the unfinished line.
    while (!start.empty()) {
      ResponseParser::Parsed step = parser.parse(start);
      ASSERT_NE(step.kind, Kind::Failed) << c.why;
      start.remove_prefix(step.consumed);
    }
    std::size_t fed = c.start.size();
    // Declared outside the loop because the checks below need the last step.
    ResponseParser::Parsed step;
    // The bound ends the loop even if the parser never fails. For the chunk size line the start is
    // 49 bytes, so one block brings `fed` to 65585 and the line to 65538 bytes, past its limit of
    // 65536.
    while (fed <= c.limit + filler.size()) {
      step = parser.parse(filler);
      fed += filler.size();
      if (step.kind != Kind::NeedMore) break;
    }
    EXPECT_EQ(step.kind, Kind::Failed) << c.why;
    EXPECT_EQ(step.failure.text, c.error) << c.why;
    // Guards against failing too early: the parser must not give up while everything fed so far is
    // still within the limit.
    EXPECT_GT(fed, c.limit) << c.why;
  }
}

// The fields must come out in exactly the order of the list, with their names unchanged.
TEST(RequestHead, GoesOutInTheOrderGiven) {
  // The scheme and the host given here do not appear in the request line. The host reaches the
  // wire only through the Host field in the list.
  const RequestHead head{"POST",
                         "https",
                         "api.example.com",
                         "/v1/chat/completions?x=1",
                         {{"Host", "api.example.com"},
                          {"User-Agent", "rulechat/1"},
                          {"Content-Length", "12"},
                          {"Authorization", "Bearer k"},
                          {"Content-Type", "application/json"},
                          {"Accept-Encoding", "gzip"}}};
  // Text already in the string must survive, since writeRequestHead appends to its output and does
  // not replace it.
  std::string out = "before|";
  writeRequestHead(head, out);
  EXPECT_EQ(out,
            "before|POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: api.example.com\r\n"
            "User-Agent: rulechat/1\r\nContent-Length: 12\r\nAuthorization: Bearer k\r\n"
            "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
}

// ------------------------------------------------------------------------------------------------
// Exchanges over TLS with a scripted server on loopback TCP.

// Our end of a loopback TCP connection, non-blocking, and the server's, blocking, with TLS between
// them: ours on the program's socket BIO, theirs on OpenSSL's own, which `prepareServer` may set
// up before the handshake (newer OpenSSL gives a record layer the settings it had when made).
struct Connection {
  Stream ours;
  Fd theirs;
  // Declared after the socket it works on. Members are destroyed in reverse order, so the TLS
  // object goes first, while its descriptor is still open.
  Ssl theirTls;
};

// Builds the pair in one thread as far as TCP goes, then runs the two halves of the TLS handshake
// side by side. On return the handshake is complete at both ends and no thread is left running.
Connection connectLoopback(const std::function<void(SSL*)>& prepareServer = {}) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // The port stays 0, so the kernel picks a free one and getsockname below reads it back. Tests
  // running at the same time thus cannot collide on a port.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Connection connection;
  connection.ours.socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connecting before accepting in the same thread works because the kernel completes the TCP
  // handshake for a listening socket by itself and queues the connection.
  EXPECT_EQ(::connect(connection.ours.socket.get(), reinterpret_cast<sockaddr*>(&address), length),
            0);
  connection.theirs = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(connection.theirs);
  // Switched to non-blocking only now, after connect: before it, connect would return at once with
  // EINPROGRESS instead of an established connection.
  const int flags = ::fcntl(connection.ours.socket.get(), F_GETFL);
  EXPECT_EQ(::fcntl(connection.ours.socket.get(), F_SETFL, flags | O_NONBLOCK), 0);

  // OpenSSL's socket BIO writes with write(): a client gone would end the tests with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  connection.theirTls = Ssl(SSL_new(test::localhostServer()));
  SSL_set_fd(connection.theirTls.get(), connection.theirs.get());
  // Has to run before SSL_accept starts, so that a callback set here is in place for the whole
  // handshake.
  if (prepareServer) prepareServer(connection.theirTls.get());
  // The server's socket is blocking, so SSL_accept would hold this thread while it waits for a
  // client that is driven from here. It gets a thread of its own.
  std::thread handshake([&] { EXPECT_EQ(SSL_accept(connection.theirTls.get()), 1); });
  connection.ours.tls = Ssl(SSL_new(test::clientTls()));
  BIO* wire = socketBio(connection.ours.socket.get());
  // One BIO serves both directions. SSL_set_bio takes over a single reference when both arguments
  // are the same, so nothing has to be freed here.
  SSL_set_bio(connection.ours.tls.get(), wire, wire);
  SSL_set_connect_state(connection.ours.tls.get());
  // Our socket never blocks, so the handshake stops whenever it needs the peer. Each round waits
  // for the direction OpenSSL asks for and then calls it again.
  for (;;) {
    const int ret = SSL_do_handshake(connection.ours.tls.get());
    if (ret == 1) break;
    const int error = SSL_get_error(connection.ours.tls.get(), ret);
    EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
    // The expectation above records an unexpected error but does not stop, and without this break
    // the loop would repeat a handshake that cannot succeed.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    waitFor(connection.ours, Ready::of(error == SSL_ERROR_WANT_READ ? Io::WantRead : Io::WantWrite),
            {});
  }
  // The thread works on `connection` by reference, so it must end before the object is returned.
  handshake.join();
  return connection;
}

// Reads from the server's end until `done` says the bytes so far are enough, or the end.
std::string readUntil(SSL* tls, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buffer[65536];
  // The predicate is asked before each read, including the first. That matters on a blocking
  // socket: one more read after the last expected byte would wait for data that never comes.
  while (!done(got)) {
    const int n = SSL_read(tls, buffer, sizeof buffer);
    // A clean close, a reset and a TLS error all end the reading here. The caller sees only that
    // the text is shorter than it wanted.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// May return more than `size` bytes when the last read brings extra ones. Tests that compare the
// result with the whole request therefore also notice bytes sent beyond it.
std::string readBytes(SSL* tls, std::size_t size) {
  return readUntil(tls, [size](const std::string& got) { return got.size() >= size; });
}

void writeText(SSL* tls, std::string_view text) {
  // The case of a server that closes without answering passes an empty text, and no record is to
  // be sent for it.
  if (text.empty()) return;
  std::size_t put = 0;
  // The server's socket blocks, so a successful call has written all of the text. ASSERT leaves
  // only this function, not the test that called it.
  ASSERT_EQ(SSL_write_ex(tls, text.data(), text.size(), &put), 1);
  ASSERT_EQ(put, text.size());
}

// Waits until what was written on `fd` has arrived at the other end.
void awaitDelivered(const Fd& fd) {
  // On Linux SIOCOUTQ counts the bytes that the peer's TCP has not acknowledged yet, so 0 means
  // they have reached the other end's kernel, though not that the program there has read them.
  // `unsent` starts at 1 only to enter the loop, and a failing ioctl ends the wait.
  for (int unsent = 1; ::ioctl(fd.get(), SIOCOUTQ, &unsent) == 0 && unsent > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Closes with a reset rather than a FIN, as a server does that drops a connection hard. What was
// written before is first let arrive: a reset throws away what has not been sent.
void resetConnection(Fd& fd) {
  awaitDelivered(fd);
  // Lingering switched on with a time of 0 makes the close drop the connection with a reset.
  const linger abort{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd = Fd();
}

// Waits until our end has seen the peer's close or reset.
void awaitHangUp(const Stream& stream) {
  // A FIN makes the socket readable, and poll reports errors and hang-ups without being asked for
  // them. Plain data ends the wait as well. The limit of 10 seconds turns an event that never
  // comes into a failed test instead of a hanging one.
  pollfd entry{stream.socket.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
}

struct Request {
  // The body length in decimal, kept beside the head that is built from it so that the text lives
  // as long as the head does.
  std::string lengthText;
  RequestHead head;
  // Views only: whoever calls `post` must keep the texts behind the parts until the exchange is
  // over.
  std::vector<std::string_view> body;
  std::string wire;  // what the server must receive
};

// A POST whose body is `parts`, with fields in the order the program sends them.
Request post(const std::vector<std::string_view>& parts) {
  Request request;
  std::size_t length = 0;
  // Content-Length covers all parts together, since the server sees them as one body. An empty
  // part adds nothing.
  for (std::string_view part : parts) length += part.size();
  request.lengthText = std::to_string(length);
  request.head = {"POST",
                  "https",
                  "localhost",
                  "/v1/chat/completions",
                  {{"Host", "localhost"},
                   {"User-Agent", "rulechat-test"},
                   {"Content-Length", request.lengthText},
                   {"Authorization", "Bearer key"},
                   {"Content-Type", "application/json"},
                   {"Accept-Encoding", "gzip"}}};
  request.body = parts;
  // Spelled out by hand and not produced with writeRequestHead, so a mistake in that function
  // shows up as a difference instead of appearing on both sides.
  request.wire =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nUser-Agent: rulechat-test\r\n"
      "Content-Length: " +
      request.lengthText +
      "\r\nAuthorization: Bearer key\r\nContent-Type: application/json\r\n"
      "Accept-Encoding: gzip\r\n\r\n";
  for (std::string_view part : parts) request.wire.append(part);
  return request;
}

// The offset just after the blank line, or npos while the head is incomplete. For "A\r\n\r\nB" the
// blank line is found at 1 and the result is 5.
std::size_t headEnd(const std::string& got) {
  const std::size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? end : end + 4;
}

// Parts of every kind: many small ones, one large enough that writes have to wait.
struct Body {
  // Owns the characters that `parts` points to. Moving a Body keeps the views valid, because a
  // moved vector hands over its storage, but the views in a copy would still point into the
  // original.
  std::vector<std::string> texts;
  std::vector<std::string_view> parts;
};

// Makes 305 parts: an opening, 300 short messages, the large part, an empty one, one of 40000
// bytes and the ending. The empty part stands between two long ones, where a gathered write must
// step over it without stopping or losing its place.
Body someBody(std::size_t largeBytes) {
  Body body;
  body.texts.push_back(R"({"model":"m","messages":[)");
  for (int i = 0; i < 300; ++i) {
    body.texts.push_back(R"({"role":"user","content":"question )" + std::to_string(i) + R"("},)");
  }
  body.texts.push_back(std::string(largeBytes, 'L'));
  body.texts.push_back("");
  body.texts.push_back(std::string(40000, 'M'));
  body.texts.push_back("]}");
  // The views are taken only once all texts are in place. A growing vector moves its strings, and
  // a short string keeps its characters inside the object, so earlier views would be left
  // dangling.
  for (const std::string& text : body.texts) body.parts.push_back(text);
  return body;
}

TEST(ExchangeHttp1, SendsHeadAndBodyAndReadsTheAnswer) {
  Connection connection = connectLoopback();
  // 8 MiB in one part, so that a single write cannot take the whole request and the exchange has
  // to wait for the socket and resume in the middle of a part.
  const Body body = someBody(8 << 20);
  const Request request = post(body.parts);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  const std::string packed = gzip("{\"choices\":[]}");
  // Written by the server thread and read by the test only after join, so it needs no lock.
  std::string received;
  std::thread server([&] {
    received = readBytes(connection.theirTls.get(), request.wire.size());
    // The packed body in chunks of 7 bytes, sizes in hexadecimal.
    std::string chunked = answer;
    for (std::size_t at = 0; at < packed.size(); at += 7) {
      const std::string piece = packed.substr(at, 7);
      // Every chunk but perhaps the last has 7 bytes. A shorter last piece takes its size digit
      // from the string: 3 bytes left give index 3, hence "3". The sizes stay below ten, so one
      // digit is enough.
      chunked += (piece.size() == 7 ? "7" : std::string(1, "0123456"[piece.size()])) + "\r\n" +
                 piece + "\r\n";
    }
    writeText(connection.theirTls.get(), chunked + "0\r\n\r\n");
  });
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  server.join();
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts of more than 8 MiB on a
  // mismatch.
  EXPECT_TRUE(received == request.wire) << "the server received " << received.size() << " of "
                                        << request.wire.size() << " bytes, or other bytes";
  EXPECT_EQ(result.failure.text, "");
  // Counts the plain bytes of head and body, not the larger number that TLS puts on the wire.
  EXPECT_EQ(result.seen.bytesWritten, request.wire.size());
  EXPECT_TRUE(result.seen.headReceived);
  EXPECT_TRUE(result.seen.answerComplete);
  EXPECT_FALSE(result.seen.connectionBroke);
  EXPECT_TRUE(result.keepOpen);
  EXPECT_EQ(result.head.status, 200);
  // The body arrives in chunks and gzip-packed, so this holds only if the chunk framing was
  // removed before the decoder saw the data.
  EXPECT_EQ(decoder.body(), "{\"choices\":[]}");
}

// Two exchanges follow each other on one connection. The first ends by its length and leaves the
// connection fit for use, the second ends by the close and does not.
TEST(ExchangeHttp1, KeptConnectionCarriesTheNextRequest) {
  Connection connection = connectLoopback();
  const Request request = post({"{}"});
  std::thread server([&] {
    for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                               "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecond"}) {
      // The server reads one whole request before each answer. Receiving exactly the same bytes
      // twice also shows that nothing of the first request was left over or sent again.
      EXPECT_EQ(readBytes(connection.theirTls.get(), request.wire.size()), request.wire);
      writeText(connection.theirTls.get(), answer);
    }
    // The second body runs to the close, which TLS confirms.
    SSL_shutdown(connection.theirTls.get());
    connection.theirs = Fd();
  });
  BodyDecoder decoder;
  Exchanged first = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  EXPECT_EQ(decoder.body(), "first");
  EXPECT_TRUE(first.keepOpen);
  EXPECT_TRUE(http1Usable(connection.ours));
  // Uses the same decoder again. Its body must afterwards be "second" alone, so what the first
  // answer left in it has to be gone.
  Exchanged second = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  server.join();
  EXPECT_EQ(second.failure.text, "");
  EXPECT_EQ(decoder.body(), "second");
  EXPECT_TRUE(second.seen.answerComplete);
  EXPECT_FALSE(second.keepOpen);
}

// Three ways in which an idle connection becomes unfit: a close, a reset, and data that nobody
// asked for. Each gets a fresh connection, as none of them can be undone.
TEST(ExchangeHttp1, IdleConnectionIsUsableOnlyWhileOpenAndQuiet) {
  {
    Connection connection = connectLoopback();
    EXPECT_TRUE(http1Usable(connection.ours));
    connection.theirs = Fd();
    // Without this wait the check could run before the close has arrived and find the connection
    // still in order.
    awaitHangUp(connection.ours);
    EXPECT_FALSE(http1Usable(connection.ours)) << "closed by the server";
  }
  {
    Connection connection = connectLoopback();
    resetConnection(connection.theirs);
    awaitHangUp(connection.ours);
    EXPECT_FALSE(http1Usable(connection.ours)) << "reset by the server";
  }
  {
    Connection connection = connectLoopback();
    writeText(connection.theirTls.get(), "HTTP/1.1 408 Request Timeout\r\n\r\n");
    // Makes sure the bytes are already in our socket's buffer when the check looks for them, so
    // the result does not depend on timing.
    awaitDelivered(connection.theirs);
    EXPECT_FALSE(http1Usable(connection.ours)) << "bytes no request asked for";
  }
}

TEST(ExchangeHttp1, ConnectionGoneBeforeTheWriteTookNothing) {
  // The server dropped a kept connection before this request: not one byte went out, which is
  // what lets the client send the request again on another connection.
  Connection connection = connectLoopback();
  resetConnection(connection.theirs);
  // The reset must have been noticed by our kernel before the exchange starts. Otherwise the first
  // write could still succeed and bytesWritten would not be 0.
  awaitHangUp(connection.ours);
  const Request request = post({"{}"});
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  EXPECT_EQ(result.seen.bytesWritten, 0u);
  // Together with a count of 0 this tells a broken connection apart from a request that the server
  // may already have acted on.
  EXPECT_TRUE(result.seen.connectionBroke);
  EXPECT_FALSE(result.seen.headReceived);
  EXPECT_FALSE(result.keepOpen);
  EXPECT_EQ(result.failure.text,
            "the connection broke while sending the request: connection reset by peer");
}

// In every row the server has read the whole request, so what varies is only how far the answer
// came. The failure text has to name that place, and the flags have to agree with it.
TEST(ExchangeHttp1, ConnectionThatEndsTheAnswerEarlySaysWhere) {
  struct Case {
    const char* why;
    std::string answer;
    // True ends the connection with a reset, false with an ordinary FIN and no close_notify.
    bool reset;
    std::string failure;
    bool headReceived;
  };
  const Case cases[] = {
      {"closed before any answer", "", false, "the connection closed before any answer came",
       false},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", false,
       "the connection closed in the answer's header block", false},
      {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n0123456789", false,
       "the connection closed after 10 of 200 bytes of the body", true},
      {"reset in the body", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n0123456789", true,
       "the connection broke while reading the answer: connection reset by peer", true},
      {"a malformed answer", "HTTP/1.1 200 OK\r\nBad Field\r\n\r\n", false,
       "malformed header field in the answer", false},
  };
  for (const Case& c : cases) {
    Connection connection = connectLoopback();
    const Request request = post({"{}"});
    std::thread server([&] {
      EXPECT_EQ(readBytes(connection.theirTls.get(), request.wire.size()), request.wire);
      writeText(connection.theirTls.get(), c.answer);
      if (c.reset) {
        // The bytes before a reset are still read (Linux keeps them).
        resetConnection(connection.theirs);
      } else {
        ::shutdown(connection.theirs.get(), SHUT_WR);
      }
    });
    BodyDecoder decoder;
    const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
    server.join();
    EXPECT_EQ(result.failure.text, c.failure) << c.why;
    EXPECT_EQ(result.seen.bytesWritten, request.wire.size()) << c.why;
    // True only in the rows where the blank line after the fields arrived. A head that is cut off
    // or malformed does not count as received.
    EXPECT_EQ(result.seen.headReceived, c.headReceived) << c.why;
    EXPECT_FALSE(result.seen.answerComplete) << c.why;
    // The failure texts of the closes and the reset all start with these words, and that of the
    // malformed answer does not. So connectionBroke covers an early close as well as a reset, but
    // not an answer that came through and was wrong.
    EXPECT_EQ(result.seen.connectionBroke, c.failure.starts_with("the connection")) << c.why;
    EXPECT_FALSE(result.keepOpen) << c.why;
  }
}

// A server may refuse a large request without reading it. The client has to notice the answer
// while it is still sending, return it as a success, and not treat the unsent rest or a later
// reset as a failure.
TEST(ExchangeHttp1, AnswerBeforeTheWholeRequestCounts) {
  // The server answers after the head alone, then: stops reading and waits; closes its sending
  // side and reads the rest; or closes with the body unread, which resets the connection.
  enum class Then { StopsReading, HalfCloses, Closes };
  for (Then then : {Then::StopsReading, Then::HalfCloses, Then::Closes}) {
    const int why = static_cast<int>(then);
    Connection connection = connectLoopback();
    // 32 MiB is meant to exceed what the sockets of both ends buffer, so that the client is still
    // writing when the answer arrives.
    const Body body = someBody(32 << 20);
    const Request request = post(body.parts);
    std::thread server([&] {
      readUntil(connection.theirTls.get(),
                [](const std::string& got) { return headEnd(got) != std::string::npos; });
      writeText(connection.theirTls.get(),
                "HTTP/1.1 413 Content Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                "too large");
      // Much of the request is still unread at this point, and closing a TCP socket with unread
      // data sends a reset instead of a FIN.
      if (then == Then::Closes) {
        connection.theirs = Fd();
      } else if (then == Then::HalfCloses) {
        ::shutdown(connection.theirs.get(), SHUT_WR);
        // The predicate is never satisfied, so this reads until our end closes.
        readUntil(connection.theirTls.get(), [](const std::string&) { return false; });
      }
    });
    BodyDecoder decoder;
    const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
    // Has to come before join: the half-closing server reads until the connection ends, and with
    // our socket still open both sides would wait for each other.
    connection.ours.socket = Fd();
    server.join();
    EXPECT_EQ(result.failure.text, "") << why;
    EXPECT_TRUE(result.seen.answerComplete) << why;
    EXPECT_EQ(result.head.status, 413) << why;
    EXPECT_EQ(decoder.body(), "too large") << why;
    // Left out for the server that goes on reading, because there the client may or may not get
    // the whole request out before it sees the answer. The other two stop taking bytes, so the
    // request cannot have gone out whole.
    if (then != Then::HalfCloses) {
      EXPECT_LT(result.seen.bytesWritten, request.wire.size()) << why;
    }
    EXPECT_FALSE(result.keepOpen) << why;
  }
}

TEST(ExchangeHttp1, AnswerThatCameWhileNoWriteWaitedIsNotKept) {
  // Through a buffering proxy no write waits, and the answer may be there before the request
  // went out whole; here it is there from the start, and the request, in more than one gathered
  // write, fits the socket's buffers.
  Connection connection = connectLoopback();
  // The large part alone is kGatherBytes long and the other parts come on top, so the request
  // needs more than one gathered write. The exchange thus has a point between two writes at which
  // it can look for an answer.
  const Body body = someBody(kGatherBytes);
  const Request request = post(body.parts);
  // Written from the test's own thread: the answer is small enough for the socket's buffer, so the
  // call returns although nobody is reading yet.
  writeText(connection.theirTls.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  awaitHangUp(connection.ours);  // readable
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  EXPECT_EQ(result.failure.text, "");
  EXPECT_EQ(decoder.body(), "ok");
  // Shows that the exchange saw the waiting answer between writes and stopped there. As the server
  // would take the unsent rest for the start of the next request, the connection must not be kept.
  EXPECT_LT(result.seen.bytesWritten, request.wire.size());
  EXPECT_FALSE(result.keepOpen);
}

TEST(ExchangeHttp1, BytesAfterTheAnswerMakeTheConnectionUnfitToKeep) {
  Connection connection = connectLoopback();
  const Request request = post({"{}"});
  std::thread server([&] {
    readBytes(connection.theirTls.get(), request.wire.size());
    // The body ends after "ok". The remaining 8 bytes belong to no request, and if the connection
    // were kept, they would be read as the start of the next answer.
    writeText(connection.theirTls.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1");
  });
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  server.join();
  EXPECT_TRUE(result.seen.answerComplete);
  EXPECT_EQ(decoder.body(), "ok");
  EXPECT_FALSE(result.keepOpen);
}

TEST(ExchangeHttp1, BodyThatCannotBeDecodedEndsTheExchange) {
  Connection connection = connectLoopback();
  const Request request = post({"{}"});
  std::thread server([&] {
    readBytes(connection.theirTls.get(), request.wire.size());
    // The length is right and all 4 bytes arrive, so only the content is at fault: "nope" does not
    // begin like gzip data.
    writeText(connection.theirTls.get(),
              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope");
  });
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  server.join();
  EXPECT_EQ(result.failure.text, "gzip: incorrect header check");
  EXPECT_TRUE(result.seen.headReceived);
  // The body's bytes all came, but an answer whose body cannot be unpacked does not count as
  // complete. The connection itself did not fail, so connectionBroke stays false.
  EXPECT_FALSE(result.seen.answerComplete);
  EXPECT_FALSE(result.seen.connectionBroke);
  EXPECT_FALSE(result.keepOpen);
}

// Counts the application-data records the server receives, and their sizes.
struct Records {
  // Set by the test's thread and read in the callback, which runs on whichever thread is using the
  // server's TLS object, hence atomic. It stays false during the handshake, because TLS 1.3 marks
  // encrypted handshake records as application data too.
  std::atomic<bool> counting{false};
  // Filled by the server thread and read after it has been joined.
  std::vector<std::size_t> sizes;
};

void onRecord(int write, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  auto* records = static_cast<Records*>(arg);
  // Passes over records that the server sends itself and callbacks that do not carry a record
  // header. For SSL3_RT_HEADER the buffer holds the 5 header bytes as they came over the wire.
  if (write || contentType != SSL3_RT_HEADER || len < 5 || !records->counting) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  // Byte 0 is the record type, and bytes 3 and 4 are the length of the encrypted content, high
  // byte first. 0x40 and 0x11 give 16401, which is a full record of 16384 bytes plus 17.
  if (header[0] == SSL3_RT_APPLICATION_DATA) records->sizes.push_back(header[3] << 8 | header[4]);
}

TEST(ExchangeHttp1, TheRequestGoesInWholeRecords) {
  // Declared before the connection and so destroyed after it: the TLS object keeps a pointer to it
  // for the callback.
  Records records;
  Connection connection = connectLoopback([&records](SSL* server) {
    SSL_set_msg_callback(server, onRecord);
    SSL_set_msg_callback_arg(server, &records);
  });
  SSL* server = connection.theirTls.get();
  // Switched on only after connectLoopback has returned, when the handshake is over, so the sizes
  // belong to the request alone.
  records.counting = true;

  // The session tickets sent after the handshake are no bytes that no request asked for.
  EXPECT_TRUE(http1Usable(connection.ours));

  const Body body = someBody(1 << 20);
  const Request request = post(body.parts);
  std::string received;
  std::thread serve([&] {
    char buffer[65536];
    // Stops at the exact size of the request, as another read would block: the client now waits
    // for the answer.
    while (received.size() < request.wire.size()) {
      const int n = SSL_read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(SSL_write(server, answer.data(), static_cast<int>(answer.size())),
              static_cast<int>(answer.size()));
  });
  BodyDecoder decoder;
  const Exchanged result = exchangeHttp1(connection.ours, request.head, request.body, decoder);
  serve.join();
  EXPECT_TRUE(received == request.wire) << "the server received " << received.size() << " of "
                                        << request.wire.size() << " bytes, or other bytes";
  EXPECT_EQ(result.failure.text, "");
  EXPECT_EQ(result.seen.bytesWritten, request.wire.size());
  EXPECT_TRUE(result.keepOpen);
  EXPECT_EQ(decoder.body(), "ok");
  // Every record full, but the last: as few as the bytes allow.
  const std::size_t full = 16384 + 17;  // the content type and the AEAD tag of TLS 1.3
  // Division rounded up: 16384 bytes need one record, 16385 need two. A write that ended a record
  // at the border between two parts would raise the count.
  EXPECT_EQ(records.sizes.size(), (request.wire.size() + 16383) / 16384);
  // Written as i + 1 < size so that an empty list is passed over, where size - 1 would wrap. The
  // last record is left out, as it holds whatever remains.
  for (std::size_t i = 0; i + 1 < records.sizes.size(); ++i) {
    // ASSERT ends the test at the first record that is not full, since a shifted border would
    // otherwise report every record after it.
    ASSERT_EQ(records.sizes[i], full) << "record " << i << " of " << records.sizes.size();
  }
}

}  // namespace
}  // namespace rulechat::http
