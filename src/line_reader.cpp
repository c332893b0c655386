// Reading bounded lines from a file descriptor.
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rulechat {
namespace {

constexpr std::size_t kInitialStorage = 4096;

// Reads more bytes onto the end of the buffer, growing its storage by doubling up to the line
// limit. Returns false at end of input or on a failed read.
bool fill(LineReader& reader) {
  std::string& buffer = reader.buffer;
  if (reader.start > 0) {
    buffer.erase(0, reader.start);
    reader.start = 0;
  }
  if (buffer.size() == buffer.capacity() && buffer.capacity() < kMaxLineBytes) {
    buffer.reserve(std::min(buffer.capacity() * 2, kMaxLineBytes));
  }
  std::size_t used = buffer.size();
  std::size_t room = std::max(buffer.capacity(), kInitialStorage) - used;
  buffer.resize(used + room);
  ssize_t got = readSome(reader.fd, buffer.data() + used, room);
  buffer.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) reader.ended = true;
  return got > 0;
}

// Drops bytes through the next line feed, reading as needed.
void skipRestOfLine(LineReader& reader) {
  for (;;) {
    const char* begin = reader.buffer.data() + reader.start;
    std::size_t size = reader.buffer.size() - reader.start;
    if (const void* lf = std::memchr(begin, '\n', size)) {
      reader.start += static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1;
      return;
    }
    reader.buffer.clear();
    reader.start = 0;
    if (reader.ended || !fill(reader)) return;
  }
}

}  // namespace

ssize_t readSome(int fd, char* into, std::size_t room, bool interruptible) {
  for (;;) {
    ssize_t got = ::read(fd, into, room);
    if (got < 0 && errno == EINTR && !interruptible) continue;
    // A descriptor left non-blocking by whoever shares it has simply nothing yet: wait for it.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || (errno == EINTR && !interruptible)) continue;
    }
    return got;
  }
}

LineReader makeLineReader(int fd) {
  LineReader reader;
  reader.fd = fd;
  reader.buffer.reserve(kInitialStorage);
  return reader;
}

LineStatus readLine(LineReader& reader, std::string& line) {
  line.clear();
  std::size_t scanned = 0;  // bytes of the pending line already searched for a line feed
  for (;;) {
    const char* begin = reader.buffer.data() + reader.start;
    std::size_t size = reader.buffer.size() - reader.start;
    std::size_t window = std::min(size, kMaxLineBytes);
    if (const void* found = std::memchr(begin + scanned, '\n', window - scanned)) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
      reader.start += length + 1;
      if (length > 0 && begin[length - 1] == '\r') --length;
      line.assign(begin, length);
      return LineStatus::Line;
    }
    scanned = window;
    if (size >= kMaxLineBytes) {
      skipRestOfLine(reader);
      return LineStatus::TooLong;
    }
    if (reader.ended || !fill(reader)) {
      if (size == 0) return LineStatus::End;
      reader.start = reader.buffer.size();
      // The buffer held at most kMaxLineBytes - 1 bytes here, the limit of a last line.
      line.assign(reader.buffer.data() + reader.buffer.size() - size, size);
      return LineStatus::Line;
    }
  }
}

}  // namespace rulechat
