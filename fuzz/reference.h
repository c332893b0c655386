// Reference implementations the fuzz targets compare the program's modules against. They share
// no code with src/ and are written for plainness, not speed: UTF-8 is checked by computing the
// code point, and JSON is read by recursive descent over an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ref {

// ---------------------------------------------------------------------------------------------
// UTF-8

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none does.
inline std::size_t wellFormedAt(std::string_view text, std::size_t at,
                                std::uint32_t* cpOut = nullptr) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(at);
  std::size_t length;
  std::uint32_t cp;
  std::uint32_t smallest;
  if (lead < 0x80) {
    length = 1, cp = lead, smallest = 0;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, cp = lead & 0x1fu, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, cp = lead & 0x0fu, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, cp = lead & 0x07u, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(at + i) & 0x3fu);
  }
  if (cp < smallest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cpOut != nullptr) *cpOut = cp;
  return length;
}

inline bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = wellFormedAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

inline const std::string kReplacement = "\xef\xbf\xbd";

// Every byte that is not part of a well-formed sequence becomes U+FFFD, one for one.
inline std::string repairUtf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = wellFormedAt(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  int continuation = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLeads[] = {0, 0xc0, 0xe0, 0xf0};
  out += static_cast<char>(kLeads[continuation] | (cp >> (6 * continuation)));
  for (int shift = 6 * (continuation - 1); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | ((cp >> shift) & 0x3f));
  }
}

// ---------------------------------------------------------------------------------------------
// JSON (RFC 8259 grammar). One difference from the RFC's text level, shared with the program's
// reader on purpose: string contents are judged byte by byte, so bytes that are not UTF-8 are
// accepted there and repaired to U+FFFD when the string is decoded.

inline constexpr int kDepthLimit = 10000;

enum class Kind { Null, Boolean, Number, String, Array, Object };

struct Member;

// A parsed value. Only the top few levels are kept; below that the reader only checks syntax.
struct Node {
  Kind kind = Kind::Null;
  std::string text;  // a string's decoded text
  std::vector<Member> members;
  std::vector<Node> elements;
};

struct Member {
  std::string key;
  Node value;
};

class Reader {
 public:
  // Levels of containers kept in the tree; the program's records reach four levels deep.
  static constexpr int kKeptLevels = 6;

  explicit Reader(std::string_view text) : s_(text) {}

  // True when the whole text is one JSON value with optional white space around it; fills
  // `root` (when given) with the value's top levels.
  bool document(Node* root) {
    skipBlanks();
    if (!value(root, 1)) return false;
    skipBlanks();
    return i_ == s_.size();
  }

 private:
  bool more() const { return i_ < s_.size(); }
  char peek() const { return s_[i_]; }
  bool take(char c) {
    if (more() && peek() == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skipBlanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // `level` counts the containers this value would sit in, itself included.
  bool value(Node* out, int level) {
    if (!more()) return false;
    const char c = peek();
    if (c != '{' && c != '[') return scalar(out);
    if (level > kDepthLimit) return false;
    if (out != nullptr) out->kind = c == '{' ? Kind::Object : Kind::Array;
    Node* keep = level <= kKeptLevels ? out : nullptr;
    return c == '{' ? object(keep, level) : array(keep, level);
  }

  // Kept out of value() so that the deep recursion through containers stays lean.
  [[gnu::noinline]] bool scalar(Node* out) {
    Node scratch;
    Node& node = out != nullptr ? *out : scratch;
    const char c = peek();
    if (c == '"') {
      node.kind = Kind::String;
      return string(out != nullptr ? &node.text : nullptr);
    }
    if (c == '-' || digit(c)) {
      node.kind = Kind::Number;
      return number();
    }
    node.kind = c == 'n' ? Kind::Null : Kind::Boolean;
    return word("null") || word("true") || word("false");
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = i_;
    while (more() && digit(peek())) ++i_;
    return i_ > from;
  }

  bool number() {
    take('-');
    if (take('0')) {
      // a lone zero
    } else if (more() && peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::size_t at, std::uint32_t& out) const {
    if (s_.size() < at + 4) return false;
    out = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      std::uint32_t v;
      if (digit(c)) {
        v = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + v;
    }
    return true;
  }

  // Reads the string at the cursor; decodes it into `out` when given.
  bool string(std::string* out) {
    ++i_;             // the opening quote
    std::string raw;  // bytes as they stand, repaired when an escape or the end comes
    std::string decoded;
    const bool keep = out != nullptr;
    const auto flush = [&] {
      if (!keep) return;
      decoded += repairUtf8(raw);
      raw.clear();
    };
    for (;;) {
      if (!more()) return false;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (keep) raw += static_cast<char>(c);
        continue;
      }
      if (!more()) return false;
      const char e = s_[i_++];
      std::uint32_t cp;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          cp = static_cast<unsigned char>(e);
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          if (!hex4(i_, cp)) return false;
          i_ += 4;
          std::uint32_t low;
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(i_, 2) == "\\u" && hex4(i_ + 2, low) &&
              low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + (cp - 0xd800) * 0x400 + (low - 0xdc00);
            i_ += 6;
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          break;
        }
        default:
          return false;
      }
      flush();
      if (keep) appendUtf8(decoded, cp);
    }
    flush();
    if (keep) *out = std::move(decoded);
    return true;
  }

  bool array(Node* out, int level) {
    ++i_;
    skipBlanks();
    if (take(']')) return true;
    for (;;) {
      Node* element = nullptr;
      if (out != nullptr) element = &out->elements.emplace_back();
      skipBlanks();
      if (!value(element, level + 1)) return false;
      skipBlanks();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool object(Node* out, int level) {
    ++i_;
    skipBlanks();
    if (take('}')) return true;
    for (;;) {
      skipBlanks();
      if (!more() || peek() != '"') return false;
      Member* member = nullptr;
      if (out != nullptr) member = &out->members.emplace_back();
      if (!string(member != nullptr ? &member->key : nullptr)) return false;
      skipBlanks();
      if (!take(':')) return false;
      skipBlanks();
      if (!value(member != nullptr ? &member->value : nullptr, level + 1)) return false;
      skipBlanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline bool acceptsJson(std::string_view text) { return Reader(text).document(nullptr); }

}  // namespace ref
