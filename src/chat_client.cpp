// The chat-completions exchange: writes the request document, POSTs it, reads the answer.
#include "chat_client.h"

#include <algorithm>

#include "http/client.h"
#include "json.h"

namespace rulechat {
namespace {

constexpr std::string_view kEndpoint = "https://api.openai.com/v1/chat/completions";

// The punctuation around the texts: {"model":...,"messages":[ ... ]} and each
// {"role":...,"content":...} with the comma before every message but the first.
constexpr std::string_view kOpen = R"({"model":)";
constexpr std::string_view kMessages = R"(,"messages":[)";
constexpr std::string_view kRole = R"(,{"role":)";
constexpr std::string_view kContent = R"(,"content":)";
constexpr std::string_view kClose = "]}";

void appendMessage(std::string& out, const Message& message, bool first) {
  out.append(first ? kRole.substr(1) : kRole);
  json::appendString(out, message.Role);
  out.append(kContent);
  json::appendString(out, message.Content);
  out.push_back('}');
}

std::size_t messageSize(const Message& message, bool first) {
  return kRole.size() - (first ? 1 : 0) + json::encodedSize(message.Role) + kContent.size() +
         json::encodedSize(message.Content) + 1;
}

}  // namespace

History::History(const Message& first) { append(first); }

void History::append(const Message& message) {
  // A block holds at least this much.
  constexpr std::size_t kBlockBytes = 64 * 1024;
  const bool first = blocks_.empty();
  std::size_t room = first ? 0 : blocks_.back().capacity() - blocks_.back().size();
  // A message is measured only when the room left might not hold it: it surely does when it
  // would even with every byte escaped, six bytes for one (\u00xx).
  constexpr std::size_t kPunctuation = kRole.size() + kContent.size() + 1 + 4;
  std::size_t texts = message.Role.size() + message.Content.size();
  if (room < kPunctuation || (room - kPunctuation) / 6 < texts) {
    std::size_t size = messageSize(message, first);
    if (room < size) {
      // Each new block takes half of what came before, as growing a string by half again
      // would, so that the room held in reserve stays within half of what is written.
      std::string block;
      block.reserve(std::max({size, kBlockBytes, encodedBytes_ / 2}));
      blocks_.push_back(std::move(block));
    }
  }
  // The block has room for the whole element, so writing it allocates nothing.
  std::string& block = blocks_.back();
  std::size_t before = block.size();
  appendMessage(block, message, first);
  encodedBytes_ += block.size() - before;
}

ChatOutcome sendChatRequest(std::string_view model, std::string_view apiKey,
                            const History& messages) {
  // The document goes out in parts: the head, the history's encoding as it is kept, the end.
  std::string head;
  std::vector<std::string_view> body;
  try {
    head.append(kOpen);
    json::appendString(head, model);
    head.append(kMessages);
    std::span<const std::string> history = messages.encoded();
    body.reserve(history.size() + 2);
    body.push_back(head);
    body.insert(body.end(), history.begin(), history.end());
    body.push_back(kClose);
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    return ExchangeFailure{Stage::Encoding, outOfMemory(Stage::Encoding).text};
  }

  https::PostResult answer;
  try {
    std::string authorization = "Bearer ";
    authorization.append(apiKey);
    answer = https::post({
        .url = kEndpoint,
        .fields = {{"Content-Type", "application/json"}, {"Authorization", authorization}},
        .body = std::move(body),
    });
  } catch (const std::exception&) {
    return ExchangeFailure{Stage::Building, outOfMemory(Stage::Building).text};
  }
  if (answer.failure) return ExchangeFailure{answer.stage, std::move(answer.failure.text)};

  OpenAIResponse openAIResp;
  Failure decoding;
  try {
    decoding = json::decode(answer.response.body, openAIResp);
  } catch (const std::exception&) {
    return ExchangeFailure{Stage::Decoding, outOfMemory(Stage::Decoding).text};
  }
  if (decoding) return ExchangeFailure{Stage::Decoding, std::move(decoding.text)};
  if (openAIResp.Choices.empty()) return NoChoices{};
  return std::move(openAIResp.Choices.front().Message);
}

}  // namespace rulechat
