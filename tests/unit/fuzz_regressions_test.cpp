// Inputs the fuzz targets in fuzz/ once failed on, kept so that the faults stay fixed.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "configuration.h"
#include "json.h"
#include "request_oracle.h"

namespace rulechat {
namespace {

// A decoder that sizes its output ahead must leave room for an escape wherever it falls: here
// escapes of every output length end a run of plain text that ends just before, at or just
// after the 256-byte and 512-byte marks. Found by the round_trip target, whose request texts
// full of U+FFFD escapes overran the buffer by two bytes.
TEST(FuzzRegressions, EscapeAtTheEndOfTheDecodeBuffer) {
  struct Escape {
    std::string_view literal;
    std::string_view decoded;
  };
  const Escape escapes[] = {
      {R"(\n)", "\n"},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(\ufffd)", "\xef\xbf\xbd"},
      {R"(\ud800)", "\xef\xbf\xbd"},  // a lone surrogate
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
  };
  for (std::size_t mark : {std::size_t{256}, std::size_t{512}}) {
    for (std::size_t run = mark - 20; run <= mark + 4; ++run) {
      for (const Escape& e : escapes) {
        const std::string text(run, 'a');
        const std::string escape(e.literal);
        const std::string doc = R"({"model":")" + text + escape + escape + R"(","ruleset":"r"})";
        Config config;
        ASSERT_FALSE(json::decode(doc, config)) << doc;
        const std::string decoded(e.decoded);
        EXPECT_EQ(config.Model, text + decoded + decoded) << run << " bytes before " << escape;
        EXPECT_EQ(config.Ruleset, "r");
      }
    }
  }
}

// The request document read back.
struct Sent {
  std::string model;
  std::vector<Message> messages;
};
template <class Visit>
void fields(Sent& sent, Visit&& visit) {
  visit("model", sent.model);
  visit("messages", sent.messages);
}

// The round_trip target's shortest failing input: a model name and content of stray bytes among
// a few letters, so that the document holds long runs of \ufffd escapes.
TEST(FuzzRegressions, RequestOfReplacementEscapesReadsBack) {
  const std::string model = "\xc3";
  const std::string content(
      "\xa9\xc3\x00\xa9\xff\xff\xff\xff\xff\xff\xff\xff\xa8\x80\xa8"
      "a\xff\xff\xff\xff\xff\xff\x80\xff\xff\xff\xff\xff\xff\xa8\xa8\x80\xa8\x80\xa8\xff"
      "\xff\x00"
      "F\x97l\xff\xff\xff\xff\xff\xff\xff\x00\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xa8\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xa8\xa8\x80\xa8"
      "\xa8\x80\xa8yaaaaaaaaaaaaaa\xa8",
      100);
  // No two bytes here make a character: each from 0x80 up becomes U+FFFD on its own.
  std::string wanted;
  for (char c : content) {
    wanted += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xef\xbf\xbd";
  }
  const std::vector<Message> messages = {{"system", "Answer only about the rule set."},
                                         {"user", content}};
  std::string doc;
  oracle::encodeRequest({model, messages}, doc);

  Sent sent;
  ASSERT_FALSE(json::decode(doc, sent)) << doc;
  EXPECT_EQ(sent.model, "\xef\xbf\xbd");
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages[0].Content, messages[0].Content);
  EXPECT_EQ(sent.messages[1].Role, "user");
  EXPECT_EQ(sent.messages[1].Content, wanted);
}

}  // namespace
}  // namespace rulechat
