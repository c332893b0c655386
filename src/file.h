// Reading a whole file into memory.
#pragma once

#include <string>

#include "failure.h"

namespace rulechat {

// Reads the file at `path` to its end. On failure returns empty content and a text naming the
// operation, the path as passed and the system's reason, such as
// "open config.json: no such file or directory" or "read config.json: is a directory".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace rulechat
