// encodedSize against appendString, and the history's kept encoding against the whole document as
// the test oracle writes it (exactly reserved, by encodedSize).
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "chat_client.h"
#include "json.h"
#include "request_oracle.h"

namespace {

namespace json = rulechat::json;
using rulechat::Message;

std::string encoded(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

TEST(EncodedSize, MatchesWhatAppendStringWritesAtEveryOffset) {
  const std::string samples[] = {"\"", "\\", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1f", "<", ">",
                                 "&", "/", "\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa7",
                                 "\xe2\x82\xac", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                 // Not well formed: the size still matches what is written.
                                 "\xff", "\xe2\x80", "\xed\xa0\x80", "\xc0\xaf"};
  for (const std::string& sample : samples) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string text = std::string(offset, 'a') + sample + std::string(offset % 7, 'b') + sample +
                         std::string(offset % 70, 'c');
      EXPECT_EQ(json::encodedSize(text), encoded(text).size()) << offset;
    }
  }
  EXPECT_EQ(json::encodedSize(""), 2u);
}

std::vector<Message> conversation() {
  std::vector<Message> messages = {{"system", "Rules of <Chess> & \"more\"\n"}};
  for (int i = 0; i < 40; ++i) {
    std::string text(static_cast<std::size_t>(i * 37), 'x');
    for (std::size_t k = 0; k < text.size(); k += 5) text[k] = "\"<\n\x01&"[k % 5];
    text += "\xe2\x80\xa8 caf\xc3\xa9";
    if (i % 9 == 8) text += "\xff";                                      // a byte that is not UTF-8
    if (i % 13 == 12) text += std::string(std::size_t{150} << 10, 'y');  // one to fill blocks
    if (i == 5) text += std::string(std::size_t{12} << 10, 'z');         // measured, then fits
    messages.push_back({i % 2 ? "assistant" : "user", text});
  }
  return messages;
}

TEST(RequestEncoding, HistoryKeepsWhatTheWholeEncodingWritesBetweenTheBrackets) {
  std::vector<Message> messages = conversation();
  rulechat::History history(messages.front());
  std::vector<Message> sofar = {messages.front()};
  std::string previous;
  std::vector<const char*> places;  // where each block was when last asked
  for (std::size_t i = 1; i <= messages.size(); ++i) {
    // Looked at after most messages: the same text as the whole document's.
    if (i % 3 != 0) {
      std::string whole;
      rulechat::oracle::encodeRequest({"gpt-4o-mini", sofar}, whole);
      std::span<const std::string> blocks = history.encoded();
      std::string kept;
      for (const std::string& block : blocks) kept += block;
      ASSERT_TRUE(kept.starts_with(previous)) << i;  // only ever appended to
      ASSERT_EQ(R"({"model":"gpt-4o-mini","messages":[)" + kept + "]}", whole) << i;
      // What is written stays where it is: the history is never copied to grow.
      ASSERT_GE(blocks.size(), places.size());
      for (std::size_t b = 0; b < places.size(); ++b) ASSERT_EQ(blocks[b].data(), places[b]) << i;
      places.clear();
      for (const std::string& block : blocks) places.push_back(block.data());
      previous = kept;
    }
    if (i == messages.size()) break;
    history.append(messages[i]);
    sofar.push_back(messages[i]);
  }
  EXPECT_GT(places.size(), 2u);  // the text filled several blocks
}

}  // namespace
