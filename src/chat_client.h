// The chat-completions exchange: the request and response documents and sendChatRequest.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "failure.h"

namespace rulechat {

// One turn of the conversation.
struct Message {
  std::string Role;  // "system", "user", or the role the service gave its reply
  std::string Content;
};

// One element of the answer's "choices".
struct Choice {
  ::rulechat::Message Message;
};

// The response document; of the answer only the choices' messages are read.
struct OpenAIResponse {
  std::vector<Choice> Choices;
};

template <class Visit>
void fields(Message& message, Visit&& visit) {
  visit("role", message.Role);
  visit("content", message.Content);
}
template <class Visit>
void fields(Choice& choice, Visit&& visit) {
  visit("message", choice.Message);
}
template <class Visit>
void fields(OpenAIResponse& response, Visit&& visit) {
  visit("choices", response.Choices);
}

// The conversation: an append-only list of messages, kept only as the request document encodes
// them. Each message is encoded once, when it is appended, into blocks that never move; a request
// sends the blocks as they are.
class History {
 public:
  // Starts the conversation with `first`, as append() adds a message.
  explicit History(const Message& first);

  // Writes `message`'s element of the request document's "messages" after the others, to the last
  // block or a new one. Throws std::bad_alloc or std::length_error when there is no room for it,
  // the history left as it was.
  void append(const Message& message);

  // The written elements, comma-separated, as the request document holds them between "[" and
  // "]": the texts of the blocks one after another.
  std::span<const std::string> encoded() const noexcept { return blocks_; }

 private:
  // Blocks rather than one string, so that growing the encoding never copies what is written:
  // each byte of it is written once, into memory touched for the first time.
  std::vector<std::string> blocks_;
  std::size_t encodedBytes_ = 0;
};

struct ExchangeFailure {
  Stage stage;
  std::string text;
};

struct NoChoices {};

// Exactly one of: the first choice's message, no choices, or a failure.
using ChatOutcome = std::variant<Message, NoChoices, ExchangeFailure>;

// Sends the whole conversation to the chat-completions endpoint and returns the first choice's
// message as it came (role and content empty where the answer gave none), NoChoices when the
// answer decoded but held no choices, or the failure with its stage. The status code is not
// looked at. `messages` is only read.
ChatOutcome sendChatRequest(std::string_view model, std::string_view apiKey,
                            const History& messages);

}  // namespace rulechat
