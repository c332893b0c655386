// Reading a status line, and looking up an answer's header fields by name.
#include "http/message.h"

#include <algorithm>

#include "text.h"

namespace rulechat::http {

// Checks status lines byte by byte against a fixed shape, so one still arriving is refused at its
// first wrong byte, and finds fields by a linear pass over the buffer that add fills.
Failure headBlockTooLarge() {
  return {"the answer's header block is larger than " + std::to_string(kMaxHeadBytes) + " bytes"};
}

std::optional<StatusLine> readStatusLine(std::string_view line, bool whole) {
  constexpr std::string_view kShape = "HTTP/1.# N##";  // '#' for a digit, 'N' for one of 1 to 9
  // This CR may be the first half of the line end; left in, it would be compared with the shape,
  // and a partial "HTTP/1.1\r" would be refused.
  if (!whole && line.ends_with('\r')) line.remove_suffix(1);
  for (std::size_t i = 0; i < std::min(line.size(), kShape.size()); ++i) {
    const char c = line[i];
    const bool fits = kShape[i] == '#'   ? c >= '0' && c <= '9'
                      : kShape[i] == 'N' ? c >= '1' && c <= '9'
                                         : c == kShape[i];
    if (!fits) return std::nullopt;
  }
  if (line.size() > kShape.size() && line[kShape.size()] != ' ') return std::nullopt;
  StatusLine status;
  // Every byte so far fits: "HTTP/1.1 20" gives status 0 when partial, but nothing when whole.
  if (line.size() < kShape.size()) {
    if (whole) return std::nullopt;
    return status;
  }
  status.minorVersion = line[7] - '0';
  status.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // "HTTP/1.1 200" has 12 bytes, and substr(13) would throw on it; the min yields an empty reason.
  status.reason = line.substr(std::min(line.size(), kShape.size() + 1));
  return status;
}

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
