// Parsing absolute addresses and resolving relative references against them.
#include "http/url.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "text.h"

namespace rulechat::http {
namespace {

// Parsing runs in one direction: parseUrl cuts the text into scheme, authority and rest,
// splitHostPort and parsePort take the authority apart, and targetOf cleans and encodes the rest.
// The address text is then put together again from the normalized parts. resolveUrl builds a full
// address from the base and the reference and hands it to parseUrl, so a redirect passes the same
// checks as a first address. The functions share no state and report bad input through their
// return values. The views in a HostPort, and the one withoutBrackets returns, point into the
// caller's text, which must outlive them.
bool isSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme that `text` starts with, colon excluded, or 0 when it has none.
std::size_t schemeLength(std::string_view text) {
  // Zero can stand for "none" because a scheme has at least one letter. The scan stops at the
  // first character a scheme cannot hold, so "a/b:c" has no scheme, while "host:8080" reads as
  // scheme "host".
  if (text.empty() || !isSchemeStart(text.front())) return 0;
  std::size_t i = 1;
  while (i < text.size() && isSchemeChar(text[i])) ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

// `text` with spaces, bytes beyond ASCII and other bytes that may not stand in an address
// percent-encoded; "%" is kept, as it is already an escape.
std::string encoded(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be signed, and a byte such as 0xC3 would then be negative: it would fail
    // the range test below and give a wrong index into kHex. As unsigned it becomes "%C3", from 12
    // and 3.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 3986 5.2.4: the path without "." and ".." segments.
std::string withoutDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool directory = false;  // the path ends in a "/" or a dot segment
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    directory = end < path.size();
    if (segment == "..") {
      // With no segment left to drop, ".." has no effect, so a path cannot climb above the root:
      // "/../b" gives "/b".
      if (!segments.empty()) segments.pop_back();
      directory = true;
    } else if (segment == ".") {
      directory = true;
    } else if (!segment.empty() || end < path.size()) {
      // An empty segment between two slashes counts as a segment, so "/a//b" keeps both slashes.
      segments.push_back(segment);
      directory = false;
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) out.append("/").append(segment);
  // A final dot segment names a directory: "/a/b/.." gives "/a/". When nothing is left, as for an
  // empty path or "/a/..", the result is a single "/".
  if (out.empty() || directory) out.push_back('/');
  return out;
}

// Splits a path with its query off what follows (the fragment), and cleans the path.
std::string targetOf(std::string_view rest) {
  // The fragment goes first, since a "?" inside it does not begin a query.
  rest = rest.substr(0, rest.find('#'));
  std::size_t query = rest.find('?');
  // Only the path is cleaned; dots in the query are data. "/a/../b?x=/../c" becomes "/b?x=/../c",
  // and an empty path before a query becomes "/".
  std::string path = withoutDotSegments(rest.substr(0, query));
  if (query != std::string_view::npos) path.append(rest.substr(query));
  return encoded(path);
}

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  // No literal is as long as INET6_ADDRSTRLEN, and inet_pton would stop at a NUL.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);  // inet_pton wants a C string
  IpAddress address;
  for (const int family : {AF_INET, AF_INET6}) {
    // inet_pton returns 1 only for a literal of the family asked for, so at most one family
    // matches. After an IPv4 match the family tells how many of the 16 bytes count.
    if (inet_pton(family, terminated.c_str(), address.bytes.data()) == 1) {
      address.family = family;
      return address;
    }
  }
  return std::nullopt;
}

std::string_view withoutBrackets(std::string_view host) {
  // The size test keeps a lone "[" or "]" from being cut, and the subtraction from wrapping
  // around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string hostAndPort(std::string_view host, int port) {
  // Brackets are taken off first so that a host that came with them does not get a second pair.
  host = withoutBrackets(host);
  std::string out;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6) out.push_back('[');
  out.append(host);
  if (ipv6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

HostPort splitHostPort(std::string_view authority) {
  HostPort split;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      split.shape = HostPort::Shape::Unclosed;
      return split;
    }
    // For "[::1]:443" the "]" is at 4, so the host is the 3 characters from 1, "::1", and what
    // follows is ":443".
    split.host = authority.substr(1, close - 1);
    split.bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      split.shape = HostPort::Shape::TextAfterBracket;
      return split;
    }
    split.port = after.empty() ? after : after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon, rfind gives npos and substr takes the whole authority as the host.
    split.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) split.port = authority.substr(colon + 1);
  }
  return split;
}

