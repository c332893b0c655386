// Tests for what an answer looks like on a terminal.
#include "console.h"

#include <gtest/gtest.h>

#include <string_view>

namespace rulechat {
namespace {

// Runs a table of strings through visibleOnTerminal, which must spell control characters out in
// caret or M- notation, and checks that drivesTerminal is true exactly where that changes the
// text.
TEST(VisibleOnTerminalTest, ControlCharactersAreShownNotObeyed) {
  struct Case {
    std::string_view content;
    std::string_view shown;
    std::string_view why;
  };
  // The C1 literal is split because a hex escape takes in all hex digits after it, here 3 and 1.
  // The one with a NUL needs its length given.
  const Case cases[] = {
      {"plain text, tab\tand\nlines", "plain text, tab\tand\nlines", "tab and line feed stay"},
      {"\x1b]0;title\x07", "^[]0;title^G", "a window title sequence"},
      {"\x1b[2J", "^[[2J", "clearing the screen"},
      {"a\rb", "a^Mb", "a carriage return could overwrite the line"},
      {std::string_view("\0\x1f\x7f", 3), "^@^_^?", "the ends of the ranges"},
      {"\xc2\x9b"
       "31m",
       "M-^[31m", "the C1 control sequence introducer"},
      {"\xc2\x80\xc2\x9f", "M-^@M-^_", "the ends of the C1 range"},
      {"\xc2\xa0\xc3\xa9 \xe2\x80\x9c", "\xc2\xa0\xc3\xa9 \xe2\x80\x9c", "other characters stay"},
      {"\xc2", "\xc2", "a cut-off sequence stays as it is"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleOnTerminal(c.content), c.shown) << c.why;
    EXPECT_EQ(drivesTerminal(c.content), c.content != c.shown) << c.why;
  }
}

}  // namespace
}  // namespace rulechat
