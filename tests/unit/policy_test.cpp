// Tests for the client's decisions: header fields, redirects and re-sending.
#include "http/policy.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "version.h"

namespace rulechat::http {
namespace {

// Flattens the fields to "name: value" strings in their given order, so comparing the result
// checks order as well as content. The strings are copies and stay valid when the hop goes away.
std::vector<std::string> lines(const HopFields& out) {
  std::vector<std::string> result;
  for (const Field& field : out.fields) {
    result.push_back(std::string(field.name) + ": " + std::string(field.value));
  }
  return result;
}

// Only the address is set. The expectations below rely on a fresh hop having both `post` and
// `authorization` true.
Hop firstHop() {
  Hop hop;
  hop.url = parseUrl("https://api.openai.com/v1/chat/completions").value;
  return hop;
}

// Content-Type comes first here but Authorization comes first in the expected lists, which shows
// that the caller's order is not what gets sent.
const Field kCallerFields[] = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer sk-1"}};

TEST(HopFieldsTest, OrderOfEachProtocol) {
  const std::string agent = std::string("User-Agent: rulechat/") + kVersion;
  const Hop hop = firstHop();  // the fields point into it
  HopFields out;
  hopFields(Protocol::Http11, hop, kCallerFields, 1234, out);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{"Host: api.openai.com", agent, "Content-Length: 1234",
                                      "Authorization: Bearer sk-1",
                                      "Content-Type: application/json", "Accept-Encoding: gzip"}));
  // `out` still holds the HTTP/1.1 fields at this point, so the exact match also requires
  // hopFields to replace earlier contents and not append. There is no Host entry in this list, and
  // the agent moves from second place to last.
  hopFields(Protocol::Http2, hop, kCallerFields, 1234, out);
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "Authorization: Bearer sk-1", "Content-Type: application/json",
                            "Content-Length: 1234", "Accept-Encoding: gzip", agent}));
}

TEST(HopFieldsTest, LaterHopsCarryRefererAndMayDropAuthorizationAndBody) {
  Hop hop = firstHop();
  // Without a post the Content-Length must vanish even though 1234 is still passed in, while the
  // caller's Content-Type stays.
  hop.post = false;
  hop.authorization = false;
  hop.referer = "https://api.openai.com/v1/chat/completions";
  HopFields out;
  hopFields(Protocol::Http11, hop, kCallerFields, 1234, out);
  const std::string agent = std::string("User-Agent: rulechat/") + kVersion;
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "Host: api.openai.com", agent, "Content-Type: application/json",
                "Referer: https://api.openai.com/v1/chat/completions", "Accept-Encoding: gzip"}));
}

TEST(NextHopTest, MethodAuthorizationAndReferer) {
  struct Case {
    int status;
    std::string_view location;
    bool post;
    bool authorization;
    std::string_view url;
  };
  // The first five rows vary the status: 301, 302 and 303 give up the POST, 307 and 308 keep it.
  // The others vary the host: a subdomain of api.openai.com keeps the authorization, whatever its
  // letter case, while a sibling, the parent domain and a host that merely begins with the same
  // text lose it.
  const Case cases[] = {
      {301, "/v1/a", false, true, "https://api.openai.com/v1/a"},
      {302, "/v1/a", false, true, "https://api.openai.com/v1/a"},
      {303, "/v1/a", false, true, "https://api.openai.com/v1/a"},
      {307, "/v1/a", true, true, "https://api.openai.com/v1/a"},
      {308, "/v1/a", true, true, "https://api.openai.com/v1/a"},
      {307, "https://X.API.openai.com/v1/a", true, true, "https://x.api.openai.com/v1/a"},
      {307, "https://chat.openai.com/v1/a", true, false, "https://chat.openai.com/v1/a"},
      {307, "https://openai.com/v1/a", true, false, "https://openai.com/v1/a"},
      {307, "https://api.openai.com.other.example/", true, false,
       "https://api.openai.com.other.example/"},
  };
  for (const Case& c : cases) {
    Result<Hop> next = nextHop(firstHop(), c.status, c.location, "api.openai.com");
    // ASSERT stops the test here because the hop in `value` means nothing after a failure.
    ASSERT_FALSE(next.failure) << c.location << ": " << next.failure.text;
    EXPECT_EQ(next.value.post, c.post) << c.status;
    EXPECT_EQ(next.value.authorization, c.authorization) << c.location;
    EXPECT_EQ(next.value.url.text, c.url);
    // The referer is the address being left, so it is the same for every row whatever the target.
    EXPECT_EQ(next.value.referer, "https://api.openai.com/v1/chat/completions");
  }
}

TEST(NextHopTest, OnceLeftAuthorizationStaysDropped) {
  Result<Hop> away = nextHop(firstHop(), 307, "https://other.example/a", "api.openai.com");
  // The second redirect starts from `away.value`, whose authorization is already false. Returning
  // to the original host must not restore it, so the decision depends on the previous hop as well
  // as on the target host.
  Result<Hop> back = nextHop(away.value, 307, "https://api.openai.com/b", "api.openai.com");
  EXPECT_FALSE(back.value.authorization);
  EXPECT_EQ(back.value.referer, "https://other.example/a");
}

