// The string reader's bulk paths against a plain byte-at-a-time reference: every snippet (valid
// and malformed UTF-8, escapes) at every offset around the 16- and 64-byte blocks, in strings
// around the sizes where the output buffer grows, and with the string ending within a block of
// the document's end.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace {

namespace json = rulechat::json;
const std::string kFffd = "\xef\xbf\xbd";

// The length of the well-formed sequence at `i`, or 0.
std::size_t wellFormedAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || i + length > s.size()) return 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead == 0xe0) low = 0xa0;
  if (lead == 0xed) high = 0x9f;
  if (lead == 0xf0) low = 0x90;
  if (lead == 0xf4) high = 0x8f;
  if (b(i + 1) < low || b(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// What the reader must give for a raw (escape-free) body: each byte outside well-formed UTF-8
// becomes U+FFFD.
std::string repaired(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      out += raw[i++];
    } else if (std::size_t n = wellFormedAt(raw, i)) {
      out += raw.substr(i, n);
      i += n;
    } else {
      out += kFffd;
      ++i;
    }
  }
  return out;
}

struct Snippet {
  std::string literal;  // as written between the quotes
  std::string text;     // as it must decode
};

std::vector<Snippet> snippets() {
  std::vector<Snippet> list = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\ud83d", kFffd},
      {"\\ufffd\\ufffd", kFffd + kFffd},
      {"\xc3\\n", kFffd + "\n"},  // a sequence cut short by an escape
  };
  // Raw bytes: each decodes as the reference says.
  for (std::string raw : {"\xc3\xa9",
                          "\xe2\x82\xac",
                          "\xf0\x9f\x98\x80",
                          "\xf4\x8f\xbf\xbf",
                          "\x80",
                          "\xbf\xbf",
                          "\xc0\xaf",
                          "\xc1\xbf",
                          "\xe0\x80\xaf",
                          "\xe0\xa0\x80",
                          "\xed\x9f\xbf",
                          "\xed\xa0\x80",
                          "\xf0\x8f\xbf\xbf",
                          "\xf0\x90\x80\x80",
                          "\xf4\x90\x80\x80",
                          "\xf5\x80",
                          "\xff",
                          "\xe2\x82",
                          "\xf0\x9f\x98",
                          "\xc3",
                          "\xe2\x82\xac\xe2\x82"}) {
    list.push_back({raw, repaired(raw)});
  }
  return list;
}

// The text of the one string in the array `doc`, read through the cursor twice: as the
// document's longest string, whose buffer is sized at once, and after a longer one, so that its
// buffer grows as it fills. Both must agree, and leave the cursor exactly past the string.
std::string decodeOnly(const std::string& doc) {
  const std::string docs[] = {doc, "[\"" + std::string(doc.size(), 'f') + "\"," + doc.substr(1)};
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    json::detail::Cursor cursor;
    if (json::detail::open(docs[i], cursor)) {
      ADD_FAILURE() << "not valid: " << docs[i];
      return {};
    }
    cursor.enterArray();
    EXPECT_TRUE(cursor.nextElement());
    if (i == 1) {
      cursor.skipValue();
      EXPECT_TRUE(cursor.nextElement());
    }
    cursor.decodeString(texts[i]);
    EXPECT_FALSE(cursor.nextElement());
  }
  EXPECT_EQ(texts[0], texts[1]);
  return texts[0];
}

TEST(JsonStringBlocks, EverySnippetAtEveryOffsetAndLength) {
  // Offsets around the blocks, and around the 256- and 512-byte marks where the output buffer
  // of a string in a longer document grows.
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at <= 80; ++at) offsets.push_back(at);
  for (std::size_t at = 230; at <= 280; ++at) offsets.push_back(at);
  for (std::size_t at = 490; at <= 530; ++at) offsets.push_back(at);
  for (const Snippet& s : snippets()) {
    for (std::size_t before : offsets) {
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 600u}) {
        std::string literal = std::string(before, 'a') + s.literal + std::string(after, 'z');
        std::string text = std::string(before, 'a') + s.text + std::string(after, 'z');
        // The string last in the document, and followed by more of it.
        EXPECT_EQ(decodeOnly("[\"" + literal + "\"]"), text) << before << " " << after;
        EXPECT_EQ(decodeOnly("[\"" + literal + "\"" + std::string(40, ' ') + "]"), text);
      }
    }
  }
}

TEST(JsonStringBlocks, ManySnippetsInOneLongString) {
  std::vector<Snippet> all = snippets();
  std::string literal, text;
  for (std::size_t i = 0; literal.size() < 100000; ++i) {
    const Snippet& s = all[(i * 7) % all.size()];
    literal += s.literal + std::string(i % 23, 'x');
    text += s.text + std::string(i % 23, 'x');
  }
  EXPECT_EQ(decodeOnly("[\"" + literal + "\"]"), text);
  // Only well-formed snippets: the fast path alone.
  literal.clear();
  text.clear();
  for (std::size_t i = 0; literal.size() < 100000; ++i) {
    const Snippet& s = all[i % 5];
    literal += s.literal + std::string(i % 19, 'y') + "\xe2\x82\xac";
    text += s.text + std::string(i % 19, 'y') + "\xe2\x82\xac";
  }
  EXPECT_EQ(decodeOnly("[\"" + literal + "\"]"), text);
}

// Faults in long strings, where validation goes 64 bytes a step: each is found, and named as
// the byte-at-a-time check names it, wherever it falls against the blocks; escapes that
// straddle two blocks are still valid.
TEST(JsonStringBlocks, ValidationFindsEveryFaultAtEveryOffset) {
  struct Fault {
    std::string literal;  // placed inside the string
    std::string text;     // the failure, or "" for a valid string
  };
  const Fault faults[] = {
      {"\x01", "invalid character '\\x01' in string literal"},
      {"\t", "invalid character '\\t' in string literal"},
      {"\\x", "invalid character 'x' in string escape code"},
      {"\\'", "invalid character '\\'' in string escape code"},
      {"\\u12g4", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\\\"", ""},      // an escaped quote does not end the string
      {"\\\\", ""},      // nor does an escaped backslash escape the quote after it
      {"\\\\\\\"", ""},  // three backslashes and a quote: the quote is escaped
      {"\\u00e9\\/", ""},
  };
  for (const Fault& f : faults) {
    for (std::size_t before = 0; before <= 140; ++before) {
      for (std::size_t after : {0u, 1u, 62u, 63u, 64u, 65u, 130u}) {
        std::string doc = "{\"a\":\"" + std::string(before, 'x') + f.literal +
                          std::string(after, 'y') + "\",\"b\":\"\\n\"}";
        EXPECT_EQ(json::validate(doc).text, f.text) << f.literal << " " << before << " " << after;
      }
    }
  }
  // Cut short: within an escape, within \u digits, before the closing quote.
  for (std::size_t before = 0; before <= 140; ++before) {
    for (const std::string tail : {"\\", "\\u12", "abc"}) {
      std::string doc = "[\"" + std::string(before, 'x') + tail;
      EXPECT_EQ(json::validate(doc).text, "unexpected end of JSON input") << tail << before;
    }
  }
}

}  // namespace
