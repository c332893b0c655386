// Reading config.json into the Config record.
#include "configuration.h"

#include <stdexcept>

#include "file.h"
#include "json.h"

namespace rulechat {

// Reads the file, then decodes its text; an exception thrown by either step comes back as a
// Failure.
Result<Config> loadConfig(const std::string& filename) {
  Result<std::string> content;
  try {
    content = readWholeFile(filename);
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    return {{}, Failure{"read " + filename + ": the file is larger than memory allows"}};
  }
  if (content.failure) return {{}, std::move(content.failure)};
  Result<Config> result;
  try {
    // Decoding fills the record in place, so a failure here may come with some fields already set,
    // while the other failure returns carry an empty record.
    result.failure = json::decode(content.value, result.value);
  } catch (const std::exception&) {
    return {{}, Failure{"not enough memory to decode " + filename}};
  }
  return result;
}

}  // namespace rulechat