std::optional<int> parsePort(std::string_view text) {
  // from_chars takes a "-" but no "+"; a negative number falls below the range.
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end must be reached, or "80x" would pass as 80. A number too large for int sets the error,
  // and empty text does too.
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

Result<Url> parseUrl(std::string_view text) {
  text = text::trim(text);
  if (std::any_of(text.begin(), text.end(), text::isControl)) {
    return {{}, Failure{"a control character"}};
  }
  std::size_t schemeEnd = schemeLength(text);
  if (schemeEnd == 0) return {{}, Failure{"no scheme"}};
  Url url;
  // defaultPort compares exact lower-case names, so "HTTPS" must be lowered before the lookup.
  url.scheme = text::lowerAscii(text.substr(0, schemeEnd));
  std::string_view rest = text.substr(schemeEnd + 1);
  if (!rest.starts_with("//")) return {{}, Failure{"no host"}};
  rest.remove_prefix(2);
  // The authority is bounded before the search for "@", so an "@" in a path or query is not
  // mistaken for the end of a user name.
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // The last "@" counts, as a password may hold one itself: "u:p@w@host" leaves "host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  const HostPort split = splitHostPort(authority);
  if (split.shape == HostPort::Shape::Unclosed) return {{}, Failure{"no host"}};
  if (split.shape == HostPort::Shape::TextAfterBracket) return {{}, Failure{"bad port"}};
  if (split.host.empty()) return {{}, Failure{"no host"}};
  url.host = text::lowerAscii(split.host);
  url.port = defaultPort(url.scheme);
  std::string bracketed = split.bracketed ? "[" + url.host + "]" : url.host;
  url.authority = encoded(bracketed);
  if (!split.port.empty()) {
    const std::optional<int> port = parsePort(split.port);
    if (!port) return {{}, Failure{"bad port"}};
    url.port = *port;
    url.authority.append(":").append(split.port);
  }
  url.target = targetOf(rest);
  url.text = url.scheme + "://" + url.authority + url.target;
  return {std::move(url), {}};
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  reference = text::trim(reference);
  if (schemeLength(reference) != 0) return parseUrl(reference);
  // This test must come before the one for a single "/", which would take "//other/x" for a path
  // on the base's host.
  if (reference.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(reference));
  std::string origin = base.scheme + "://" + base.authority;
  if (reference.starts_with('/')) return parseUrl(origin + std::string(reference));
  std::string_view basePath = base.target;
  // The query is cut off before the last "/" is looked for, as a query may hold slashes too.
  basePath = basePath.substr(0, basePath.find('?'));
  // Such a reference points to the base itself, query included; a fragment would be dropped by
  // parsing anyway.
  if (reference.empty() || reference.starts_with('#')) return parseUrl(base.text);
  if (reference.starts_with('?')) {
    return parseUrl(origin + std::string(basePath) + std::string(reference));
  }
  // A relative path replaces the base path's last segment.
  std::string_view directory = basePath.substr(0, basePath.rfind('/') + 1);
  // With base target "/v1/a?q=1" the directory is "/v1/", so "b" gives "/v1/b". For "../b" the
  // joined path is "/v1/../b", which parseUrl reduces to "/b".
  return parseUrl(origin + std::string(directory) + std::string(reference));
}

}  // namespace rulechat::http
