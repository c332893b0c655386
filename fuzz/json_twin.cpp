// The twin's interface over the JSON module compiled again, with `rulechat` spelt `rulechat_twin`
// (the build defines it so for these files) and the other scanning path: the program's records,
// renamed alike, are decoded into.
#include "json_twin.h"

#include "chat_client.h"
#include "configuration.h"
#include "json.h"

namespace twin {

std::string validate(std::string_view doc) { return rulechat_twin::json::validate(doc).text; }

std::string encode(std::string_view text) {
  std::string out;
  rulechat_twin::json::appendString(out, text);
  return out;
}

ConfigFields decodeConfig(std::string_view doc) {
  rulechat_twin::Config c;
  std::string failure = rulechat_twin::json::decode(doc, c).text;
  return {c.Instructions, c.Model, c.Ruleset, c.configApiKey, failure};
}

ResponseFields decodeResponse(std::string_view doc) {
  rulechat_twin::OpenAIResponse r;
  ResponseFields out;
  out.failure = rulechat_twin::json::decode(doc, r).text;
  for (rulechat_twin::Choice& c : r.Choices)
    out.messages.push_back({c.Message.Role, c.Message.Content});
  return out;
}

}  // namespace twin
