// Fuzzes proxy address parsing and NO_PROXY matching. The first byte picks a mode:
//   0: the rest is a proxy address as typed;
//   1: parts split at NUL bytes build "<scheme>://<user>:<marker><password>@<host>", so that the
//      password is known and can be looked for in every failure text and proxy name;
//   2: parts split at NUL bytes are a NO_PROXY list, a host and a port.
// Parsing must never echo the credentials: failure texts are the fixed ones, or name the scheme;
// a proxy's name is only host and port. Matching must ignore letter case and IPv6 brackets, and
// a list must match where one of its halves does.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/proxy.h"

namespace {

namespace proxy = rulechat::proxy;

// Marks the password; no byte of a scheme, host name or fixed text is DEL.
constexpr char kMarker = '\x7f';

const std::set<std::string, std::less<>> kFixedFailures = {
    "proxy address is empty",
    "proxy credentials contain an encoded NUL byte",
    "proxy address has an unclosed \"[\"",
    "proxy address has text after the \"]\"",
    "proxy address has no host",
    "proxy host in brackets is not an IPv6 address",
    "proxy host that is an IPv6 address must be in brackets",
    "proxy host has characters that are not allowed in a host name",
    "proxy port is not a number from 1 to 65535",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A failure text must be a fixed one, or name the scheme: the text before the first "://" of the
// address, made only of scheme characters, so it holds nothing that follows.
void checkFailureText(std::string_view value, std::string_view text) {
  expect(!text.empty(), "an empty failure text");
  if (kFixedFailures.count(text) != 0) return;
  constexpr std::string_view kScheme = "unsupported proxy scheme \"";
  expect(text.starts_with(kScheme) && text.ends_with("\""), "an unknown failure text", text);
  const std::string_view scheme = text.substr(kScheme.size(), text.size() - kScheme.size() - 1);
  const std::string_view address = trimmed(value);
  expect(address.find("://") == scheme.size() && address.starts_with(scheme),
         "the named scheme is not the address's", text);
  expect(!scheme.empty() && isAlpha(scheme.front()) &&
             std::all_of(scheme.begin(), scheme.end(),
                         [](char c) {
                           return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                         }),
         "the named scheme has other characters", text);
}

// A proxy is a port from 1 to 65535 and a host name or an IPv6 address, taken from the address
// after its credentials; its name is host and port.
void checkProxy(std::string_view value, const proxy::Proxy& parsed) {
  const std::string name = parsed.name();
  expect(parsed.port >= 1 && parsed.port <= 65535, "a bad port", name);
  const std::string& host = parsed.host;
  expect(!host.empty(), "a proxy without a host", name);
  if (host.find(':') != std::string::npos) {
    unsigned char bytes[16];
    expect(inet_pton(AF_INET6, host.c_str(), bytes) == 1, "a host with a colon that is not IPv6",
           name);
    expect(name == "[" + host + "]:" + std::to_string(parsed.port), "an IPv6 name without brackets",
           name);
  } else {
    expect(std::all_of(host.begin(), host.end(),
                       [](char c) {
                         return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' ||
                                c == '_';
                       }),
           "a host with other characters", name);
    expect(name == host + ":" + std::to_string(parsed.port), "a name that is not host:port", name);
  }
  const std::size_t at = value.rfind('@');
  const std::string afterCredentials =
      lower(at == std::string_view::npos ? value : value.substr(at + 1));
  expect(afterCredentials.find(host) != std::string::npos,
         "the host is not from the address after its credentials", name);
}

void checkParse(std::string_view value) {
  const rulechat::Result<proxy::Proxy> parsed = proxy::parseProxy(value);
  if (parsed.failure) {
    checkFailureText(value, parsed.failure.text);
    expect(
        parsed.value.host.empty() && parsed.value.userName.empty() && parsed.value.password.empty(),
        "a failure that still gives a proxy", parsed.failure.text);
  } else {
    checkProxy(value, parsed.value);
    if (value.find('@') == std::string_view::npos) {
      expect(parsed.value.userName.empty() && parsed.value.password.empty(),
             "credentials from an address without any");
    }
  }
  // proxyFor adds the variable's name, and nothing of the value.
  const proxy::Environment env{std::string(value), "", "", ""};
  const rulechat::Result<std::optional<proxy::Proxy>> chosen =
      proxy::proxyFor(env, "api.openai.com", 443);
  if (trimmed(value).empty()) {
    expect(!chosen.failure && !chosen.value, "an empty variable did not go direct");
  } else if (parsed.failure) {
    expect(chosen.failure.text == parsed.failure.text + " in HTTPS_PROXY",
           "proxyFor's failure text", chosen.failure.text);
  } else {
    expect(!chosen.failure && chosen.value && chosen.value->scheme == parsed.value.scheme &&
               chosen.value->host == parsed.value.host && chosen.value->port == parsed.value.port &&
               chosen.value->userName == parsed.value.userName &&
               chosen.value->password == parsed.value.password,
           "proxyFor gives another proxy");
  }
}

std::vector<std::string_view> parts(std::string_view rest, std::size_t count) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t nul = rest.find('\0');
    out.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  out.push_back(rest);
  return out;
}

void checkCredentials(std::string_view rest) {
  const auto p = parts(rest, 4);
  const std::string value = std::string(p[0]) + "://" + std::string(p[1]) + ":" + kMarker +
                            std::string(p[2]) + "@" + std::string(p[3]);
  checkParse(value);
  const rulechat::Result<proxy::Proxy> parsed = proxy::parseProxy(value);
  expect(parsed.failure.text.find(kMarker) == std::string::npos, "a failure shows the password",
         parsed.failure.text);
  expect(parsed.value.name().find(kMarker) == std::string::npos, "the name holds the password",
         parsed.value.name());
  const std::string scheme = upper(p[0]);
  const bool plainScheme =
      scheme == "HTTP" || scheme == "HTTPS" || scheme == "SOCKS5" || scheme == "SOCKS5H";
  if (!parsed.failure && plainScheme && p[1].find_first_of(":@%") == std::string_view::npos &&
      p[3].find('@') == std::string_view::npos) {
    // The parts stay apart: the user name as given, the password the marked text after it.
    expect(parsed.value.userName == p[1], "the user name changed", parsed.value.userName);
    expect(parsed.value.password.starts_with(kMarker), "the password lost its start",
           parsed.value.password);
  }
}

void checkBypass(std::string_view rest) {
  const auto p = parts(rest, 3);
  const std::string_view list = p[0];
  const std::string_view host = p[1];
  int port = 1;
  if (p[2].size() >= 2)
    port = static_cast<unsigned char>(p[2][0]) * 256 + static_cast<unsigned char>(p[2][1]);
  const bool direct = proxy::bypassed(list, host, port);
  expect(proxy::bypassed(upper(list), upper(host), port) == direct,
         "matching depends on letter case");

  unsigned char bytes[16];
  const std::string hostText(host);
  if (host.find('\0') == std::string_view::npos &&
      inet_pton(AF_INET6, hostText.c_str(), bytes) == 1) {
    expect(proxy::bypassed(list, "[" + hostText + "]", port) == direct,
           "matching depends on IPv6 brackets");
  }

  // Each half of a list split at a comma is a list; the whole matches where either half does.
  const std::size_t comma = list.find(',');
  if (comma != std::string_view::npos) {
    const bool halves = proxy::bypassed(list.substr(0, comma), host, port) ||
                        proxy::bypassed(list.substr(comma + 1), host, port);
    expect(halves == direct, "a list matches otherwise than its halves");
  }

  // A plain host name as an entry of its own, with or without the port, matches itself.
  const bool plainName = !host.empty() && (isAlpha(host.front()) || isDigit(host.front())) &&
                         host.back() != '.' && std::all_of(host.begin(), host.end(), [](char c) {
                           return isAlpha(c) || isDigit(c) || c == '-' || c == '.';
                         });
  if (plainName) {
    const std::string entry(host);
    expect(proxy::bypassed(std::string(list) + "," + entry, host, port), "a host misses itself",
           entry);
    if (port >= 1 && port <= 65535) {
      expect(proxy::bypassed(" " + entry + ":" + std::to_string(port) + " ", host, port),
             "a host and port miss themselves", entry);
    }
  }
  (void)proxy::isLoopback(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkParse(rest);
      break;
    case 1:
      checkCredentials(rest);
      break;
    default:
      checkBypass(rest);
      break;
  }
  return 0;
}
