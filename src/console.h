// Console output: each text goes to standard output in one write, unbuffered.
#pragma once

#include <string_view>

namespace rulechat {

// Writes `text` to standard output at once, in a single write where the system allows, retrying
// after interruptions and partial writes. A failure to write is ignored: there is nowhere else to
// report it.
void print(std::string_view text);

// Prints `prefix`, one space, `text` and a line feed as one write.
void printLine(std::string_view prefix, std::string_view text);

}  // namespace rulechat
