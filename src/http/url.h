// Absolute addresses as the client uses them, and the resolution of a redirect's Location.
#pragma once

#include <string>
#include <string_view>

#include "failure.h"

namespace rulechat::http {

// An absolute address, without user name, password and fragment.
struct Url {
  std::string scheme;     // lower case: "https"
  std::string host;       // lower case, IPv6 without brackets
  int port = 0;           // the given port, else the scheme's default (443, 80), else 0
  std::string authority;  // the host, IPv6 in brackets, with ":port" when one was given
  std::string target;     // the path (at least "/") and the query: "/v1/a?q=1"
  std::string text;       // scheme "://" authority target
};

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
