// The JSON module built a second time down the other scanning path: the scalar code when the
// program's build uses vector instructions, and SSE2 without AVX2 when it is scalar, so that
// each fuzzing run holds two of the three paths against each other. Plain types only: its own
// records live in another namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twin {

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

}  // namespace twin
