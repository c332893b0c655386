// Choosing the proxy for a request from the environment, and NO_PROXY matching.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure.h"

namespace rulechat::proxy {

// The proxy variables as the environment gave them (unset reads as empty).
struct Environment {
  std::string httpsProxy;       // HTTPS_PROXY
  std::string httpsProxyLower;  // https_proxy
  std::string noProxy;          // NO_PROXY
  std::string noProxyLower;     // no_proxy
};

// Reads the four variables from the process environment.
Environment readEnvironment();

// How the client talks to a proxy: CONNECT over plain TCP or over TLS, or SOCKS 5 with the host
// name resolved by the proxy.
enum class Scheme { Http, Https, Socks5h };

// A proxy as the HTTPS client is to use it. Credentials are kept apart from the address, so that
// no text that names the proxy can carry the password.
struct Proxy {
  Scheme scheme = Scheme::Http;
  std::string host;  // lower case, an IPv6 address without brackets
  int port = 0;
  std::string userName;  // percent-decoded; empty when the address gives none
  std::string password;  // percent-decoded

  // "host:port", an IPv6 address in brackets: the proxy as every text names it.
  std::string name() const;
};

// Parses a proxy address such as "proxy.example:3128", "http://user:pw@10.0.0.1:8080",
// "https://proxy.example" or "socks5://[::1]:1080". A value without a scheme is an http address;
// "socks5" and "socks5h" both become Socks5h, so that the proxy resolves the host name. The port
// defaults to 80 for http, 443 for https and 1080 for SOCKS. Returns a failure naming the
// problem, never the password, for an unsupported scheme, a missing host or a bad port.
Result<Proxy> parseProxy(std::string_view value);

// True when a request to `host`:`port` goes direct by the NO_PROXY list `noProxy`: "*" for all;
// comma-separated entries, spaces around them ignored, letter case ignored; a host name matches
// itself and its subdomains, one with a leading "." (or "*.") only its subdomains; an IP address
// matches itself, a CIDR range every address in it; an entry's optional ":port" must equal `port`.
// `host` is a name or an IP address, IPv6 ones with or without brackets.
bool bypassed(std::string_view noProxy, std::string_view host, int port);

// True for "localhost" (and its subdomains) and loopback addresses (127.0.0.0/8, ::1), which are
// never proxied.
bool isLoopback(std::string_view host);

// Decides how to reach `host`:`port`: HTTPS_PROXY, else https_proxy where the first is empty;
// none, for a direct connection, when neither is set, when the host is loopback, or when NO_PROXY
// (else no_proxy, where the first is empty) says it goes direct. Returns a failure for a proxy
// address that cannot be parsed, naming the variable it came from.
Result<std::optional<Proxy>> proxyFor(const Environment& env, std::string_view host, int port);

}  // namespace rulechat::proxy
