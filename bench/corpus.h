// Made-up texts and documents shared by the benchmark programs, so that the stand-in service,
// the floor client and the JSON benchmarks all work on the same bytes. Everything is
// deterministic: the same arguments give the same bytes in every program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// splitmix64: small, fast and good enough to vary the text.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// Which bytes a text may hold.
enum class Flavor {
  Answer,    // line feeds, tabs and the odd control character among words
  Question,  // one line: tabs and control characters, but no line feed or carriage return
};

// Valid UTF-8 of exactly `bytes` bytes: mostly ASCII words, with accented (2-byte), CJK and
// symbol (3-byte) and emoji (4-byte) characters, quotes, backslashes, <, > and &, and control
// characters, at rates seen in chat answers that quote code and foreign names.
inline std::string mixedText(std::size_t bytes, std::uint64_t seed, Flavor flavor) {
  static constexpr std::string_view kAscii[] = {
      "the",   "pawn",    "king",  "moves", "one",    "square", "rook",   "castling",
      "may",   "capture", "board", "rule",  "player", "turn",   "bishop", "diagonal",
      "queen", "check",   "game",  "draw",  "knight", "piece",  "file",   "rank"};
  static constexpr std::string_view kTwo[] = {"café", "Größe", "naïve", "señor",
                                              "Ærø",  "déjà",  "ŝaĉo",  "Łódź"};
  static constexpr std::string_view kThree[] = {"规则", "チェス", "€", "→", "♟", "将棋", "…"};
  static constexpr std::string_view kFour[] = {"😀", "🏰", "👑", "𝄞"};
  Rng rng{seed * 0x2545f4914f6cdd1dULL + 1};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    unsigned roll = rng.below(1000);
    if (roll < 600) {
      out += kAscii[rng.below(std::size(kAscii))];
    } else if (roll < 680) {
      out += kTwo[rng.below(std::size(kTwo))];
    } else if (roll < 740) {
      out += kThree[rng.below(std::size(kThree))];
    } else if (roll < 760) {
      out += kFour[rng.below(std::size(kFour))];
    } else if (roll < 840) {
      out += rng.below(2) ? "," : ".";
    } else if (roll < 870) {
      out += "\"quoted\"";
    } else if (roll < 890) {
      out += rng.below(2) ? "<b>bold</b>" : "R&D";
    } else if (roll < 910) {
      out += flavor == Flavor::Answer ? '\n' : '\t';
    } else if (roll < 920) {
      out += "C:\\games\\chess";
    } else if (roll < 925) {
      out += static_cast<char>(1 + rng.below(8));  // \x01 to \x08
    } else {
      out += "1.e4";
    }
    out += ' ';
  }
  // Cut back to a character boundary, then pad with spaces to the exact size.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  out.resize(cut);
  out.append(bytes - cut, ' ');
  return out;
}

// Appends `text` as a JSON string the way a typical service writes one: only the escapes JSON
// requires (\" \\ \n \t \r \b \f, \u00xx for other control characters), with every eighth
// non-ASCII character written as a \u escape (a surrogate pair above U+FFFF) so that readers
// meet both forms. `text` is valid UTF-8.
inline void appendServiceString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u4 = [&](unsigned v) {
    char e[] = {'\\', 'u', kHex[v >> 12], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(e, sizeof e);
  };
  out += '"';
  unsigned nonAscii = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (++nonAscii % 8 == 0) {
        unsigned cp = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        for (std::size_t k = 1; k < length; ++k) {
          cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        if (cp >= 0x10000) {
          u4(0xd800 + ((cp - 0x10000) >> 10));
          u4(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
          u4(cp);
        }
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          u4(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// A chat-completions answer document shaped like the service's, with one choice whose message
// holds `content`.
inline std::string answerDocument(std::string_view content,
                                  std::string_view model = "gpt-4o-mini") {
  std::string doc;
  doc.reserve(content.size() + content.size() / 4 + 512);
  doc += R"({"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion",)";
  doc += R"("created":1741569952,"model":")";
  doc += model;
  doc += R"(","choices":[{"index":0,"message":{"role":"assistant","content":)";
  appendServiceString(doc, content);
  doc += R"(,"refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"}],)";
  doc += R"("usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29,)";
  doc += R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},)";
  doc += R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,)";
  doc += R"("accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},)";
  doc += R"("service_tier":"default","system_fingerprint":"fp_06737a9306"})";
  return doc;
}

// The contents the stand-in answers with: the first answer of a run, and every later one.
inline std::string firstAnswerContent(std::size_t bytes) {
  return mixedText(bytes, 1, Flavor::Answer);
}
inline std::string laterAnswerContent(std::size_t bytes) {
  return mixedText(bytes, 2, Flavor::Answer);
}
// Question `index` (from 0) of a run, `bytes` long.
inline std::string question(std::size_t index, std::size_t bytes) {
  return mixedText(bytes, 1000 + index, Flavor::Question);
}

}  // namespace bench
