// Tests for parsing addresses and resolving a redirect's Location against them.
#include "http/url.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace rulechat::http {
namespace {

TEST(ParseUrlTest, Addresses) {
  struct Case {
    std::string_view input;
    std::string_view text;
    std::string_view host;
    int port;
    std::string_view authority;
    std::string_view target;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/chat/completions",
       "api.openai.com", 443, "api.openai.com", "/v1/chat/completions"},
      {"HTTPS://X.API.OpenAI.com/v1/a", "https://x.api.openai.com/v1/a", "x.api.openai.com", 443,
       "x.api.openai.com", "/v1/a"},
      {"https://user:s3cret@x.example/v1/a?q=1#part", "https://x.example/v1/a?q=1", "x.example",
       443, "x.example", "/v1/a?q=1"},
      {"https://host:8443", "https://host:8443/", "host", 8443, "host:8443", "/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "::1", 8443, "[::1]:8443", "/x"},
      {"http://other.example/v1/a", "http://other.example/v1/a", "other.example", 80,
       "other.example", "/v1/a"},
      {"https://h/a/./b/../c", "https://h/a/c", "h", 443, "h", "/a/c"},
      {"https://h/a b/\xc3\xa9", "https://h/a%20b/%C3%A9", "h", 443, "h", "/a%20b/%C3%A9"},
      {"https://h?q", "https://h/?q", "h", 443, "h", "/?q"},
  };
  for (const Case& c : cases) {
    Result<Url> url = parseUrl(c.input);
    ASSERT_FALSE(url.failure) << c.input << ": " << url.failure.text;
    EXPECT_EQ(url.value.text, c.text) << c.input;
    EXPECT_EQ(url.value.host, c.host) << c.input;
    EXPECT_EQ(url.value.port, c.port) << c.input;
    EXPECT_EQ(url.value.authority, c.authority) << c.input;
    EXPECT_EQ(url.value.target, c.target) << c.input;
  }
}

TEST(ParseUrlTest, RefusesMalformedAddresses) {
  struct Case {
    std::string_view input;
    std::string_view failure;
  };
  const Case cases[] = {
      {"api.openai.com/v1", "no scheme"},  // a scheme is needed
      {"://x", "no scheme"},               // an empty one too
      {"https:/x", "no host"},             // no authority
      {"https://user@/x", "no host"},      // only credentials
      {"https://h:0/", "bad port"},        // out of range
      {"https://h:65536/", "bad port"},    // out of range
      {"https://h:8o/", "bad port"},       // not digits
      {"https://h:+80/", "bad port"},      // a sign
      {"https://[::1]x/", "bad port"},     // text after the bracket
      {"https://[::1/", "no host"},        // unclosed bracket
      {"https://h/\x01", "a control character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUrl(c.input).failure.text, c.failure) << c.input;
  }
}

TEST(AddressPartsTest, Ports) {
  struct Case {
    std::string_view text;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"0080", 80},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"+80", std::nullopt},
      {"-80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
}

TEST(AddressPartsTest, IpLiterals) {
  struct Case {
    std::string_view text;
    int family;  // 0 when not an IP literal
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET},
      {"::ffff:10.0.0.1", AF_INET6},
      {"2001:DB8::1", AF_INET6},
      {"[::1]", 0},  // brackets belong to addresses, not to the host
      {"127.1", 0},  // the short forms inet_aton takes are names here
      {"localhost", 0},
      {std::string_view("1.2.3.4\0x", 9), 0},  // inet_pton would stop at the NUL
      {"", 0},
  };
  for (const Case& c : cases) {
    const std::optional<IpAddress> ip = parseIp(c.text);
    EXPECT_EQ(ip ? ip->family : 0, c.family) << c.text;
  }
  EXPECT_EQ(parseIp("::1"), parseIp("0:0::1"));
}

TEST(AddressPartsTest, IPv6InBrackets) {
  EXPECT_EQ(hostAndPort("::1", 443), "[::1]:443");
  EXPECT_EQ(hostAndPort("[::1]", 443), "[::1]:443");
  EXPECT_EQ(hostAndPort("10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(withoutBrackets("[::1]"), "::1");
  EXPECT_EQ(withoutBrackets("proxy.example"), "proxy.example");
}

TEST(ResolveUrlTest, References) {
  Result<Url> base = parseUrl("https://api.openai.com/v1/chat/completions?x=1");
  ASSERT_FALSE(base.failure);
  struct Case {
    std::string_view reference;
    std::string_view resolved;
  };
  const Case cases[] = {
      {"https://other.example/a", "https://other.example/a"},
      {"//x.api.openai.com/v1/a", "https://x.api.openai.com/v1/a"},
      {"/v1/b", "https://api.openai.com/v1/b"},
      {"?y=2", "https://api.openai.com/v1/chat/completions?y=2"},
      {"next", "https://api.openai.com/v1/chat/next"},
      {"../up", "https://api.openai.com/v1/up"},
      {"../../../top", "https://api.openai.com/top"},
      {"", "https://api.openai.com/v1/chat/completions?x=1"},
      {"#frag", "https://api.openai.com/v1/chat/completions?x=1"},
      {"  /v1/trimmed  ", "https://api.openai.com/v1/trimmed"},
  };
  for (const Case& c : cases) {
    Result<Url> url = resolveUrl(base.value, c.reference);
    ASSERT_FALSE(url.failure) << c.reference << ": " << url.failure.text;
    EXPECT_EQ(url.value.text, c.resolved) << c.reference;
  }
}

}  // namespace
}  // namespace rulechat::http
