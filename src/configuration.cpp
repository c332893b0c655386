// Reading config.json into the Config record.
#include "configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "json.h"

namespace rulechat {
namespace {

// The system's reason for `error` in the lower case that follows a colon: "is a directory".
std::string reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Failure fileFailure(std::string_view operation, const std::string& filename, int error) {
  return Failure{std::string(operation) + " " + filename + ": " + reason(error)};
}

// Reads the whole file; the size from fstat only reserves, so files that grow or lie about their
// size (such as those under /proc) are still read to their end.
Result<std::string> readFile(const std::string& filename) {
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, fileFailure("open", filename, errno)};
  Result<std::string> result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    result.value.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      result.value.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      result = {{}, fileFailure("read", filename, errno)};
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

Result<Config> loadConfig(const std::string& filename) {
  Result<std::string> content = readFile(filename);
  if (content.failure) return {{}, std::move(content.failure)};
  Result<Config> result;
  result.failure = json::decode(content.value, result.value);
  return result;
}

}  // namespace rulechat
