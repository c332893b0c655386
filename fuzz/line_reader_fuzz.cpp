// Fuzzes the line reader over a pipe. The input describes both what each read() returns (a
// cycle of chunk sizes, interrupted calls and a failing read) and the bytes in the pipe (with a
// repeat code, so that a short input can make lines around and beyond the 65,536-byte limit).
// The lines must be exactly those a plain splitter finds in the bytes delivered; none may exceed
// the limit; without a too-long line, lines and separators give back the input.
//
// read() is wrapped at link time (-Wl,--wrap=read): while a run is active, reads on the pipe go
// through the schedule below; every other read passes straight through.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "line_reader.h"

namespace {

using rulechat::kMaxLineBytes;
using rulechat::LineStatus;

// What one read() call does.
struct ReadCall {
  enum Kind { Chunk, Interrupted, Failed } kind;
  std::size_t size = 0;  // for Chunk: the most bytes handed out
};

struct Schedule {
  bool active = false;
  int fd = -1;
  std::vector<ReadCall> steps;
  std::size_t next = 0;
  std::size_t calls = 0;
  std::size_t delivered = 0;  // bytes handed to the reader so far
  bool failed = false;        // a Failed step came: every read fails from then on
};

Schedule schedule;

}  // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t count);

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t count) {
  if (!schedule.active || fd != schedule.fd) return __real_read(fd, buffer, count);
  // A zero-byte read would look like the end of input, and the buffer never exceeds the limit.
  expect(count > 0, "read() asked for no bytes");
  expect(count <= kMaxLineBytes, "read() asked for more than the line limit");
  if (schedule.failed) {
    errno = EIO;
    return -1;
  }
  const ReadCall step = schedule.steps[schedule.next];
  schedule.next = (schedule.next + 1) % schedule.steps.size();
  switch (step.kind) {
    case ReadCall::Interrupted:
      errno = EINTR;
      return -1;
    case ReadCall::Failed:
      schedule.failed = true;
      errno = EIO;
      return -1;
    case ReadCall::Chunk:
      break;
  }
  // Past the first thousand calls, tiny chunks would only slow the run down.
  const std::size_t most =
      ++schedule.calls > 1000 ? std::max<std::size_t>(step.size, 4096) : step.size;
  const ssize_t got = __real_read(fd, buffer, std::min(count, most));
  if (got > 0) schedule.delivered += static_cast<std::size_t>(got);
  return got;
}

namespace {

struct Read {
  LineStatus status;
  std::string line;
  bool operator==(const Read&) const = default;
};

// Splits `input` as the reader must, one line at a time: at each line feed, dropping one
// carriage return before it; text after the last line feed is a final line, kept as it is.
class Splitter {
 public:
  explicit Splitter(std::string_view input) : input_(input) {}

  Read next() {
    if (at_ >= input_.size()) return {LineStatus::End, ""};
    const std::size_t lf = input_.find('\n', at_);
    if (lf == std::string_view::npos) {
      const std::string_view last = input_.substr(at_);
      at_ = input_.size();
      if (last.size() >= kMaxLineBytes) return {LineStatus::TooLong, ""};
      return {LineStatus::Line, std::string(last)};
    }
    std::string_view line = input_.substr(at_, lf - at_);
    at_ = lf + 1;
    if (line.size() + 1 > kMaxLineBytes) return {LineStatus::TooLong, ""};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {LineStatus::Line, std::string(line)};
  }

 private:
  std::string_view input_;
  std::size_t at_ = 0;
};

// The bytes for the pipe: 0xFE, two length bytes and a byte repeat that byte; lengths from 0xFF00
// up stand for 65,408 to 65,663, around the line limit.
std::string expand(std::string_view program, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < program.size() && out.size() < limit; ++i) {
    const auto c = static_cast<unsigned char>(program[i]);
    if (c == 0xfe && i + 3 < program.size()) {
      std::size_t n = static_cast<unsigned char>(program[i + 1]) * 256u +
                      static_cast<unsigned char>(program[i + 2]);
      if (n >= 0xff00) n = 65536 + n - 0xff80;
      out.append(std::min(n, limit - out.size()), program[i + 3]);
      i += 3;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>((data[0] & 15u) + 1, size - 1);
  std::vector<ReadCall> steps;
  bool anyChunk = false;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::uint8_t b = data[i];
    if (b == 0) {
      steps.push_back({ReadCall::Interrupted});
    } else if (b == 1) {
      steps.push_back({ReadCall::Failed});
    } else {
      std::size_t bytes = b < 0x80 ? b : b < 0xc0 ? (b - 0x7fu) * 64u : (b - 0xbfu) * 2048u;
      steps.push_back({ReadCall::Chunk, bytes});
      anyChunk = true;
    }
  }
  if (!anyChunk) steps.push_back({ReadCall::Chunk, 4096});

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
  // A pipe large enough for the whole input, so it can be written before reading starts.
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
  expect(capacity > 0, "F_GETPIPE_SZ");
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string_view program(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  // Room for several lines over the limit; more would only slow the run down.
  constexpr std::size_t kMostInput = 256 * 1024;
  std::string input =
      expand(program, std::min<std::size_t>(kMostInput, static_cast<std::size_t>(capacity)));
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(ends[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  input.resize(written);
  ::close(ends[1]);

  schedule = Schedule{true, ends[0], std::move(steps)};
  // The reads are checked once the run is over, when it is known where a failed read cut the
  // input short.
  rulechat::LineReader reader = rulechat::makeLineReader(ends[0]);
  std::vector<Read> reads;
  reads.reserve(static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 2);
  std::string line = "stale";
  for (;;) {
    const LineStatus status = rulechat::readLine(reader, line);
    expect(status == LineStatus::Line || line.empty(), "TooLong or End with a line");
    expect(line.size() < kMaxLineBytes, "a line over the limit");
    expect(reader.buffer.capacity() <= kMaxLineBytes, "the buffer grew beyond the line limit");
    reads.push_back({status, line});
    if (status == LineStatus::End) break;
    expect(reads.size() <= input.size() + 1, "more lines than bytes");
  }
  expect(rulechat::readLine(reader, line) == LineStatus::End && line.empty(),
         "a read after the end gave something");
  schedule.active = false;
  ::close(ends[0]);

  // Without a failed read the reader takes every byte; with one, what it got is the input.
  expect(schedule.failed || schedule.delivered == input.size(), "bytes were left unread");
  const std::string_view delivered = std::string_view(input).substr(0, schedule.delivered);

  Splitter splitter(delivered);
  bool tooLong = false;
  std::string joined;
  joined.reserve(delivered.size() + 1);
  for (const Read& r : reads) {
    expect(r == splitter.next(), "the lines differ from a plain split of the input");
    if (r.status == LineStatus::TooLong) tooLong = true;
    if (r.status == LineStatus::Line) joined.append(r.line).push_back('\n');
  }
  if (!tooLong) {
    // Lines and separators give back the input, where CR LF counts as one separator.
    std::string normalized;
    normalized.reserve(delivered.size() + 1);
    for (std::size_t at = 0; at < delivered.size();) {
      const std::size_t crlf = std::min(delivered.find("\r\n", at), delivered.size());
      normalized.append(delivered.substr(at, crlf - at));
      at = crlf + 1;  // the LF is copied with the next piece
    }
    if (!delivered.empty() && delivered.back() != '\n') normalized += '\n';
    expect(joined == normalized, "lines and separators do not give back the input");
  }
  return 0;
}
