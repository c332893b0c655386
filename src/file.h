// Reading a whole file into memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "failure.h"

namespace rulechat {

// Which file a descriptor refers to, however many names lead to it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// How readWholeFile reads. By default any file, read to its end however large.
struct FileRules {
  // A regular file only: opening does not block (a FIFO would wait for a writer), and what is
  // not a regular file is refused before any read, as "<path> is not a regular file".
  bool regularOnly = false;
  // A file larger than this is refused, as "<path> is larger than <maxText>".
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  std::string_view maxText;
};

// Reads the file at `path` to its end. On failure returns empty content and a text naming the
// operation, the path as passed and the system's reason, such as
// "open config.json: no such file or directory" or "read config.json: is a directory". `id`,
// when given, is set to the file read (with `rules.regularOnly`).
Result<std::string> readWholeFile(const std::string& path, const FileRules& rules = {},
                                  FileId* id = nullptr);

}  // namespace rulechat
