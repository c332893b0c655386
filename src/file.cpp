// Reading a whole file, with failure texts in the system's own words.
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "text.h"

namespace rulechat {
namespace {

Failure fileFailure(std::string_view operation, const std::string& path, int error) {
  return Failure{std::string(operation) + " " + path + ": " + text::systemReason(error)};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, fileFailure("open", path, errno)};
  Result<std::string> result;
  // The size only reserves, so files that grow or lie about their size (such as those under
  // /proc) are still read to their end.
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
      result = {{}, fileFailure("read", path, errno)};
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace rulechat
