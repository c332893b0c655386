// Looking up an answer's header fields by name.
#include "http/message.h"

#include "text.h"

namespace rulechat::http {

std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (text::equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

}  // namespace rulechat::http
