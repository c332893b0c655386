// Tests for taking in an answer's body: gzip members unpacked in pieces of any size, encodings
// that were not asked for kept, and the size limit reached without unpacking the rest.
#include "http/body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace rulechat::http {
namespace {

using test::gzip;

ResponseHead headWith(const test::Fields& fields) { return test::headWith(200, fields); }

const ResponseHead kGzipHead = headWith({{"Content-Encoding", "gzip"}});

struct Taken {
  std::string failure;  // of feed, or else of finish
  std::string body;
};

// Begins `head` and feeds `input` in pieces of `piece` bytes, then finishes.
Taken take(BodyDecoder& decoder, const ResponseHead& head, std::string_view input,
           std::size_t piece) {
  decoder.begin(head);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (Failure failure = decoder.feed(input.substr(at, piece))) {
      return {failure.text, decoder.body()};
    }
  }
  return {decoder.finish().text, decoder.body()};
}

TEST(BodyDecoder, TakesBodiesInPiecesOfAnySize) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the answer\n";
  const std::string packed = gzip(text);
  std::string corruptCheck = packed;
  corruptCheck[corruptCheck.size() - 5] ^= 1;  // the last byte of the CRC
  struct Case {
    const char* why;
    ResponseHead head;
    std::string input;
    Taken expected;
  };
  const Case cases[] = {
      {"one gzip member", kGzipHead, packed, {"", text}},
      {"the name of the coding in any case, with blanks",
       headWith({{"content-encoding", " GZip "}}),
       packed,
       {"", text}},
      {"members in a row make one body",
       kGzipHead,
       gzip("first, ") + gzip("") + gzip("second"),
       {"", "first, second"}},
      {"an empty gzip body", kGzipHead, "", {"", ""}},
      {"no Content-Encoding: kept as it came", headWith({}), packed, {"", packed}},
      {"a list of codings was not asked for",
       headWith({{"Content-Encoding", "gzip, br"}}),
       packed,
       {"", packed}},
      {"x-gzip was not asked for",
       headWith({{"Content-Encoding", "x-gzip"}}),
       packed,
       {"", packed}},
      {"only the first Content-Encoding counts",
       headWith({{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}}),
       packed,
       {"", packed}},
      {"not gzip at all", kGzipHead, "plain text", {"gzip: incorrect header check", ""}},
      {"a wrong check sum", kGzipHead, corruptCheck, {"gzip: incorrect data check", text}},
      {"bytes after a member that start no other",
       kGzipHead,
       gzip("ok") + "\nnot gzip",
       {"gzip: incorrect header check", "ok"}},
      {"cut off inside the member",
       kGzipHead,
       packed.substr(0, packed.size() - 4),
       {"gzip: unexpected end of data", text}},
      {"cut off inside the header",
       kGzipHead,
       packed.substr(0, 5),
       {"gzip: unexpected end of data", ""}},
  };
  BodyDecoder decoder;  // one for every case, as the client keeps it
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{1}}) {
      const Taken taken = take(decoder, c.head, c.input, piece);
      EXPECT_EQ(taken.failure, c.expected.failure) << c.why << ", pieces of " << piece;
      if (c.expected.failure.empty() || c.expected.failure == "gzip: unexpected end of data") {
        EXPECT_TRUE(taken.body == c.expected.body) << c.why << ", pieces of " << piece;
      } else {
        // A corrupt stream fails once zlib sees it: the body is what came before, at most.
        EXPECT_TRUE(c.expected.body.starts_with(taken.body)) << c.why << ", pieces of " << piece;
      }
    }
  }
}

TEST(BodyDecoder, StopsAtTheLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::string tooLarge = "the answer's body is larger than 1048576 bytes";
  const std::string exact(kLimit, 'z');
  // 1,000 members of 1 MiB each: a GiB unpacked from about a MB.
  const std::string member = gzip(exact);
  std::string bomb;
  for (int i = 0; i < 1000; ++i) bomb += member;
  struct Case {
    const char* why;
    ResponseHead head;
    std::string input;
    std::string failure;
  };
  const Case cases[] = {
      {"a plain body of the limit", headWith({}), exact, ""},
      {"a plain body one byte longer", headWith({}), exact + "z", tooLarge},
      {"a gzip body of the limit", kGzipHead, member, ""},
      {"a gzip body one byte longer", kGzipHead, gzip(exact + "z"), tooLarge},
      {"a gzip bomb", kGzipHead, bomb, tooLarge},
  };
  BodyDecoder decoder(kLimit);
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{4096}}) {
      const Taken taken = take(decoder, c.head, c.input, piece);
      EXPECT_EQ(taken.failure, c.failure) << c.why << ", pieces of " << piece;
      EXPECT_TRUE(taken.body == exact) << c.why << ": " << taken.body.size() << " bytes";
    }
  }
  // The next answer starts afresh after one that failed.
  EXPECT_EQ(take(decoder, kGzipHead, gzip("next"), 3).body, "next");
}

TEST(BodyDecoder, ReservesForTheLengthWithinReason) {
  BodyDecoder decoder;
  // A length no memory could hold reserves only the cap, and the body still grows past it.
  decoder.begin(headWith({{"Content-Length", "999999999999999999999"}}));
  EXPECT_LE(decoder.body().capacity(), std::size_t{64} << 20);
  decoder.begin(headWith({{"Content-Length", "12x"}}));
  EXPECT_FALSE(decoder.feed("anything"));
  EXPECT_EQ(decoder.body(), "anything");
}

TEST(BodyDecoder, PassesOverTheBodyOfARedirectThatLeadsOn) {
  const std::string bomb = gzip(std::string(1 << 20, 'z'));
  struct Case {
    const char* why;
    ResponseHead head;
    std::string input;
    std::string failure;  // of the feed; the body stays empty whatever came
  };
  const Case cases[] = {
      {"a small gzip body is not unpacked",
       test::headWith(307, {{"Location", "/next"}, {"Content-Encoding", "gzip"}}),
       bomb.substr(0, 4096), ""},
      {"nor a corrupt one", test::headWith(302, {{"Location", "/"}, {"Content-Encoding", "gzip"}}),
       "not gzip", ""},
      {"past 4096 bytes reading stops", test::headWith(301, {{"Location", "/"}}),
       std::string(4097, 'x'), "the redirect's body is longer than 4096 bytes"},
  };
  BodyDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    decoder.begin(c.head);
    EXPECT_EQ(decoder.feed(c.input).text, c.failure);
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(decoder.body(), "");
  }
  // A redirect without a Location leads nowhere: its body is the answer's.
  decoder.begin(test::headWith(307, {{"Content-Encoding", "gzip"}}));
  EXPECT_FALSE(decoder.feed(bomb));
  EXPECT_EQ(decoder.body().size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace rulechat::http
