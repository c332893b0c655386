// The chat-completions exchange: writes the request document, POSTs it, reads the answer.
#include "chat_client.h"

#include <stdexcept>

#include "https.h"
#include "json.h"

namespace rulechat {
namespace {

constexpr std::string_view kEndpoint = "https://api.openai.com/v1/chat/completions";

Stage stageOf(https::Stage stage) {
  switch (stage) {
    case https::Stage::Building:
      return Stage::Building;
    case https::Stage::Sending:
      return Stage::Sending;
    case https::Stage::Reading:
      return Stage::Reading;
  }
  return Stage::Sending;
}

}  // namespace

void encodeRequest(const OpenAIRequest& request, std::string& out) {
  // Reserve for the texts and the punctuation around them; escapes grow it further if needed.
  std::size_t size = request.Model.size() + 32;
  for (const Message& message : request.Messages) {
    size += message.Role.size() + message.Content.size() + 32;
  }
  out.reserve(out.size() + size);
  out.append(R"({"model":)");
  json::appendString(out, request.Model);
  out.append(R"(,"messages":[)");
  bool first = true;
  for (const Message& message : request.Messages) {
    out.append(first ? R"({"role":)" : R"(,{"role":)");
    first = false;
    json::appendString(out, message.Role);
    out.append(R"(,"content":)");
    json::appendString(out, message.Content);
    out.push_back('}');
  }
  out.append("]}");
}

ChatOutcome sendChatRequest(std::string_view model, std::string_view apiKey,
                            const std::vector<Message>& messages) {
  std::string requestBody;
  try {
    encodeRequest(OpenAIRequest{model, messages}, requestBody);
  } catch (const std::length_error&) {
    return ExchangeFailure{Stage::Encoding, "the request document is larger than memory allows"};
  }

  std::string authorization = "Bearer ";
  authorization.append(apiKey);
  https::Outcome answer = https::post({
      .url = kEndpoint,
      .fields = {{"Content-Type", "application/json"}, {"Authorization", authorization}},
      .body = requestBody,
  });
  if (answer.failure) return ExchangeFailure{stageOf(answer.stage), std::move(answer.failure.text)};

  OpenAIResponse openAIResp;
  Failure decoding = json::decode(answer.response.body, openAIResp);
  if (decoding) return ExchangeFailure{Stage::Decoding, std::move(decoding.text)};
  if (openAIResp.Choices.empty()) return NoChoices{};
  return std::move(openAIResp.Choices.front().Message);
}

}  // namespace rulechat
