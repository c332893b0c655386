// Reading a whole file, with failure texts in the system's own words.
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "text.h"

namespace rulechat {
namespace {

Failure fileFailure(std::string_view operation, const std::string& path, int error) {
  return Failure{std::string(operation) + " " + path + ": " + text::systemReason(error)};
}

// Reads the open file `fd` whole into `content`, by the rules of readWholeFile.
Failure readOpened(int fd, const std::string& path, const FileRules& rules, std::string& content,
                   FileId* id) {
  struct stat info {};
  bool known = ::fstat(fd, &info) == 0;
  if (rules.regularOnly) {
    if (!known) return fileFailure("read", path, errno);
    if (S_ISDIR(info.st_mode)) return fileFailure("read", path, EISDIR);
    if (!S_ISREG(info.st_mode)) return Failure{path + " is not a regular file"};
    if (id) *id = {info.st_dev, info.st_ino};
  }
  std::string tooLarge = path + " is larger than " + std::string(rules.maxText);
  std::size_t size = known && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  if (size > rules.maxBytes) return Failure{tooLarge};
  // One byte more than the limit shows a file that grew past it.
  std::size_t cap = rules.maxBytes == std::numeric_limits<std::size_t>::max() ? rules.maxBytes
                                                                              : rules.maxBytes + 1;
  // The size is where reading starts: a file may grow while it is read, or (under /proc) say
  // it has none. One byte more than it says lets the read that finds the end come at once.
  content.resize(std::min(size + 1, cap));
  const std::size_t said = known && S_ISREG(info.st_mode) ? size : 0;
  size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size > rules.maxBytes) return Failure{tooLarge};
      content.resize(std::min(std::max<std::size_t>(size * 2, 65536), cap));
    }
    ssize_t got = ::read(fd, content.data() + size, content.size() - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileFailure("read", path, errno);
    }
    size += static_cast<std::size_t>(got);
    // A regular file read to the size it said is at its end: no read more to find it.
    if (size == said && size < content.size()) break;
  }
  if (size > rules.maxBytes) return Failure{tooLarge};
  content.resize(size);
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, const FileRules& rules, FileId* id) {
  int flags = O_RDONLY | O_CLOEXEC | (rules.regularOnly ? O_NONBLOCK | O_NOCTTY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return {{}, fileFailure("open", path, errno)};
  Result<std::string> result;
  result.failure = readOpened(fd, path, rules, result.value, id);
  ::close(fd);
  if (result.failure) result.value = {};
  return result;
}

}  // namespace rulechat
