// Bounded lines from a file descriptor, for the prompt loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace rulechat {

// A line with its line feed may take this many bytes; a last line without one, one fewer.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Reads lines from one file descriptor, buffering what a read gives beyond the current line.
struct LineReader {
  int fd = 0;
  std::string buffer;     // bytes read but not yet handed out, from `start` on
  std::size_t start = 0;  // where the unread bytes begin in `buffer`
  bool ended = false;     // the descriptor reported end of input or a failed read
};

enum class LineStatus {
  Line,     // a line was read
  TooLong,  // a line over the limit was read and dropped, through its line feed
  End,      // no further line: end of input, or a failed read
};

// Reads at most `room` bytes from `fd` into `into`, waiting when the descriptor was left
// non-blocking, and retrying after interruptions unless `interruptible` (then -1 with EINTR).
// Returns the count, 0 at end of input, -1 on failure.
ssize_t readSome(int fd, char* into, std::size_t room, bool interruptible = false);

// Makes a reader over `fd`, with storage for 4,096 bytes that doubles up to the line limit.
LineReader makeLineReader(int fd);

// Reads the next line into `line`, without its line feed and one carriage return right before
// it. Text after the last line feed counts as a final line. On TooLong and End `line` is empty.
LineStatus readLine(LineReader& reader, std::string& line);

}  // namespace rulechat
