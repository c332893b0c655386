// Proxy choice from the environment: parsing proxy addresses and matching hosts against NO_PROXY.
#include "http/proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/url.h"
#include "text.h"

namespace rulechat::proxy {
namespace {

using http::IpAddress;
using http::parseIp;
using http::parsePort;
using text::trim;

// Decides whether a request goes direct or through a proxy, and turns the proxy's address into its
// parts. The decision runs from cheap to strict: loopback hosts, then the variables, then the
// NO_PROXY list, and only then the parsing of the address. List matching and the loopback check
// normalize the host the same way, so both see one spelling. The address is taken apart from the
// outside in: scheme, credentials, path, then host and port.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty
  // string here.
  return value == nullptr ? std::string() : std::string(value);
}

int addressBits(const IpAddress& address) { return address.family == AF_INET ? 32 : 128; }

bool inRange(const IpAddress& address, const IpAddress& network, int prefixBits) {
  if (address.family != network.family) return false;
  const auto fullBytes = static_cast<std::size_t>(prefixBits / 8);
  if (!std::equal(network.bytes.begin(), network.bytes.begin() + static_cast<long>(fullBytes),
                  address.bytes.begin())) {
    return false;
  }
  const int restBits = prefixBits % 8;
  // This also keeps a full-length prefix from reading on: for /128, `fullBytes` is 16, one past
  // the last byte.
  if (restBits == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - restBits));
  return (address.bytes[fullBytes] & mask) == (network.bytes[fullBytes] & mask);
}

// A host as NO_PROXY and the loopback check compare it: no brackets, no trailing dot.
struct Host {
  std::string_view name;
  std::optional<IpAddress> ip;
};

// The result holds views into the caller's text, so it must not outlive `host`.
Host normalizeHost(std::string_view host) {
  host = http::withoutBrackets(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Host{host, parseIp(host)};
}

// One NO_PROXY entry such as "example.com", ".example.com:443", "10.0.0.0/8" or "[::1]:443".
// A malformed entry matches nothing rather than failing the whole list.
bool matchesEntry(std::string_view entry, const Host& host, int port) {
  std::string_view address = entry;
  std::string_view prefixText;
  std::string_view portText;
  bool hasPrefix = false;
  bool hasPort = false;
  bool bracketed = false;

  // Reading the front needs a non-empty entry; bypassed passes over empty ones.
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = address.substr(close + 1);
    address = address.substr(1, close - 1);
    bracketed = true;
    if (rest.starts_with('/')) {
      const auto colon = rest.find(':');
      // For "[fd00::]/8:443" `rest` is "/8:443": the prefix becomes "8" and ":443" stays for the
      // port check below.
      prefixText = rest.substr(1, colon == std::string_view::npos ? colon : colon - 1);
      hasPrefix = true;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else if (std::count(address.begin(), address.end(), ':') == 1) {
    // Exactly one colon is a port; two or more are a bare IPv6 address, which cannot carry one.
    const auto colon = address.find(':');
    portText = address.substr(colon + 1);
    address = address.substr(0, colon);
    hasPort = true;
  }
  if (!hasPrefix) {
    if (const auto slash = address.find('/'); slash != std::string_view::npos) {
      prefixText = address.substr(slash + 1);
      address = address.substr(0, slash);
      hasPrefix = true;
    }
  }

  if (hasPort) {
    const auto entryPort = parsePort(portText);
    if (!entryPort || *entryPort != port) return false;
  }

  if (hasPrefix) {
    const auto network = parseIp(address);
    // A range can only match a host that is itself an address; names are not resolved for it. At
    // most three digits means at most 999, so the conversion below cannot overflow and its result
    // needs no check.
    if (!network || !host.ip || prefixText.empty() || prefixText.size() > 3 ||
        !std::all_of(prefixText.begin(), prefixText.end(), isAsciiDigit)) {
      return false;
    }
    int bits = 0;
    std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), bits);
    return bits <= addressBits(*network) && inRange(*host.ip, *network, bits);
  }

  if (const auto ip = parseIp(address)) return host.ip && *host.ip == *ip;
  // An address has no subdomains, so a numeric host is not compared with a name entry, and
  // brackets around anything but an address match nothing.
  if (bracketed || host.ip) return false;

  std::string_view name = address;
  bool subdomainsOnly = false;
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
    subdomainsOnly = true;
  } else if (name.starts_with('.')) {
    name.remove_prefix(1);
    subdomainsOnly = true;
  }
  // The host lost its trailing dot in normalizeHost, so the entry must lose its own to compare
  // equal.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Entries such as "." and "*." have nothing left by now.
  if (name.empty()) return false;
  // A leading dot leaves out the name itself, the one host of its length that could match.
  if (subdomainsOnly && host.name.size() == name.size()) return false;
  return text::withinDomain(host.name, name);
}

