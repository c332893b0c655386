// The twin's interface over the JSON module compiled again, with `rulechat` spelt `rulechat_twin`
// (the build defines it so for these files) and the other scanning path.
#include "json_twin.h"

#include "json.h"

namespace {

struct Config {
  std::string instructions, model, ruleset, apiKey;
};
template <class Visit>
void fields(Config& c, Visit&& visit) {
  visit("instructions", c.instructions);
  visit("model", c.model);
  visit("ruleset", c.ruleset);
  visit("apiKey", c.apiKey);
}

struct Message {
  std::string role, content;
};
template <class Visit>
void fields(Message& m, Visit&& visit) {
  visit("role", m.role);
  visit("content", m.content);
}
struct Choice {
  Message message;
};
template <class Visit>
void fields(Choice& c, Visit&& visit) {
  visit("message", c.message);
}
struct Response {
  std::vector<Choice> choices;
};
template <class Visit>
void fields(Response& r, Visit&& visit) {
  visit("choices", r.choices);
}

}  // namespace

namespace twin {

std::string validate(std::string_view doc) { return rulechat_twin::json::validate(doc).text; }

std::string encode(std::string_view text) {
  std::string out;
  rulechat_twin::json::appendString(out, text);
  return out;
}

ConfigFields decodeConfig(std::string_view doc) {
  Config c;
  std::string failure = rulechat_twin::json::decode(doc, c).text;
  return {c.instructions, c.model, c.ruleset, c.apiKey, failure};
}

ResponseFields decodeResponse(std::string_view doc) {
  Response r;
  ResponseFields out;
  out.failure = rulechat_twin::json::decode(doc, r).text;
  for (Choice& c : r.choices) out.messages.push_back({c.message.role, c.message.content});
  return out;
}

}  // namespace twin