TEST(NextHopTest, RefusesWhatCannotBeFollowed) {
  struct Case {
    std::string_view location;
    std::string_view failure;
  };
  // The first row also checks that the user name and password are left out of the message. Port
  // 99999 is above the maximum of 65535, so that address fails in parsing before its scheme
  // matters.
  const Case cases[] = {
      {"http://user:pw@other.example/v1/a",
       "refused to follow a redirect to \"http://other.example/v1/a\": only https addresses are "
       "followed"},
      {"ftp://other.example/rules.txt",
       "refused to follow a redirect to \"ftp://other.example/rules.txt\": only https addresses "
       "are followed"},
      {"https://h:99999/", "a redirect to an address with bad port"},
      {"", "a redirect without a Location field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextHop(firstHop(), 302, c.location, "api.openai.com").failure.text, c.failure);
  }
}

TEST(MaySendAgainTest, OnlyWhatCannotHaveReachedTheService) {
  struct Case {
    Seen seen;
    Protocol protocol;
    bool reused;
    int attempts;
    bool again;
    std::string_view why;
  };
  // The cases build on one another by copying, so each differs from its source only in the members
  // assigned after the copy.
  Seen closedBeforeWrite;
  closedBeforeWrite.connectionBroke = true;
  Seen closedAfterWrite = closedBeforeWrite;
  closedAfterWrite.bytesWritten = 1;
  Seen refused;
  refused.streamId = 3;
  refused.bytesWritten = 500;
  // HTTP/2 guarantees that a refused stream was not processed, so sending again is allowed despite
  // the 500 bytes written.
  refused.resetCode = NGHTTP2_REFUSED_STREAM;
  Seen otherReset = refused;
  otherReset.resetCode = NGHTTP2_INTERNAL_ERROR;
  Seen goawayBelow;
  goawayBelow.streamId = 3;
  goawayBelow.bytesWritten = 500;
  goawayBelow.connectionBroke = true;
  // GOAWAY names the highest stream the service may have acted on. With 1, stream 3 was not taken
  // up; with 3, it may have been.
  goawayBelow.goawayLastStreamId = 1;
  Seen goawayAt = goawayBelow;
  goawayAt.goawayLastStreamId = 3;
  Seen headCame = refused;
  headCame.headReceived = true;
  // `attempts` counts those already made: after 7 an eighth may go, after 8 none may. The `reused`
  // flag decides only the case of a connection closed before any write; a refused stream may be
  // sent again on a new connection too.
  const Case cases[] = {
      {closedBeforeWrite, Protocol::Http11, true, 1, true, "kept-open, closed, nothing written"},
      {closedBeforeWrite, Protocol::Http11, false, 1, false, "a new connection is not kept-open"},
      {closedAfterWrite, Protocol::Http11, true, 1, false, "a byte may have reached it"},
      {closedBeforeWrite, Protocol::Http2, true, 1, true, "the same over HTTP/2"},
      {closedAfterWrite, Protocol::Http2, true, 1, false, "the same over HTTP/2"},
      {refused, Protocol::Http2, false, 1, true, "REFUSED_STREAM: not processed"},
      {refused, Protocol::Http2, false, 7, true, "the eighth attempt may still go"},
      {refused, Protocol::Http2, false, 8, false, "eight attempts in all"},
      {otherReset, Protocol::Http2, false, 1, false, "another reset may follow processing"},
      {goawayBelow, Protocol::Http2, true, 1, true, "GOAWAY below the stream: not taken up"},
      {goawayAt, Protocol::Http2, true, 1, false, "GOAWAY naming the stream: maybe processed"},
      {headCame, Protocol::Http2, false, 1, false, "an answer came"},
      {refused, Protocol::Http11, false, 1, false, "no streams over HTTP/1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maySendAgain(c.seen, c.protocol, c.reused, c.attempts), c.again) << c.why;
  }
}

TEST(BrokeAfterSendingTest, UnlessNothingWentOrTheServiceSaidSo) {
  Seen nothingWritten;
  nothingWritten.connectionBroke = true;
  Seen written = nothingWritten;
  written.bytesWritten = 10;
  Seen answeredBadly;
  answeredBadly.bytesWritten = 10;
  // Clearing connectionBroke leaves the reset code as the sole sign of trouble, so this checks
  // that a reset alone counts as a break after sending.
  Seen reset = written;
  reset.connectionBroke = false;
  reset.streamId = 1;
  reset.resetCode = NGHTTP2_INTERNAL_ERROR;
  Seen refused = reset;
  refused.resetCode = NGHTTP2_REFUSED_STREAM;
  Seen goawayBelow = written;
  // Ten bytes went out and the connection broke, yet the result is false because stream 3 lies
  // above the last stream named, 1. Raising that number to 3 turns the answer to true.
  goawayBelow.streamId = 3;
  goawayBelow.goawayLastStreamId = 1;
  Seen goawayAt = goawayBelow;
  goawayAt.goawayLastStreamId = 3;
  EXPECT_FALSE(brokeAfterSending(nothingWritten));
  EXPECT_TRUE(brokeAfterSending(written));
  EXPECT_FALSE(brokeAfterSending(answeredBadly));  // a malformed answer broke nothing
  EXPECT_TRUE(brokeAfterSending(reset));
  EXPECT_FALSE(brokeAfterSending(refused));
  EXPECT_FALSE(brokeAfterSending(goawayBelow));
  EXPECT_TRUE(brokeAfterSending(goawayAt));
}

}  // namespace
}  // namespace rulechat::http
