// Small text helpers shared by every module: blanks, ASCII letter case, hex digits, host names.
#pragma once

#include <algorithm>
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

// True when `a` and `b` are equal once ASCII letters are compared regardless of case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when the host name `host` is `domain` or one of its subdomains, regardless of letter case
// ("api.example.com" is within "example.com"; "badexample.com" is not).
constexpr bool withinDomain(std::string_view host, std::string_view domain) noexcept {
  if (equalsIgnoringCase(host, domain)) return true;
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - domain.size()), domain);
}

}  // namespace rulechat::text
