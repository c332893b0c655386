// Tests for which reader a descriptor pair gets and for the editor's bytes-to-characters mapping,
// which must give back every byte it was given.
#include "line_editor.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace rulechat {
namespace {

// Each mixed pair puts a pipe on one side only, so a check that looked at just one descriptor
// would fail here. The -1 case shows that an invalid descriptor counts as no terminal.
TEST(LineEditor, OnlyATerminalOnBothSidesGetsTheEditor) {
  int master = -1, terminal = -1, ends[2];
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_TRUE(wantsLineEditor(terminal, terminal));
  EXPECT_FALSE(wantsLineEditor(terminal, ends[1]));
  EXPECT_FALSE(wantsLineEditor(ends[0], terminal));
  EXPECT_FALSE(wantsLineEditor(ends[0], ends[1]));
  EXPECT_FALSE(wantsLineEditor(-1, terminal));
  for (int fd : {master, terminal, ends[0], ends[1]}) ::close(fd);
}

// Passes false as the last argument, so a sequence cut off by the end of the input comes out as
// escapes, one per byte, instead of a zero length that asks for more.
std::vector<wchar_t> decodeAll(Charset charset, std::string_view bytes) {
  std::vector<wchar_t> characters;
  while (!bytes.empty()) {
    Decoded decoded = decodeCharacter(charset, bytes, false);
    EXPECT_GT(decoded.length, 0U);
    // EXPECT_GT records a failure but carries on; without this break a zero length would remove
    // nothing and loop forever.
    if (decoded.length == 0) break;
    characters.push_back(decoded.character);
    bytes.remove_prefix(decoded.length);
  }
  return characters;
}

std::string encodeAll(const std::vector<wchar_t>& characters) {
  std::string bytes;
  for (wchar_t character : characters) appendBytes(character, bytes);
  return bytes;
}

struct Case {
  const char* name;
  Charset charset;
  std::string bytes;
  std::vector<wchar_t> characters;
};

TEST(LineEditor, BytesBecomeCharactersAndBackUnchanged) {
  // A byte that can't be decoded becomes 0xDC00 plus its value, so 0xff gives 0xDCFF. The bytes ed
  // b3 bf would themselves spell 0xDCFF; taken as one character they would be written back as the
  // single byte ff, so each is escaped separately.
  const Case cases[] = {
      {"ascii and controls", Charset::Utf8, "a\t\x01\x7f", {L'a', L'\t', 0x01, 0x7F}},
      {"two, three, four bytes",
       Charset::Utf8,
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
       {0xE9, 0x65E5, 0x1F600}},
      {"a lone byte", Charset::Utf8, "\xff", {0xDCFF}},
      {"a cut character", Charset::Utf8, "\xe6\x97x", {0xDCE6, 0xDC97, L'x'}},
      {"an overlong form", Charset::Utf8, "\xc0\xaf", {0xDCC0, 0xDCAF}},
      {"a surrogate", Charset::Utf8, "\xed\xa0\x80", {0xDCED, 0xDCA0, 0xDC80}},
      {"past U+10FFFF", Charset::Utf8, "\xf4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
      {"the escapes' own code", Charset::Utf8, "\xed\xb3\xbf", {0xDCED, 0xDCB3, 0xDCBF}},
      {"outside UTF-8", Charset::Bytes, "e\xc3\xa9", {L'e', 0xDCC3, 0xDCA9}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(decodeAll(each.charset, each.bytes), each.characters);
    EXPECT_EQ(encodeAll(each.characters), each.bytes);
  }
}

TEST(LineEditor, AnyBytesComeBackUnchanged) {
  // The fixed seed repeats the same inputs on each run, so a reported round can be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 16, which includes the empty string.
    std::string bytes(static_cast<std::size_t>(round % 17), '\0');
    for (char& each : bytes) each = static_cast<char>(byte(random));
    for (Charset charset : {Charset::Utf8, Charset::Bytes}) {
      ASSERT_EQ(encodeAll(decodeAll(charset, bytes)), bytes) << round;
    }
  }
}

TEST(LineEditor, AStartedCharacterWaitsForItsNextBytes) {
  // Length 0 means "wait": e6 97 could still become a three-byte character. With false, or once an
  // x rules out a continuation, the first byte is escaped at once.
  EXPECT_EQ(decodeCharacter(Charset::Utf8, "\xe6\x97", true).length, 0U);
  EXPECT_EQ(decodeCharacter(Charset::Utf8, "\xe6\x97", false).character, 0xDCE6);
  EXPECT_EQ(decodeCharacter(Charset::Utf8, "\xe6x", true).character, 0xDCE6);
  EXPECT_EQ(decodeCharacter(Charset::Bytes, "\xe6", true).character, 0xDCE6);
}

}  // namespace
}  // namespace rulechat
