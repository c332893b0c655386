// The JSON reader and string writer. Validation is one forward pass with an explicit stack of
// container kinds; strings are scanned in bulk, up to 64 bytes a step with SSE2 where available,
// else 8 bytes at a time in a 64-bit word.
#include "json.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace rulechat::json {
namespace {

using Byte = unsigned char;

inline Byte byteAt(const char* p) noexcept { return static_cast<Byte>(*p); }

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline unsigned hexValue(char c) noexcept {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Bulk scanning. Each byte set below says, three ways, which bytes stop a scan: for 16 bytes in an
// SSE2 register (a lane mask), for 8 bytes in a word (non-zero when any byte is in the set; exact
// about whether, not about where), and for one byte.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is below `n` (n <= 128).
constexpr std::uint64_t anyBelow(std::uint64_t v, Byte n) noexcept {
  return (v - kOnes * n) & ~v & kHighs;
}
// Non-zero when some byte of `v` equals `c`.
constexpr std::uint64_t anyEqual(std::uint64_t v, Byte c) noexcept {
  return anyBelow(v ^ (kOnes * c), 1);
}

#ifdef __SSE2__
inline __m128i lanesEqual(__m128i x, char c) noexcept {
  return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
}
// Lanes holding a byte below 0x20, compared unsigned.
inline __m128i lanesControl(__m128i x) noexcept {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
}
#endif

// Bytes that end a run inside a string being validated: '"', '\\' and control characters.
struct LiteralStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    return _mm_or_si128(_mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\')), lanesControl(x));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\') | anyBelow(v, 0x20);
  }
  static bool one(Byte c) noexcept { return c == '"' || c == '\\' || c < 0x20; }
};

// Bytes that matter when skipping a validated string: '"' and '\\'.
struct QuoteStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    return _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\'));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\');
  }
  static bool one(Byte c) noexcept { return c == '"' || c == '\\'; }
};

// Bytes that need work when decoding a validated string body: '\\' and non-ASCII.
struct DecodeStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    // The sign bit of each lane already marks non-ASCII bytes for the movemask.
    return _mm_or_si128(lanesEqual(x, '\\'), x);
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept { return anyEqual(v, '\\') | (v & kHighs); }
  static bool one(Byte c) noexcept { return c == '\\' || c >= 0x80; }
};

// Bytes the writer cannot copy blindly: those it escapes, and non-ASCII (checked as UTF-8).
struct WriteStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    __m128i quoteOrBackslash = _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\'));
    __m128i html =
        _mm_or_si128(_mm_or_si128(lanesEqual(x, '<'), lanesEqual(x, '>')), lanesEqual(x, '&'));
    return _mm_or_si128(_mm_or_si128(quoteOrBackslash, html), _mm_or_si128(lanesControl(x), x));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\') | anyEqual(v, '<') | anyEqual(v, '>') |
           anyEqual(v, '&') | anyBelow(v, 0x20) | (v & kHighs);
  }
  static bool one(Byte c) noexcept {
    return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c >= 0x80;
  }
};

// The first byte in [p, end) that belongs to `Stops`, or `end`.
template <class Stops>
inline const char* findStop(const char* p, const char* end) noexcept {
#ifdef __SSE2__
  // Stops often come close together in real text, so one block is tried before the wide loop.
  if (end - p >= 16) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
  while (end - p >= 64) {
    __m128i a = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m128i b = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    __m128i c = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    __m128i d = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      std::uint64_t mask =
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
      return p + std::countr_zero(mask);
    }
    p += 64;
  }
  while (end - p >= 16) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if (Stops::word(v) != 0) break;
    p += 8;
  }
#endif
  while (p != end && !Stops::one(byteAt(p))) ++p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// UTF-8.

