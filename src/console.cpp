// Console output straight to file descriptor 1, one write per text.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace rulechat {

void print(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t wrote = ::write(STDOUT_FILENO, data, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

void printLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 2);
  line.append(prefix).append(" ").append(text).append("\n");
  print(line);
}

}  // namespace rulechat
