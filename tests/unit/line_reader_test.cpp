// Tests for the bounded line reader, fed through a pipe in chunks of several sizes.
#include "line_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace rulechat {
namespace {

// One result of readLine. The defaulted comparison covers both status and text, so a whole
// sequence of reads can be checked with a single EXPECT_EQ.
struct Read {
  LineStatus status;
  std::string line;
  bool operator==(const Read&) const = default;
};

void PrintTo(const Read& read, std::ostream* out) {
  const char* names[] = {"Line", "TooLong", "End"};
  *out << names[static_cast<int>(read.status)] << "(" << read.line.size() << " bytes)";
}

// Writes `input` into a pipe `chunk` bytes at a time from another thread, and returns every
// result of readLine up to and including the first End. A reader that ends early closes the
// pipe under the writer, which then stops rather than waiting for ever.
std::vector<Read> readAll(const std::string& input, std::size_t chunk) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      std::size_t size = std::min(chunk, input.size() - at);
      if (::write(ends[1], input.data() + at, size) != static_cast<ssize_t>(size)) break;
    }
    ::close(ends[1]);
  });
  LineReader reader = makeLineReader(ends[0]);
  std::vector<Read> reads;
  std::string line;
  for (;;) {
    LineStatus status = readLine(reader, line);
    reads.push_back({status, line});
    if (status == LineStatus::End) break;
  }
  ::close(ends[0]);
  writer.join();
  return reads;
}

const Read kEnd{LineStatus::End, ""};
const Read kTooLong{LineStatus::TooLong, ""};
Read line(std::string text) { return {LineStatus::Line, std::move(text)}; }

TEST(LineReader, SplitsLinesAsTheyArrive) {
  const std::string longest(65535, 'x');
  struct Case {
    const char* why;
    std::string input;
    std::vector<Read> expected;
  };
  const Case cases[] = {
      {"no input at all", "", {kEnd}},
      {"lines end at a line feed", "a\nb\n", {line("a"), line("b"), kEnd}},
      {"an empty line is a line", "\n\n", {line(""), line(""), kEnd}},
      {"one carriage return before the line feed goes", "exit\r\n", {line("exit"), kEnd}},
      {"only one carriage return goes", "a\r\r\n", {line("a\r"), kEnd}},
      {"a carriage return alone is text", "a\rb\n", {line("a\rb"), kEnd}},
      {"text after the last line feed is a line", "a\nb", {line("a"), line("b"), kEnd}},
      {"a lone carriage return at the end stays", "\r", {line("\r"), kEnd}},
      {"bytes pass unchanged",
       std::string("\0\xff\x01 ", 4) + "\n",
       {line(std::string("\0\xff\x01 ", 4)), kEnd}},
      {"65,535 bytes and a line feed fit", longest + "\nok\n", {line(longest), line("ok"), kEnd}},
      {"65,534 bytes and CR LF fit", longest.substr(1) + "\r\n", {line(longest.substr(1)), kEnd}},
      {"65,536 bytes before the line feed are too many",
       longest + "y\nok\n",
       {kTooLong, line("ok"), kEnd}},
      {"65,535 bytes and CR LF are too many", longest + "\r\nok\n", {kTooLong, line("ok"), kEnd}},
      {"a last line may hold 65,535 bytes", longest, {line(longest), kEnd}},
      {"a last line of 65,536 bytes is too long", longest + "y", {kTooLong, kEnd}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(readAll(c.input, chunk), c.expected) << c.why << ", chunks of " << chunk;
    }
  }
}

TEST(LineReader, SkipsAWholeTenMegabyteLine) {
  std::string input(10 << 20, 'z');
  input += "\nnext\n";
  // 4093 is odd, so the ends of the chunks drift across any buffer whose size is a power of two.
  for (std::size_t chunk : {std::size_t{4093}, std::size_t{1} << 20}) {
    EXPECT_EQ(readAll(input, chunk), (std::vector<Read>{kTooLong, line("next"), kEnd}));
  }
}

}  // namespace
}  // namespace rulechat
