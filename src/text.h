// Small text helpers shared by every module: blanks, ASCII letter case, control characters, hex
// digits, host names, the system's reasons.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace rulechat::text {

// `text` without the spaces, tabs, carriage returns and line feeds at either end.
constexpr std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// `c` with an ASCII capital turned into its small letter; every other byte unchanged.
constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capitals turned into small letters.
inline std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lowerAscii(c);
  return lowered;
}

// The system's reason for the error number `error`, in the lower case that follows a colon:
// "is a directory".
inline std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
  return reason;
}

// True when `a` and `b` are equal once ASCII letters are compared regardless of case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// True for the ASCII control characters: C0, tab included, and DEL.
constexpr bool isControl(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// True when `value` may stand as a header field's value or a status line's reason: it holds no
// control character but tab, which could end its line early and smuggle in others, or reach a
// terminal.
constexpr bool isFieldValue(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) { return c != '\t' && isControl(c); });
}

// The value of each byte as a hexadecimal digit, -1 for the bytes that are none: a table, since
// the JSON reader meets digits and letters in random order, which branches would mispredict.
inline constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < 10; ++i) values['0' + i] = static_cast<signed char>(i);
  for (std::size_t i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<signed char>(10 + i);
    values['A' + i] = static_cast<signed char>(10 + i);
  }
  return values;
}();

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
constexpr int hexValue(char c) noexcept { return kHexValues[static_cast<unsigned char>(c)]; }

// True when the host name `host` is `domain` or one of its subdomains, regardless of letter case
// ("api.example.com" is within "example.com"; "badexample.com" is not).
constexpr bool withinDomain(std::string_view host, std::string_view domain) noexcept {
  if (equalsIgnoringCase(host, domain)) return true;
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - domain.size()), domain);
}

// A value from outside (a reason phrase, a Location, a host name from one) is quoted in a
// failure text with at most this many of its bytes.
inline constexpr std::size_t kMaxQuotedBytes = 300;

// `value` as a failure text quotes it: unchanged when it has at most kMaxQuotedBytes, else cut
// there, before any UTF-8 sequence the cut would split, and marked so: "<the first bytes>...
// (cut; 1000206 bytes in all)".
inline std::string excerpt(std::string_view value) {
  if (value.size() <= kMaxQuotedBytes) return std::string(value);
  std::size_t size = kMaxQuotedBytes;
  // Back to the start of the sequence that the cut falls in (continuation bytes are 10xxxxxx).
  while (size > 0 && (static_cast<unsigned char>(value[size]) & 0xC0) == 0x80) --size;
  return std::string(value.substr(0, size)) + "... (cut; " + std::to_string(value.size()) +
         " bytes in all)";
}

}  // namespace rulechat::text
