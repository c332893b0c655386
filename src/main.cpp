// The entry point: start-up checks, the prompt loop and every text the user sees.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "chat_client.h"
#include "configuration.h"
#include "console.h"
#include "line_reader.h"

namespace rulechat {
namespace {

constexpr std::string_view kPrompt = "Enter your prompt (or type 'exit' to quit): ";

std::string_view prefixOf(Stage stage) {
  switch (stage) {
    case Stage::Encoding:
      return "Error creating JSON request:";
    case Stage::Building:
      return "Error creating request:";
    case Stage::Sending:
      return "Error making request:";
    case Stage::Reading:
      return "Error reading response:";
    case Stage::Decoding:
      return "Error parsing JSON response:";
  }
  return "Error:";
}

const std::string kTooLong = "Error reading input: the line is longer than " +
                             std::to_string(kMaxLineBytes - 1) + " bytes and was not sent.\n";

Message systemMessage(const Config& config) {
  return {"system", config.Instructions + " Only include information relevant for " +
                        config.Ruleset + ". Do not include information from other rulesets."};
}

// Asks, reads and answers until "exit" or the end of input. The line that ends a turn goes out
// with the next prompt in one write, so that whatever reads the output (a terminal, a pipe) is
// woken once a turn rather than twice.
void converse(const Config& config, const std::string& apiKey) {
  LineReader scanner = makeLineReader(STDIN_FILENO);
  History messages(systemMessage(config));
  std::string prompt;
  print(kPrompt);
  for (;;) {
    LineStatus status = readLine(scanner, prompt);
    if (status == LineStatus::End) {
      // Close the prompt's line so the farewell stands on its own.
      print("\nGoodbye!\n");
      return;
    }
    if (status == LineStatus::TooLong) {
      print({kTooLong, kPrompt});
      continue;
    }
    if (prompt == "exit") {
      print("Goodbye!\n");
      return;
    }
    messages.append({"user", prompt});
    ChatOutcome outcome = sendChatRequest(config.Model, apiKey, messages);
    if (auto* failure = std::get_if<ExchangeFailure>(&outcome)) {
      print({prefixOf(failure->stage), " ", failure->text, "\n", kPrompt});
    } else if (std::holds_alternative<NoChoices>(outcome)) {
      print({"No response from AI.\n", kPrompt});
    } else {
      Message& reply = std::get<Message>(outcome);
      print({"AI Response: ", reply.Content, "\n", kPrompt});
      messages.append(std::move(reply));
    }
  }
}

}  // namespace
}  // namespace rulechat

int main() {
  using namespace rulechat;
  const char* fromEnvironment = std::getenv("OPENAI_API_KEY");
  std::string apiKey = fromEnvironment ? fromEnvironment : "";

  Result<Config> config = loadConfig("config.json");
  if (config.failure) {
    printLine("Error loading config file:", config.failure.text);
    return EXIT_FAILURE;
  }
  if (apiKey.empty()) apiKey = config.value.configApiKey;
  if (apiKey.empty()) {
    print("Error: Neither config api Variable nor OPENAI_API_KEY environment variable is set.\n");
    return EXIT_FAILURE;
  }
  converse(config.value, apiKey);
  return EXIT_SUCCESS;
}
