// Fuzzes the HTTP/1.1 answer parser. The first byte picks where the rest is split in two, the
// second whether the request was HEAD and whether the peer closes after the input; the rest is
// what the server sent. Every step must stay within its input (consumed, body views), the body
// can never hold more bytes than came, an answer that is over stays over, and the two pieces
// must come to exactly what the whole input came to. The body then goes through the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/body.h"
#include "http/http1.h"

namespace {

using rulechat::http::ResponseParser;
using Kind = ResponseParser::Parsed::Kind;

struct ParseRun {
  Kind end = Kind::NeedMore;  // Done, Failed, or NeedMore when the input ran out first
  std::string error;
  bool head = false;
  int status = 0;
  std::string fields;
  std::string body;
  bool keepAlive = false;
  std::size_t leftover = 0;
  bool operator==(const ParseRun&) const = default;
};

ParseRun parse(const std::vector<std::string_view>& pieces, bool withoutCloseNotify, bool close) {
  ResponseParser parser;
  ParseRun outcome;
  std::size_t input = 0;
  for (std::string_view piece : pieces) input += piece.size();
  auto over = [&](const ResponseParser::Parsed& step) {
    if (step.kind == Kind::Failed) {
      expect(!step.failure.text.empty(), "a failure without a text");
      expect(step.failure.text.find('\n') == std::string::npos, "a failure text of several lines",
             step.failure.text);
      expect(!parser.keepAlive(), "a failed answer keeps the connection");
      outcome.error = step.failure.text;
    } else {
      expect(step.failure.text.empty(), "a text without a failure", step.failure.text);
      outcome.keepAlive = parser.keepAlive();
    }
    outcome.end = step.kind;
  };
  for (std::size_t i = 0; i < pieces.size() && outcome.end == Kind::NeedMore; ++i) {
    std::string_view rest = pieces[i];
    for (;;) {
      const ResponseParser::Parsed step = parser.parse(rest);
      expect(step.consumed <= rest.size(), "consumed more than the input");
      if (step.kind == Kind::Body) {
        expect(outcome.head, "a body before the head");
        expect(!step.body.empty(), "an empty body step");
        expect(step.body.data() >= rest.data() &&
                   step.body.data() + step.body.size() <= rest.data() + step.consumed,
               "a body view outside the input taken");
        outcome.body.append(step.body);
        expect(outcome.body.size() <= input, "more body bytes than input");
      } else {
        expect(step.body.empty(), "a body view on another step");
      }
      if (step.kind == Kind::Head) {
        expect(!outcome.head, "two heads");
        outcome.head = true;
        outcome.status = parser.head().status;
        expect(outcome.status >= 200 && outcome.status <= 999 && outcome.status != 101,
               "a final status out of range");
        outcome.fields = parser.head().fields;
      }
      rest.remove_prefix(step.consumed);
      if (step.kind == Kind::NeedMore) {
        expect(rest.empty(), "wants more with input left");
        break;
      }
      if (step.kind == Kind::Done || step.kind == Kind::Failed) {
        over(step);
        // Where in the input a failure is seen may depend on the pieces; where an answer ends
        // may not.
        if (step.kind == Kind::Done) {
          outcome.leftover = rest.size();
          for (std::size_t j = i + 1; j < pieces.size(); ++j) outcome.leftover += pieces[j].size();
        }
        const ResponseParser::Parsed again = parser.parse(rest);
        expect(again.kind == step.kind && again.consumed == 0 &&
                   again.failure.text == step.failure.text,
               "an answer that is over went on");
        break;
      }
    }
  }
  if (outcome.end == Kind::NeedMore && close) {
    const ResponseParser::Parsed step = parser.close(withoutCloseNotify);
    expect(step.kind == Kind::Done || step.kind == Kind::Failed, "the close left it open");
    over(step);
  }
  if (outcome.end == Kind::Done) expect(outcome.head, "done without a head");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t at = data[0] % (input.size() + 1);
  const bool withoutCloseNotify = (data[1] & 1) != 0;
  const bool close = (data[1] & 2) != 0;

  const ParseRun whole = parse({input}, withoutCloseNotify, close);
  const ParseRun split = parse({input.substr(0, at), input.substr(at)}, withoutCloseNotify, close);
  if (!(whole == split)) {
    fail("the split input came to something else", whole.error + " | " + split.error);
  }

  if (whole.end == Kind::Done) {
    rulechat::http::ResponseHead head;
    head.status = whole.status;
    head.fields = whole.fields;
    rulechat::http::BodyDecoder decoder(1 << 16);
    decoder.begin(head);
    const rulechat::Failure fed = decoder.feed(whole.body);
    if (!fed) (void)decoder.finish();
    expect(decoder.body().size() <= (1 << 16), "a body past the decoder's limit");
  }
  return 0;
}
