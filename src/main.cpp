// The entry point: start-up checks, the prompt loop and every text the user sees.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chat_client.h"
#include "configuration.h"
#include "console.h"
#include "line_editor.h"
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

// The system message. The instructions are taken over rather than copied, as nothing else uses
// them and they may be large.
Message systemMessage(Config& config) {
  std::string content = std::move(config.Instructions);
  content.append(" Only include information relevant for ")
      .append(config.Ruleset)
      .append(". Do not include information from other rulesets.");
  return {"system", std::move(content)};
}

// Standard input and standard error, when the program was started without them, are opened on
// /dev/null, so that no socket or file the program opens later takes their number: a closed
// input then reads as its end, and nothing meant for a connection can reach the terminal.
void occupyClosedDescriptors() {
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Appends the question to the conversation and sends it all. When the history cannot grow for
// want of memory the turn fails at the encoding stage, the history left as it was.
ChatOutcome ask(History& messages, std::string_view model, const std::string& apiKey,
                const std::string& prompt) {
  try {
    messages.append({"user", prompt});
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    return ExchangeFailure{Stage::Encoding, outOfMemory(Stage::Encoding).text};
  }
  return sendChatRequest(model, apiKey, messages);
}

// Keeps the answer in the conversation; returns false, the answer lost, when there was no
// memory for it.
bool keepReply(History& messages, const Message& reply) {
  try {
    messages.append(reply);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An answer that could not be kept is lost as one that could not be read: the same line.
const std::string kReplyLost =
    std::string(prefixOf(Stage::Reading)) + " " + outOfMemory(Stage::Reading).text + "\n";

// The answer as a terminal may show it, or empty when there was no memory to make that form.
std::string showable(std::string_view content) {
  try {
    return visibleOnTerminal(content);
  } catch (const std::exception&) {
    return {};
  }
}

const std::string kNotShown =
    "Error reading response: not enough memory to show the answer; it is kept in the "
    "conversation\n";

// How a conversation ended: by the user, or because its output could not be written.
enum class ConversationEnd { ByUser, OutputLost };

// Asks, reads and answers until "exit" or the end of input. The line that ends a turn goes out
// with the next prompt in one write, so that whatever reads the output (a terminal, a pipe) is
// woken once a turn rather than twice; where the line editor reads the terminal, it shows the
// prompt itself. Stops as soon as the output fails for good, before another question is sent:
// its answer could not be shown.
ConversationEnd converse(History& messages, const Config& config, const std::string& apiKey) {
  // On a terminal, an answer cannot drive it: its control characters are shown, not obeyed.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  LineReader scanner = makeLineReader(STDIN_FILENO);
  LineEditorHandle editor;
  if (wantsLineEditor(STDIN_FILENO, STDOUT_FILENO)) editor = startLineEditor(kPrompt);
  const std::string_view nextPrompt = editor ? std::string_view{} : kPrompt;
  std::string prompt;
  if (!print(nextPrompt)) return ConversationEnd::OutputLost;
  for (;;) {
    LineStatus status = editor ? editLine(*editor, prompt) : readLine(scanner, prompt);
    if (status == LineStatus::End) {
      // Close the prompt's line so the farewell stands on its own.
      return print("\nGoodbye!\n") ? ConversationEnd::ByUser : ConversationEnd::OutputLost;
    }
    bool printed = true;
    if (status == LineStatus::TooLong) {
      printed = print({kTooLong, nextPrompt});
    } else if (prompt == "exit") {
      return print("Goodbye!\n") ? ConversationEnd::ByUser : ConversationEnd::OutputLost;
    } else {
      if (editor) remember(*editor, prompt);
      ChatOutcome outcome = ask(messages, config.Model, apiKey, prompt);
      if (auto* failure = std::get_if<ExchangeFailure>(&outcome)) {
        // A failure may quote what a peer wrote (a reason phrase, a Location): shown as answers
        // are, or not at all.
        if (terminal && drivesTerminal(failure->text)) {
          std::string shown = showable(failure->text);
          failure->text =
              shown.empty() ? "not enough memory to show the failure" : std::move(shown);
        }
        printed = print({prefixOf(failure->stage), " ", failure->text, "\n", nextPrompt});
      } else if (std::holds_alternative<NoChoices>(outcome)) {
        printed = print({"No response from AI.\n", nextPrompt});
      } else {
        const Message& reply = std::get<Message>(outcome);
        const bool drives = terminal && drivesTerminal(reply.Content);
        if (keepReply(messages, reply)) {
          std::string_view content = reply.Content;
          std::optional<std::string> shown;
          if (drives) shown = showable(content);
          if (shown && shown->empty()) {
            printed = print({kNotShown, nextPrompt});
          } else {
            printed = print({"AI Response: ", shown ? *shown : content, "\n", nextPrompt});
          }
        } else {
          printed = print({kReplyLost, nextPrompt});
        }
      }
    }
    if (!printed) return ConversationEnd::OutputLost;
  }
}

}  // namespace
}  // namespace rulechat

int main() {
  using namespace rulechat;
  // The key lives in this process's memory: no core dump may carry it to a file.
  ::prctl(PR_SET_DUMPABLE, 0);
  // With no standard output nothing the program does could be shown, and a question sent would
  // be paid for and lost.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) return EXIT_FAILURE;
  occupyClosedDescriptors();

  const char* fromEnvironment = std::getenv("OPENAI_API_KEY");
  std::string apiKey = fromEnvironment ? fromEnvironment : "";

  Result<Config> config = loadConfig("config.json");
  if (config.failure) {
    (void)print({"Error loading config file: ", config.failure.text, "\n"});
    return EXIT_FAILURE;
  }
  if (apiKey.empty()) apiKey = config.value.configApiKey;
  if (apiKey.empty()) {
    (void)print(
        "Error: Neither config api Variable nor OPENAI_API_KEY environment variable is set.\n");
    return EXIT_FAILURE;
  }
  std::optional<History> messages;
  try {
    messages.emplace(systemMessage(config.value));
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    (void)print("Error loading config file: not enough memory for the system message\n");
    return EXIT_FAILURE;
  }
  return converse(*messages, config.value, apiKey) == ConversationEnd::ByUser ? EXIT_SUCCESS
                                                                              : EXIT_FAILURE;
}
