// Console output: each text goes to standard output in one write, unbuffered.
#pragma once

#include <initializer_list>
#include <string_view>

namespace rulechat {

// Writes `texts` to standard output one after another at once, in a single write where the
// system allows, retrying after interruptions and partial writes, and waiting when the
// descriptor was left non-blocking. A failure to write is ignored: there is nowhere else to
// report it.
void print(std::initializer_list<std::string_view> texts);
inline void print(std::string_view text) { print({text}); }

// Prints `prefix`, one space, `text` and a line feed as one write.
inline void printLine(std::string_view prefix, std::string_view text) {
  print({prefix, " ", text, "\n"});
}

}  // namespace rulechat
