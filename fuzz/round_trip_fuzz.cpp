// Fuzzes the request writer: any bytes as the model name and a message's content, kept by the
// history and written whole by the test oracle, then read back with json::decode, must come back as
// the bytes repaired to UTF-8 (each byte outside well-formed UTF-8 becomes U+FFFD). The document
// must be valid JSON and valid UTF-8, carry no raw control character, <, >, &, U+2028 or U+2029,
// and every string in it must be written exactly as a reference escaper writes it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "check.h"
#include "json.h"
#include "json_twin.h"
#include "reference.h"
#include "request_oracle.h"

namespace {

// The request document read back.
struct SentMessage {
  std::string role, content;
};
template <class Visit>
void fields(SentMessage& m, Visit&& visit) {
  visit("role", m.role);
  visit("content", m.content);
}
struct SentRequest {
  std::string model;
  std::vector<SentMessage> messages;
};
template <class Visit>
void fields(SentRequest& r, Visit&& visit) {
  visit("model", r.model);
  visit("messages", r.messages);
}

// The string literal appendString is to write for `text`.
std::string referenceLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      const std::size_t length = ref::wellFormedAt(text, i, &cp);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        if (cp == 0x2028 || cp == 0x2029) {
          out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(text.substr(i, length));
        }
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the following bytes name the model; the rest is content.
  const std::size_t modelBytes = size == 0 ? 0 : std::min<std::size_t>(data[0] % 32, size - 1);
  const std::string_view model = size == 0 ? input : input.substr(1, modelBytes);
  const std::string_view content = size == 0 ? input : input.substr(1 + modelBytes);

  const std::vector<rulechat::Message> messages = {
      {"system", "Answer only about the rule set."},
      {"user", std::string(content)},
  };
  std::string doc = "prefix";  // encodeRequest appends
  rulechat::oracle::encodeRequest({model, messages}, doc);
  expect(doc.starts_with("prefix"), "encodeRequest did not append");
  doc.erase(0, 6);

  const std::string modelLiteral = referenceLiteral(model);
  const std::string contentLiteral = referenceLiteral(content);
  const std::string wanted = R"({"model":)" + modelLiteral +
                             R"(,"messages":[{"role":"system","content":"Answer only about the )"
                             R"(rule set."},{"role":"user","content":)" +
                             contentLiteral + "}]}";
  expect(doc == wanted, "the document differs from the reference escaper's", doc);
  rulechat::History history(messages[0]);
  history.append(messages[1]);
  std::string kept;
  for (const std::string& block : history.encoded()) kept += block;
  expect(R"({"model":)" + modelLiteral + R"(,"messages":[)" + kept + "]}" == doc,
         "the history keeps other text than the document's", kept);
  expect(twin::encode(content) == contentLiteral, "the twin build escapes differently");

  expect(ref::isUtf8(doc), "the document is not UTF-8");
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    expect(c >= 0x20 && c != '<' && c != '>' && c != '&', "a raw byte that must be escaped", doc);
  }
  expect(doc.find("\xe2\x80\xa8") == std::string::npos &&
             doc.find("\xe2\x80\xa9") == std::string::npos,
         "a raw line or paragraph separator");

  const rulechat::Failure syntax = rulechat::json::validate(doc);
  expect(!syntax, "validate refuses the request document", syntax.text);
  expect(ref::acceptsJson(doc), "the reference reader refuses the request document");

  SentRequest back;
  const rulechat::Failure decoding = rulechat::json::decode(doc, back);
  expect(!decoding, "decoding the request failed", decoding.text);
  expect(back.model == ref::repairUtf8(model), "the model name did not come back");
  expect(back.messages.size() == 2, "the messages did not come back");
  expect(back.messages[0].content == messages[0].Content, "the system message changed");
  expect(back.messages[1].role == "user", "the role changed");
  expect(back.messages[1].content == ref::repairUtf8(content), "the content did not come back",
         back.messages[1].content);
  return 0;
}