inline bool isContinuation(Byte b) noexcept { return (b & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (whose first byte is
// non-ASCII), or 0 when that first byte does not start one. Overlong forms, encoded surrogates,
// values above U+10FFFF and truncated sequences are all refused.
inline std::size_t sequenceLength(const char* p, const char* end) noexcept {
  Byte lead = byteAt(p);
  std::ptrdiff_t room = end - p;
  if (lead < 0xc2) return 0;
  if (lead < 0xe0) return room >= 2 && isContinuation(byteAt(p + 1)) ? 2 : 0;
  if (lead < 0xf0) {
    if (room < 3) return 0;
    Byte low = lead == 0xe0 ? 0xa0 : 0x80;
    Byte high = lead == 0xed ? 0x9f : 0xbf;
    Byte second = byteAt(p + 1);
    return second >= low && second <= high && isContinuation(byteAt(p + 2)) ? 3 : 0;
  }
  if (lead < 0xf5) {
    if (room < 4) return 0;
    Byte low = lead == 0xf0 ? 0x90 : 0x80;
    Byte high = lead == 0xf4 ? 0x8f : 0xbf;
    Byte second = byteAt(p + 1);
    return second >= low && second <= high && isContinuation(byteAt(p + 2)) &&
                   isContinuation(byteAt(p + 3))
               ? 4
               : 0;
  }
  return 0;
}

// True for the three-byte sequences of U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
inline bool isLineSeparator(const char* p, std::size_t length) noexcept {
  return length == 3 && byteAt(p) == 0xe2 && byteAt(p + 1) == 0x80 &&
         (byteAt(p + 2) == 0xa8 || byteAt(p + 2) == 0xa9);
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

void appendCodePoint(std::string& out, std::uint32_t cp) {
  char buffer[4];
  std::size_t size;
  if (cp < 0x80) {
    buffer[0] = static_cast<char>(cp);
    size = 1;
  } else if (cp < 0x800) {
    buffer[0] = static_cast<char>(0xc0 | (cp >> 6));
    buffer[1] = static_cast<char>(0x80 | (cp & 0x3f));
    size = 2;
  } else if (cp < 0x10000) {
    buffer[0] = static_cast<char>(0xe0 | (cp >> 12));
    buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buffer[2] = static_cast<char>(0x80 | (cp & 0x3f));
    size = 3;
  } else {
    buffer[0] = static_cast<char>(0xf0 | (cp >> 18));
    buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buffer[3] = static_cast<char>(0x80 | (cp & 0x3f));
    size = 4;
  }
  out.append(buffer, size);
}

// The four hex digits after "\u" at `p` (which points at the backslash).
inline std::uint32_t readU4(const char* p) noexcept {
  return hexValue(p[2]) << 12 | hexValue(p[3]) << 8 | hexValue(p[4]) << 4 | hexValue(p[5]);
}

// Decodes the escape at `p` (a backslash, validated) into `out`; returns the byte after it.
// `close` is the string's closing quote, so a second \u escape can be looked for safely.
const char* appendEscape(std::string& out, const char* p, const char* close) {
  switch (p[1]) {
    case 'b':
      out += '\b';
      return p + 2;
    case 'f':
      out += '\f';
      return p + 2;
    case 'n':
      out += '\n';
      return p + 2;
    case 'r':
      out += '\r';
      return p + 2;
    case 't':
      out += '\t';
      return p + 2;
    case 'u':
      break;
    default:
      out += p[1];
      return p + 2;  // '"', '\\' and '/' stand for themselves
  }
  std::uint32_t cp = readU4(p);
  if (cp >= 0xd800 && cp <= 0xdfff) {
    // Only a high surrogate directly followed by an escaped low one makes a character.
    if (cp <= 0xdbff && close - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      std::uint32_t low = readU4(p + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        appendCodePoint(out, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
        return p + 12;
      }
    }
    out += kReplacement;
    return p + 6;
  }
  appendCodePoint(out, cp);
  return p + 6;
}

// The closing quote of the validated string whose body starts at `p`.
inline const char* findClosingQuote(const char* p, const char* end) noexcept {
  for (;;) {
    p = findStop<QuoteStops>(p, end);
    if (*p == '"') return p;
    p += 2;  // a backslash and the character it escapes; \u digits hold no quote
  }
}

// ---------------------------------------------------------------------------------------------
// Validation.

// The offending byte as failure texts quote it: '<', '\'', '\n', '\x01', '\xff'.
std::string quoteByte(Byte c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kDigits[c >> 4], kDigits[c & 0xf], '\''};
}

Failure invalid(const char* p, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteByte(byteAt(p));
  text += ' ';
  text += context;
  return Failure{std::move(text)};
}

static_assert(kMaxDepth == 10000, "the nesting failure text names the limit");
constexpr std::string_view kTooDeep = "nesting deeper than 10000 levels";

Failure unexpectedEnd() { return Failure{"unexpected end of JSON input"}; }

// Checks the string whose opening quote is at `p`; on success `p` ends past the closing quote.
Failure checkString(const char*& p, const char* end) {
  ++p;
  for (;;) {
    p = findStop<LiteralStops>(p, end);
    if (p == end) return unexpectedEnd();
    if (*p == '"') {
      ++p;
      return {};
    }
    if (*p != '\\') return invalid(p, "in string literal");
    if (++p == end) return unexpectedEnd();
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == end) return unexpectedEnd();
          if (!isHex(*p)) return invalid(p, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return invalid(p, "in string escape code");
    }
  }
}

// Checks the number starting at `p` ('-' or a digit); on success `p` ends past it.
Failure checkNumber(const char*& p, const char* end) {
  if (*p == '-') {
    if (++p == end) return unexpectedEnd();
    if (!isDigit(*p)) return invalid(p, "in numeric literal");
  }
  // A leading zero stands alone; what follows it is judged by the caller.
  if (*p++ != '0') {
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    if (++p == end) return unexpectedEnd();
    if (!isDigit(*p)) return invalid(p, "after decimal point in numeric literal");
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p == end) return unexpectedEnd();
    if (*p == '+' || *p == '-') {
      if (++p == end) return unexpectedEnd();
    }
    if (!isDigit(*p)) return invalid(p, "in exponent of numeric literal");
    while (p != end && isDigit(*p)) ++p;
  }
  return {};
}

// Checks the literal `word` whose first letter is at `p`; on success `p` ends past it.
Failure checkLiteral(const char*& p, const char* end, std::string_view word) {
  ++p;
  for (std::size_t i = 1; i < word.size(); ++i, ++p) {
    if (p == end) return unexpectedEnd();
    if (*p != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return invalid(p, context);
    }
  }
  return {};
}

// Checks an object key and the ':' after it; on success `p` is past the ':'.
Failure checkKey(const char*& p, const char* end) {
  p = skipSpace(p, end);
  if (p == end) return unexpectedEnd();
  if (*p != '"') return invalid(p, "looking for beginning of object key string");
  if (Failure f = checkString(p, end)) return f;
  p = skipSpace(p, end);
  if (p == end) return unexpectedEnd();
  if (*p != ':') return invalid(p, "after object key");
  ++p;
  return {};
}

}  // namespace

Failure validate(std::string_view doc) {
  const char* p = doc.data();
  const char* const end = p + doc.size();
  // Bit d tells whether the container open at depth d (counting from 0) is an object.
  std::bitset<kMaxDepth> inObject;
  std::size_t depth = 0;
  for (;;) {
    // A value is expected here.
    p = skipSpace(p, end);
    if (p == end) return unexpectedEnd();
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kMaxDepth) return Failure{std::string(kTooDeep)};
        bool object = *p == '{';
        inObject[depth++] = object;
        p = skipSpace(p + 1, end);
        if (p == end) return unexpectedEnd();
        if (*p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (object) {
          if (Failure f = checkKey(p, end)) return f;
        }
        continue;
      }
      case '"':
        if (Failure f = checkString(p, end)) return f;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (Failure f = checkNumber(p, end)) return f;
        break;
      case 't':
        if (Failure f = checkLiteral(p, end, "true")) return f;
        break;
      case 'f':
        if (Failure f = checkLiteral(p, end, "false")) return f;
        break;
      case 'n':
        if (Failure f = checkLiteral(p, end, "null")) return f;
        break;
      default:
        return invalid(p, "looking for beginning of value");
    }
    // A value has ended: close containers until one expects another value.
    for (;;) {
      p = skipSpace(p, end);
      if (depth == 0) {
        if (p != end) return invalid(p, "after top-level value");
        return {};
      }
      if (p == end) return unexpectedEnd();
      if (inObject[depth - 1]) {
        if (*p == ',') {
          ++p;
          if (Failure f = checkKey(p, end)) return f;
          break;
        }
        if (*p != '}') return invalid(p, "after object key:value pair");
      } else {
        if (*p == ',') {
          ++p;
          break;
        }
        if (*p != ']') return invalid(p, "after array element");
      }
      ++p;
      --depth;
    }
  }
}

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

