// The JSON reader: the cursor over a validated document and the binder's failure texts. Texts are
// decoded on the assumption that they are well-formed UTF-8, which one bulk check then confirms;
// only a text that fails it is decoded again byte by byte, with its faults repaired.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"
#include "json_scan.h"
#include "text.h"

namespace rulechat::json {
namespace {

using scan::byteAt;
using scan::skipSpace;

// Bytes that matter when skipping a validated string: '"' and '\\'; when copying a short text
// whole, those and non-ASCII; when decoding one again, '\\' and non-ASCII.
using QuoteStops = scan::ByteSet<false, false, '"', '\\'>;
using PlainEnds = QuoteStops::WithHigh;
using DecodeStops = scan::ByteSet<false, true, '\\'>;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The four hex digits after "\u" at `p` (which points at the backslash), validated.
inline std::uint32_t readU4(const char* p) noexcept {
  std::uint32_t value = 0;
  for (int i = 2; i < 6; ++i) value = value << 4 | static_cast<std::uint32_t>(text::hexValue(p[i]));
  return value;
}

// The UTF-8 form of `cp` at `w`; returns the byte after it.
inline char* writeCodePoint(char* w, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xc0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xe0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *w++ = static_cast<char>(0xf0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return w;
}

// Decodes the escape at `p` (a backslash, validated) to `w`, advancing `w` past what it wrote
// (at most 4 bytes, never more than the escape's own length); returns the byte after the escape.
// `close` is the string's closing quote, so a second \u escape can be looked for safely.
inline const char* writeEscape(char*& w, const char* p, const char* close) noexcept {
  if (char c = scan::kEscapeLetters[p[1]]; c != 0) {
    *w++ = c;
    return p + 2;
  }
  std::uint32_t cp = readU4(p);
  if (cp >= 0xd800 && cp <= 0xdfff) {
    // Only a high surrogate directly followed by an escaped low one makes a character.
    if (cp <= 0xdbff && close - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      std::uint32_t low = readU4(p + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        w = writeCodePoint(w, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
        return p + 12;
      }
    }
    w = writeCodePoint(w, 0xfffd);
    return p + 6;
  }
  w = writeCodePoint(w, cp);
  return p + 6;
}

// As writeEscape, appending to `out`.
const char* appendEscape(std::string& out, const char* p, const char* close) {
  char buffer[4];
  char* w = buffer;
  const char* next = writeEscape(w, p, close);
  out.append(buffer, static_cast<std::size_t>(w - buffer));
  return next;
}

// The closing quote of the validated string whose body starts at `p`.
inline const char* findClosingQuote(const char* p, const char* end) noexcept {
  scan::StopFinder<QuoteStops> stops(end);
  for (;;) {
    p = stops.next(p);
    if (*p == '"') return p;
    p += 2;  // a backslash and the character it escapes; \u digits hold no quote
  }
}

}  // namespace

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

bool equalFold(std::string_view key, std::string_view name) noexcept {
  std::size_t i = 0;
  for (char wanted : name) {
    if (i == key.size()) return false;
    const char lower = text::lowerAscii(wanted);
    if (text::lowerAscii(key[i]) == lower) {
      ++i;
    } else if (lower == 's' &&
               key.substr(i, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Cursor. Every operation leaves the cursor directly at a value or directly past one; the input
// is known to be well formed, so no bounds beyond the closing brackets need checking.

Kind Cursor::kind() const noexcept {
  switch (*pos_) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Boolean;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

void Cursor::skipValue() noexcept {
  std::size_t depth = 0;
  for (;;) {
    switch (*pos_) {
      case '"':
        pos_ = findClosingQuote(pos_ + 1, end_) + 1;
        break;
      case '{':
      case '[':
        ++depth;
        ++pos_;
        continue;
      case '}':
      case ']':
        --depth;
        ++pos_;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++pos_;
        continue;
      default:
        // A number or literal: it runs up to the next delimiter or the end of the document.
        while (pos_ != end_ && *pos_ != ',' && *pos_ != '}' && *pos_ != ']' &&
               !scan::isSpace(*pos_)) {
          ++pos_;
        }
        break;
    }
    if (depth == 0) return;
  }
}

void Cursor::decodeString(std::string& out) {
  const char* const start = pos_ + 1;
  // A short text of ASCII without escapes, as keys and most small values are, is copied as it
  // is: its closing quote comes before any backslash or non-ASCII byte in its first 32 bytes.
  if (end_ - start >= 32) {
    if (std::uint64_t stops = scan::mask<PlainEnds, 32>(start); stops != 0) {
      const char* first = start + std::countr_zero(stops);
      if (*first == '"') {
        out.assign(start, first);
        pos_ = first + 1;
        return;
      }
    }
  }
  // Almost every text is well-formed: resolve the escapes up to the closing quote, copying the
  // runs between them whole, then check the result's UTF-8 in one sweep. An escape never makes
  // or mends a malformed sequence (what it writes starts with ASCII or a lead byte and is
  // complete), so the result is well formed exactly when the raw runs are.
  //
  // Escapes only shorten the text, so the result never outgrows the rest of the document: the
  // buffer doubles as needed up to that bound, and is never written past, since `w` never runs
  // ahead of `r`.
  //
  // The longest string value's length is known from validation: its buffer is sized once, with
  // room for the last block's store past the end.
  const auto bound = static_cast<std::size_t>(end_ - start);
  std::size_t first = 256;
  if (pos_ == longestOpen_) first = static_cast<std::size_t>(longestClose_ - start) + 64 + 4;
  out.resize(std::min(bound, first));
  char* w = out.data();
  auto grow = [&](std::size_t size) {
    auto written = static_cast<std::size_t>(w - out.data());
    out.resize(size);
    w = out.data() + written;
  };
  const char* r = start;
  scan::Utf8Stream utf8;
  std::size_t checked = 0;  // the bytes of `out` already handed to `utf8`
  // A block of 64 bytes, then of 16 near the end, is stored at once, wherever the next quote or
  // backslash lies; what follows it is then written over. What lies behind `w` is final, and goes
  // to the UTF-8 check a few hundred bytes at a time, while it is still in the cache.
  constexpr std::size_t kCheckBytes = 256;
  auto step = [&]<int kBlock>() {
    // Room for the block, and for an escape (up to 4 bytes) at its last byte.
    if (out.data() + out.size() - w < kBlock + 4) grow(std::min(2 * out.size(), bound));
    if (static_cast<std::size_t>(w - out.data()) - checked >= kCheckBytes) {
      checked += utf8.feed(out.data() + checked, w);
    }
    const std::uint64_t stops = scan::copyMask<QuoteStops, kBlock>(w, r);
    if (stops == 0) {
      r += kBlock;
      w += kBlock;
      return true;
    }
    auto skip = static_cast<unsigned>(std::countr_zero(stops));
    r += skip;
    w += skip;
    if (*r == '"') return false;
    r = writeEscape(w, r, end_);
    return true;
  };
  bool open = true;  // the closing quote is still ahead
  while (open && end_ - r >= 64) open = step.template operator()<64>();
  while (open && end_ - r >= 16) open = step.template operator()<16>();
  while (*r != '"') {
    if (out.size() < bound && out.data() + out.size() - w < 4) {
      grow(std::min(2 * out.size(), bound));
    }
    if (*r == '\\') {
      r = writeEscape(w, r, end_);
    } else {
      *w++ = *r++;
    }
  }
  const char* const close = r;
  pos_ = close + 1;
  out.resize(static_cast<std::size_t>(w - out.data()));
  if (utf8.finish(out.data() + checked, out.data() + out.size())) return;

  // Otherwise decode again, each byte that is not part of well-formed UTF-8 giving U+FFFD.
  out.clear();
  const char* p = start;
  const char* run = p;  // start of the bytes still to be copied as they are
  for (;;) {
    p = scan::findStop<DecodeStops>(p, close);
    if (p == close) break;
    if (*p == '\\') {
      out.append(run, static_cast<std::size_t>(p - run));
      p = appendEscape(out, p, close);
      run = p;
    } else if (std::size_t length = scan::sequenceLength(p, close); length != 0) {
      do {
        p += length;
      } while (p != close && byteAt(p) >= 0x80 && (length = scan::sequenceLength(p, close)) != 0);
    } else {
      out.append(run, static_cast<std::size_t>(p - run));
      out += kReplacement;
      run = ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(close - run));
}

void Cursor::enterObject() noexcept { pos_ = skipSpace(pos_ + 1, end_); }

bool Cursor::nextMember(std::string& key) {
  pos_ = skipSpace(pos_, end_);
  if (*pos_ == ',') pos_ = skipSpace(pos_ + 1, end_);
  if (*pos_ == '}') {
    ++pos_;
    return false;
  }
  decodeString(key);
  pos_ = skipSpace(pos_, end_);
  pos_ = skipSpace(pos_ + 1, end_);  // past the ':'
  return true;
}

void Cursor::enterArray() noexcept { pos_ = skipSpace(pos_ + 1, end_); }

bool Cursor::nextElement() noexcept {
  pos_ = skipSpace(pos_, end_);
  if (*pos_ == ',') pos_ = skipSpace(pos_ + 1, end_);
  if (*pos_ == ']') {
    ++pos_;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Binder.

std::string formatPath(const std::vector<PathStep>& path) {
  std::string text;
  for (const PathStep& step : path) {
    if (step.name.empty()) {
      text += '[';
      text += std::to_string(step.index);
      text += ']';
    } else {
      if (!text.empty()) text += '.';
      text += step.name;
    }
  }
  return text;
}

void Binder::wrongKind(Kind found, Kind wanted) {
  if (first) return;
  std::string where = formatPath(path);
  std::string text;
  if (where.empty()) {
    text = "the document";
  } else {
    text = '"';
    text += where;
    text += '"';
  }
  text += " holds ";
  text += describe(found);
  text += " where ";
  text += describe(wanted);
  text += " belongs";
  first = Failure{std::move(text)};
}

}  // namespace detail
}  // namespace rulechat::json
