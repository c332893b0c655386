// The configuration record and its reading from a JSON file.
#pragma once

#include <string>

#include "failure.h"

namespace rulechat {

// The program's settings; each field is empty unless the document sets it.
struct Config {
  std::string Instructions;  // "instructions": opens the system message
  std::string Model;         // "model": the model every request asks for
  std::string Ruleset;       // "ruleset": the rule set answers keep to
  std::string configApiKey;  // "apiKey": the key when the environment gives none
};

// Lists the document keys of Config for the JSON binder.
template <class Visit>
void fields(Config& config, Visit&& visit) {
  visit("instructions", config.Instructions);
  visit("model", config.Model);
  visit("ruleset", config.Ruleset);
  visit("apiKey", config.configApiKey);
}

// Reads the file `filename` whole and decodes it as a configuration document. On an open or
// read failure returns an all-empty Config and a text such as
// "open config.json: no such file or directory"; on a decoding failure the reader's own text.
// A file or document larger than memory allows fails too. A caller that gets a failure uses
// nothing of the record.
Result<Config> loadConfig(const std::string& filename);

}  // namespace rulechat