// ---------------------------------------------------------------------------------------------
// Cursor. Every operation leaves the cursor directly at a value or directly past one; the input
// is known to be well formed, so no bounds beyond the closing brackets need checking.

Cursor::Cursor(std::string_view validated) noexcept
    : pos_(validated.data()), end_(validated.data() + validated.size()) {
  pos_ = skipSpace(pos_, end_);
}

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
        while (pos_ != end_ && *pos_ != ',' && *pos_ != '}' && *pos_ != ']' && !isSpace(*pos_)) {
          ++pos_;
        }
        break;
    }
    if (depth == 0) return;
  }
}

void Cursor::decodeString(std::string& out) {
  const char* p = pos_ + 1;
  const char* const close = findClosingQuote(p, end_);
  pos_ = close + 1;
  out.clear();
  out.reserve(static_cast<std::size_t>(close - p));
  const char* run = p;  // start of the bytes still to be copied as they are
  for (;;) {
    p = findStop<DecodeStops>(p, close);
    if (p == close) break;
    if (*p == '\\') {
      out.append(run, static_cast<std::size_t>(p - run));
      p = appendEscape(out, p, close);
      run = p;
    } else if (std::size_t length = sequenceLength(p, close); length != 0) {
      // Text in other scripts runs from one multi-byte character to the next.
      do {
        p += length;
      } while (p != close && byteAt(p) >= 0x80 && (length = sequenceLength(p, close)) != 0);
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

bool equalFold(std::string_view key, std::string_view name) noexcept {
  std::size_t i = 0;
  for (char wanted : name) {
    if (i == key.size()) return false;
    char lower = static_cast<char>(wanted | 0x20);
    bool letter = lower >= 'a' && lower <= 'z';
    char c = key[i];
    if (c == wanted || (letter && (c | 0x20) == lower)) {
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

void appendString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for the text unescaped; growing at least twofold keeps many appends linear.
  std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  const char* run = p;  // start of the bytes still to be copied as they are
  auto flush = [&] { out.append(run, static_cast<std::size_t>(p - run)); };
  for (;;) {
    p = findStop<WriteStops>(p, end);
    if (p == end) break;
    Byte c = byteAt(p);
    if (c >= 0x80) {
      // Well-formed characters stay in the run, however many follow each other.
      std::size_t length;
      while ((length = sequenceLength(p, end)) != 0 && !isLineSeparator(p, length)) {
        p += length;
        if (p == end || byteAt(p) < 0x80) break;
      }
      if (p == end || byteAt(p) < 0x80) continue;
      flush();
      if (length == 0) {
        out += "\\ufffd";
        run = ++p;
      } else {
        // U+2028 and U+2029 end lines in JavaScript, so they travel escaped.
        out += byteAt(p + 2) == 0xa8 ? "\\u2028" : "\\u2029";
        run = p += 3;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // Other control characters and the HTML-sensitive <, >, &.
        constexpr char kDigits[] = "0123456789abcdef";
        char escape[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    run = ++p;
  }
  flush();
  out += '"';
}

namespace detail {

std::string formatPath(const std::vector<Step>& path) {
  std::string text;
  for (const Step& step : path) {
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
  std::string path_text = formatPath(path);
  std::string text;
  if (path_text.empty()) {
    text = "the document";
  } else {
    text = '"';
    text += path_text;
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
