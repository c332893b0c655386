// The JSON validator: one forward pass with an explicit stack of container kinds, strings
// checked 64 bytes a step, and the failure texts that name the first fault.
#include <bitset>
#include <string>
#include <string_view>

#include "json.h"
#include "json_scan.h"
#include "text.h"

namespace rulechat::json {
namespace {

using scan::Byte;
using scan::byteAt;
using scan::kEscapeLetters;
using scan::skipSpace;

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool isHex(char c) noexcept { return text::hexValue(c) >= 0; }

// The bytes that end a run inside a string: '"', '\\' and control characters; and each apart.
using LiteralStops = scan::ByteSet<true, false, '"', '\\'>;
using Quotes = scan::ByteSet<false, false, '"'>;
using Backslashes = scan::ByteSet<false, false, '\\'>;
using Controls = scan::ByteSet<true, false>;

// Where the document's longest string value lies: its opening and its closing quote.
struct LongestString {
  const char* open = nullptr;
  const char* close = nullptr;
};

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

// Checks the string whose opening quote is at `p`, one stop at a time; on success `p` ends past
// the closing quote. On failure it names the first fault.
Failure checkStringStepwise(const char*& p, const char* end) {
  ++p;
  scan::StopFinder<LiteralStops> stops(end);
  for (;;) {
    p = stops.next(p);
    if (p == end) return unexpectedEnd();
    if (*p == '"') {
      ++p;
      return {};
    }
    if (*p != '\\') return invalid(p, "in string literal");
    if (++p == end) return unexpectedEnd();
    if (kEscapeLetters[*p] != 0) {
      ++p;
      continue;
    }
    if (*p != 'u') return invalid(p, "in string escape code");
    ++p;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p == end) return unexpectedEnd();
      if (!isHex(*p)) return invalid(p, "in \\u hexadecimal character escape");
    }
  }
}

// True when the escape letter at `p` is valid, with the four hex digits of a \u escape within
// the document.
inline bool validEscapeLetter(const char* p, const char* end) noexcept {
  if (kEscapeLetters[*p] != 0) return true;
  return *p == 'u' && end - p > 4 && isHex(p[1]) && isHex(p[2]) && isHex(p[3]) && isHex(p[4]);
}

// Checks the string whose opening quote is at `p`; on success `p` ends past the closing quote.
// Strings full of escapes are checked 64 bytes a step: each block's quotes, backslashes and
// control characters as bit masks, the escaped bytes found from the backslashes, and the closing
// quote as the first quote not escaped. Any fault sends the string to the stepwise check, which
// names it.
Failure checkString(const char*& p, const char* end) {
  const char* const open = p;
  const char* q = p + 1;
  bool carried = false;  // the last byte of the block before was a backslash escaping q[0]
  bool fault = false;
  while (end - q >= 64) {
    const auto [quotes, backslashes, controls] = scan::masks<64, Quotes, Backslashes, Controls>(q);
    // Each backslash that is not itself escaped escapes the byte after it.
    std::uint64_t escaped = 0;
    if (carried) {
      escaped = 1;
      fault |= !validEscapeLetter(q, end);
    }
    carried = false;
    for (std::uint64_t pending = backslashes & ~escaped; pending != 0;) {
      int at = std::countr_zero(pending);
      if (at == 63) {
        carried = true;
        break;
      }
      escaped |= std::uint64_t{2} << at;
      fault |= !validEscapeLetter(q + at + 1, end);
      pending &= ~(std::uint64_t{3} << at);
    }
    std::uint64_t closing = quotes & ~escaped;
    std::uint64_t inside = closing != 0 ? (closing & (0 - closing)) - 1 : ~std::uint64_t{0};
    // Escapes after the closing quote belong to later strings: their letters were looked at all
    // the same, and a fault there only costs the stepwise check.
    if ((controls & inside) != 0) fault = true;
    if (fault) return checkStringStepwise(p = open, end);
    if (closing != 0) {
      p = q + std::countr_zero(closing) + 1;
      return {};
    }
    q += 64;
  }
  // The rest stepwise, from the escape that straddles the last block's end if there is one; the
  // blocks before held no fault, so the first one, if any, is here.
  const char* rest = carried ? q - 1 : q;
  p = rest - 1;  // the stepwise check starts past what it takes for the opening quote
  return checkStringStepwise(p, end);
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

// validate(), also finding where the longest string value lies (left as it was on failure).
Failure check(std::string_view doc, LongestString& longest) {
  const char* p = doc.data();
  const char* const end = p + doc.size();
  LongestString found;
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
      case '"': {
        const char* open = p;
        if (Failure f = checkString(p, end)) return f;
        if (p - open > found.close - found.open) found = {open, p - 1};
        break;
      }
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
        longest = found;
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

}  // namespace

Failure validate(std::string_view doc) {
  LongestString unused;
  return check(doc, unused);
}

namespace detail {

Failure open(std::string_view doc, Cursor& cursor) {
  LongestString longest;
  if (Failure syntax = check(doc, longest)) return syntax;
  cursor.end_ = doc.data() + doc.size();
  cursor.pos_ = skipSpace(doc.data(), cursor.end_);
  cursor.longestOpen_ = longest.open;
  cursor.longestClose_ = longest.close;
  return {};
}

}  // namespace detail
}  // namespace rulechat::json
