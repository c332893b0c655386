// Looking up an answer's header fields by name.
#include "http/message.h"

#include "text.h"

namespace rulechat::http {

void ResponseHead::add(std::string_view name, std::string_view value) {
  fields.append(name).append(1, ':').append(value).append(1, '\n');
}

std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
  std::optional<std::string_view> found;
  forEach([&](std::string_view fieldName, std::string_view value) {
    if (text::equalsIgnoringCase(fieldName, name)) found = value;
    return !found;
  });
  return found;
}

}  // namespace rulechat::http
