// The JSON module compiled a second time without SSE2, so that the 8-byte word scanner it uses
// on other architectures is fuzzed too. Plain types only: its own records live in another
// namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace word {

// validate(doc).text
std::string validate(std::string_view doc);

// appendString onto an empty string.
std::string encode(std::string_view text);

// decode() into records shaped like rulechat::Config and rulechat::OpenAIResponse.
struct ConfigFields {
  std::string instructions, model, ruleset, apiKey, failure;
};
ConfigFields decodeConfig(std::string_view doc);

struct MessageFields {
  std::string role, content;
};
struct ResponseFields {
  std::vector<MessageFields> messages;
  std::string failure;
};
ResponseFields decodeResponse(std::string_view doc);

}  // namespace word
