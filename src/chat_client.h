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

// The request document: the model and the whole conversation.
struct OpenAIRequest {
  std::string_view Model;
  const std::vector<Message>& Messages;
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

// Appends the compact request document for `request` to `out`:
// {"model":...,"messages":[{"role":...,"content":...},...]}. Throws std::length_error only when
// the document would outgrow the largest possible string.
void encodeRequest(const OpenAIRequest& request, std::string& out);

// The conversation: an append-only list of messages that also keeps them written as the request
// document's "messages" elements, each message once, so that a request re-sends the history
// without encoding all of it again.
class History {
 public:
  explicit History(Message first) { messages_.push_back(std::move(first)); }

  void append(Message message) { messages_.push_back(std::move(message)); }

  const std::vector<Message>& messages() const noexcept { return messages_; }

  // The messages as the request document writes them between "[" and "]", brought up to date
  // first: the texts of the blocks one after another. What is written is never moved or
  // changed: later messages are appended to the last block or start a new one. Throws
  // std::length_error only when a message would outgrow the largest possible string, leaving the
  // written part as it was.
  std::span<const std::string> encoded() const;

 private:
  std::vector<Message> messages_;
  // A cache of what the messages encode to, filled in as they are asked for; it adds nothing to
  // the list's meaning, so reading the history stays a const operation. It is kept in blocks
  // rather than one string so that growing it never copies what is written: each byte of it is
  // written once, into memory touched for the first time.
  mutable std::vector<std::string> blocks_;
  mutable std::size_t encodedBytes_ = 0;
  mutable std::size_t encodedCount_ = 0;
};

// The stages at which an exchange can fail, in the order they are passed.
enum class Stage { Encoding, Building, Sending, Reading, Decoding };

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
