// The chat-completions exchange: the request and response documents and sendChatRequest.
#pragma once

#include <string>
#include <string_view>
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

// A conversation kept as its request document, each message written once, when it is added:
// a turn then costs the new message, not the whole history, and the texts need not be kept
// elsewhere. The document is complete after every add().
class RequestDocument {
 public:
  explicit RequestDocument(std::string_view model);

  // Appends the message to the conversation. Throws std::length_error only when the document
  // would outgrow the largest possible string, leaving it as it was.
  void add(const Message& message);

  // The request document for the conversation so far, as encodeRequest writes it.
  std::string_view text() const noexcept { return text_; }
  std::size_t messages() const noexcept { return messages_; }

 private:
  std::string text_;
  std::size_t messages_ = 0;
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
                            const std::vector<Message>& messages);

// The same exchange for a conversation kept as its request document.
ChatOutcome sendChatRequest(std::string_view apiKey, const RequestDocument& document);

}  // namespace rulechat
