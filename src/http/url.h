// Absolute addresses as the client uses them, and the resolution of a redirect's Location.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"

namespace rulechat::http {

// An absolute address, without user name, password and fragment.
struct Url {
  std::string scheme;     // lower case: "https"
  std::string host;       // lower case, IPv6 without brackets
  int port = 0;           // the given port, else defaultPort(scheme)
  std::string authority;  // the host, IPv6 in brackets, with ":port" when one was given
  std::string target;     // the path (at least "/") and the query: "/v1/a?q=1"
  std::string text;       // scheme "://" authority target
};

// An IPv4 or IPv6 address as its bytes.
struct IpAddress {
  int family = 0;                         // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // an IPv4 address fills the first four
  bool operator==(const IpAddress&) const = default;
};

// The IP literal `text` ("127.0.0.1", "::1", without brackets), or none when it is not one: a
// name gives none, as no lookup is made, and so do the short forms inet_aton takes ("127.1").
std::optional<IpAddress> parseIp(std::string_view text);

// `host` without the brackets that an IPv6 address wears in an address ("[::1]" gives "::1");
// any other host as it is.
std::string_view withoutBrackets(std::string_view host);

// "host:port" as an address or a request line writes it: a host with a colon, an IPv6 address,
// in brackets ("[::1]:443"), whether or not `host` came with them.
std::string hostAndPort(std::string_view host, int port);

// An authority "host:port" split into its host and the port's text; an IPv6 host comes in
// brackets ("[::1]:443"), which `host` leaves out. `port` is empty when none or an empty one
// was given.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  enum class Shape { Valid, Unclosed, TextAfterBracket } shape = Shape::Valid;
};

// Splits `authority`: the last colon outside brackets begins the port. Unclosed for a "[" with
// no "]", TextAfterBracket for anything but ":port" after the "]".
HostPort splitHostPort(std::string_view authority);

// The port written as `text`: digits only, 1 to 65535; none for anything else.
std::optional<int> parsePort(std::string_view text);

// The port an address of `scheme` (lower case) goes to when it names none: 443 for https, 80 for
// http, 1080 for socks5 and socks5h, else 0.
int defaultPort(std::string_view scheme);

// Parses an absolute address such as "https://user:pw@API.example:8443/a/../b?q#f". The user name,
// password and fragment are left out, the host is lower-cased, dot segments are removed, and
// spaces and bytes beyond ASCII are percent-encoded. Fails, without echoing the address, for a
// missing or malformed scheme ("no scheme"), a missing host ("no host"), a bad port ("bad port"),
// or a control character ("a control character").
Result<Url> parseUrl(std::string_view text);

// The address `reference` (a redirect's Location) points to when read against `base`, as
// RFC 3986 section 5 resolves it: absolute, "//host/...", "/path", "?query" or a relative path.
// Fails as parseUrl does.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace rulechat::http
