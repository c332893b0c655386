// Reading config.json into the Config record.
#include "configuration.h"

#include "file.h"
#include "json.h"

namespace rulechat {

Result<Config> loadConfig(const std::string& filename) {
  Result<std::string> content = readWholeFile(filename);
  if (content.failure) return {{}, std::move(content.failure)};
  Result<Config> result;
  result.failure = json::decode(content.value, result.value);
  return result;
}

}  // namespace rulechat