bool isSchemeToken(std::string_view text) {
  if (text.empty() || !isAsciiAlpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool isHostNameChar(char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_';
}

// A "%" not followed by two hex digits is kept as typed: people paste raw passwords.
std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" has one character after it and is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = text::hexValue(text[i + 1]);
      const int low = text::hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // The loop's own step passes the third character. Decoded text is not scanned again, so
        // "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

// A failed result still carries a default Proxy, so callers must look at `failure` before using
// the value.
Result<Proxy> fail(std::string text) { return Result<Proxy>{Proxy{}, Failure{std::move(text)}}; }

}  // namespace

std::string Proxy::name() const { return http::hostAndPort(host, port); }

Environment readEnvironment() {
  // The values are matched to the members of Environment by position, and all are strings, so a
  // changed order would still compile.
  return Environment{readVariable("HTTPS_PROXY"), readVariable("https_proxy"),
                     readVariable("NO_PROXY"), readVariable("no_proxy")};
}

// Failure texts name what is wrong but echo nothing from the address except a scheme, which comes
// before any credentials; a mistyped address might otherwise show a password.
Result<Proxy> parseProxy(std::string_view value) {
  value = trim(value);
  if (value.empty()) return fail("proxy address is empty");

  Proxy proxy;
  std::string scheme = "http";
  std::string_view rest = value;
  if (const auto separator = value.find("://");
      separator != std::string_view::npos && isSchemeToken(value.substr(0, separator))) {
    scheme = text::lowerAscii(value.substr(0, separator));
    if (scheme == "https") {
      proxy.scheme = Scheme::Https;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      proxy.scheme = Scheme::Socks5h;
    } else if (scheme != "http") {
      return fail("unsupported proxy scheme \"" + std::string(value.substr(0, separator)) + "\"");
    }
    rest = value.substr(separator + 3);
  }

  // The last "@" ends the credentials, so a password with a raw "@", ":" or "/" still parses.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits name from password, and before decoding: "user:p@ss:1" gives "user"
    // and "p@ss:1", while a colon inside the name has to be written "%3A".
    const auto colon = credentials.find(':');
    proxy.userName = percentDecode(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = percentDecode(credentials.substr(colon + 1));
    // Proxies read these as C strings, which would silently cut them short.
    if (proxy.userName.find('\0') != std::string::npos ||
        proxy.password.find('\0') != std::string::npos) {
      return fail("proxy credentials contain an encoded NUL byte");
    }
  }
  // This has to follow the credentials step, since a password may hold a raw "/", "?" or "#" that
  // would otherwise cut the address short.
  rest = rest.substr(0, rest.find_first_of("/?#"));

  const http::HostPort split = http::splitHostPort(rest);
  if (split.shape == http::HostPort::Shape::Unclosed) {
    return fail("proxy address has an unclosed \"[\"");
  }
  if (split.shape == http::HostPort::Shape::TextAfterBracket) {
    return fail("proxy address has text after the \"]\"");
  }
  const std::string_view host = split.host;
  if (!split.bracketed && host.find(':') != std::string_view::npos) {
    return fail("proxy host that is an IPv6 address must be in brackets");
  }
  if (host.empty()) return fail("proxy address has no host");
  if (split.bracketed) {
    const auto address = parseIp(host);
    if (!address || address->family != AF_INET6) {
      return fail("proxy host in brackets is not an IPv6 address");
    }
  } else if (!std::all_of(host.begin(), host.end(), isHostNameChar)) {
    return fail("proxy host has characters that are not allowed in a host name");
  }

  // An empty port ("host:") means the default, as in any URL.
  proxy.port = http::defaultPort(scheme);
  if (!split.port.empty()) {
    const auto parsed = parsePort(split.port);
    if (!parsed) return fail("proxy port is not a number from 1 to 65535");
    proxy.port = *parsed;
  }
  proxy.host = text::lowerAscii(host);
  return Result<Proxy>{std::move(proxy), Failure{}};
}

// Entries are tried from left to right until one matches, and the list is not checked beforehand.
// Only an entry that is exactly "*" covers everything.
bool bypassed(std::string_view noProxy, std::string_view host, int port) {
  const Host normalized = normalizeHost(host);
  std::string_view remaining = noProxy;
  while (true) {
    const auto comma = remaining.find(',');
    const std::string_view entry = trim(remaining.substr(0, comma));
    if (entry == "*") return true;
    if (!entry.empty() && matchesEntry(entry, normalized, port)) return true;
    // The last entry has no comma after it, so the end is tested only after that entry was tried.
    // An empty list also ends here, with no match.
    if (comma == std::string_view::npos) return false;
    remaining = remaining.substr(comma + 1);
  }
}

bool isLoopback(std::string_view host) {
  const Host normalized = normalizeHost(host);
  if (normalized.ip) {
    const auto& bytes = normalized.ip->bytes;
    if (normalized.ip->family == AF_INET) return bytes[0] == 127;
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback6;
  }
  return text::withinDomain(normalized.name, "localhost");
}

Result<std::optional<Proxy>> proxyFor(const Environment& env, std::string_view host, int port) {
  // An empty result without a failure means a direct connection, here and in the returns below.
  if (isLoopback(host)) return {};

  std::string_view variable = "HTTPS_PROXY";
  std::string_view value = trim(env.httpsProxy);
  // The value is trimmed first, so a variable holding only blanks counts as empty and gives way to
  // the lower-case one.
  if (value.empty()) {
    variable = "https_proxy";
    value = trim(env.httpsProxyLower);
  }
  if (value.empty()) return {};

  const std::string_view noProxy = trim(env.noProxy).empty() ? env.noProxyLower : env.noProxy;
  if (bypassed(noProxy, host, port)) return {};

  // Parsing comes last, so a malformed proxy address is reported only for hosts that would have
  // used it.
  Result<Proxy> parsed = parseProxy(value);
  if (parsed.failure) return {std::nullopt, {parsed.failure.text + " in " + std::string(variable)}};
  return {std::move(parsed.value), {}};
}

}  // namespace rulechat::proxy
