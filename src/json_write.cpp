// The JSON string writer and the measure of what it writes, from one statement of the escapes.
// Texts are written on the assumption that they are well-formed UTF-8, which one bulk check
// confirms first; only a text that fails it goes through the byte-at-a-time repair.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json.h"
#include "json_scan.h"

namespace rulechat::json {
namespace {

using scan::Byte;
using scan::byteAt;

// The escapes. Each byte of Named is written as a backslash and the letter at its place in
// kNamedLetters; every other byte of Escaped (the other control characters, and <, > and & for
// HTML) as \u00xx; U+2028 and U+2029 as \u2028 and \u2029, since JavaScript ends lines at them.
using Named = scan::ByteSet<false, false, '"', '\\', '\b', '\t', '\n', '\f', '\r'>;
constexpr char kNamedLetters[] = {'"', '\\', 'b', 't', 'n', 'f', 'r'};
using Escaped = scan::ByteSet<true, false, '"', '\\', '<', '>', '&'>;
constexpr std::size_t kNamedSize = 2;      // \n
constexpr std::size_t kNumericSize = 6;    // \u003c
constexpr std::size_t kSeparatorSize = 6;  // \u2028

// What the writer writes for each ASCII byte it escapes (size 0 for the others).
struct EscapeTable {
  struct Escape {
    std::array<char, kNumericSize> text{};
    std::size_t size = 0;
  };
  std::array<Escape, 128> of{};
  constexpr EscapeTable() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t c = 0; c < of.size(); ++c) {
      if (Escaped::has(static_cast<Byte>(c)))
        of[c] = {{'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]}, kNumericSize};
    }
    static_assert(Named::kList.size() == sizeof kNamedLetters);
    for (std::size_t i = 0; i < Named::kList.size(); ++i)
      of[static_cast<Byte>(Named::kList[i])] = {{'\\', kNamedLetters[i]}, kNamedSize};
  }
};
constexpr EscapeTable kEscapes;

constexpr bool namedAreEscaped() {
  for (char c : Named::kList) {
    if (!Escaped::has(static_cast<Byte>(c))) return false;
  }
  return true;
}
static_assert(namedAreEscaped(), "encodedSize counts the named escapes among the escaped bytes");

// In well-formed text, the bytes the writer cannot copy blindly: those it escapes, and E2, the
// first byte of U+2028 and U+2029. In other text: those it escapes, and non-ASCII.
using WellFormedStops = Escaped::With<'\xe2'>;
using RepairStops = Escaped::WithHigh;
using SeparatorLeads = scan::ByteSet<false, false, '\xe2'>;

// Appends the escape of the ASCII byte `c`, one of Escaped.
void appendEscaped(std::string& out, Byte c) {
  const EscapeTable::Escape& escape = kEscapes.of[c];
  out.append(escape.text.data(), escape.size);
}

// True for the three-byte sequences of U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
inline bool isLineSeparator(const char* p, std::size_t length) noexcept {
  return length == 3 && byteAt(p) == 0xe2 && byteAt(p + 1) == 0x80 &&
         (byteAt(p + 2) == 0xa8 || byteAt(p + 2) == 0xa9);
}

// The line separators' escapes, for the three bytes at `p`.
std::string_view separatorEscape(const char* p) {
  return byteAt(p + 2) == 0xa8 ? "\\u2028" : "\\u2029";
}

// Appends what goes between the quotes for [p, end). When the text is known to be well-formed
// UTF-8 (checked in bulk), only its ASCII bytes are escaped, and of its multi-byte characters
// only U+2028 and U+2029, whose three bytes start with E2; otherwise every non-ASCII byte is
// looked at.
template <bool kWellFormed>
void appendBody(std::string& out, const char* p, const char* const end) {
  scan::StopFinder<std::conditional_t<kWellFormed, WellFormedStops, RepairStops>> stops(end);
  const char* run = p;  // start of the bytes still to be copied as they are
  auto flush = [&] { out.append(run, static_cast<std::size_t>(p - run)); };
  for (;;) {
    p = stops.next(p);
    if (p == end) break;
    const Byte c = byteAt(p);
    if (c < 0x80) {
      flush();
      appendEscaped(out, c);
      run = ++p;
      continue;
    }
    std::size_t length = 3;  // a well-formed E2 sequence has its three bytes
    if constexpr (kWellFormed) {
      if (!isLineSeparator(p, 3)) {
        ++p;
        continue;
      }
    } else {
      // Well-formed characters stay in the run, however many follow each other.
      while ((length = scan::sequenceLength(p, end)) != 0 && !isLineSeparator(p, length)) {
        p += length;
        if (p == end || byteAt(p) < 0x80) break;
      }
      if (p == end || byteAt(p) < 0x80) continue;
    }
    flush();
    if (length == 0) {
      out += "\\ufffd";
      run = ++p;
    } else {
      out += separatorEscape(p);
      run = p += 3;
    }
  }
  flush();
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const char* const p = text.data();
  const char* const end = p + text.size();
  // Room for the text unescaped; growing at least twofold keeps many appends linear.
  std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  if (scan::wellFormed(p, end)) {
    appendBody<true>(out, p, end);
  } else {
    appendBody<false>(out, p, end);
  }
  out += '"';
}

std::size_t encodedSize(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (!scan::wellFormed(p, end)) {
    // Rare enough to be simply written out once.
    std::string scratch;
    appendString(scratch, text);
    return scratch.size();
  }
  // Well-formed text: each escaped ASCII byte and each U+2028 or U+2029 adds what its escape is
  // longer than the byte or the three bytes.
  std::size_t size = text.size() + 2;
  for (; end - p >= 64; p += 64) {
    auto [named, escaped, leads] = scan::masks<64, Named, Escaped, SeparatorLeads>(p);
    escaped &= ~named;
    size += static_cast<std::size_t>(std::popcount(named)) * (kNamedSize - 1) +
            static_cast<std::size_t>(std::popcount(escaped)) * (kNumericSize - 1);
    for (; leads != 0; leads &= leads - 1) {
      if (isLineSeparator(p + std::countr_zero(leads), 3)) size += kSeparatorSize - 3;
    }
  }
  for (; p != end; ++p) {
    Byte c = byteAt(p);
    if (c == 0xe2 && isLineSeparator(p, 3)) {
      size += kSeparatorSize - 3;
      p += 2;
    } else if (c < 0x80 && kEscapes.of[c].size != 0) {
      size += kEscapes.of[c].size - 1;
    }
  }
  return size;
}

}  // namespace rulechat::json
