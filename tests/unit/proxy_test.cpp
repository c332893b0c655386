// Tests for proxy address parsing, NO_PROXY matching and the choice of proxy per request.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace rulechat::proxy {
namespace {

TEST(ParseProxyTest, AcceptsAddresses) {
  struct Case {
    std::string_view input;
    Scheme scheme;
    std::string_view host;
    int port;
    std::string_view userName;
    std::string_view password;
    std::string_view why;
  };
  const Case cases[] = {
      {"proxy.example:3128", Scheme::Http, "proxy.example", 3128, "", "", "no scheme means http"},
      {"proxy.example", Scheme::Http, "proxy.example", 80, "", "", "http default port"},
      {"https://proxy.example", Scheme::Https, "proxy.example", 443, "", "", "https default port"},
      {"socks5://10.0.0.1", Scheme::Socks5h, "10.0.0.1", 1080, "", "",
       "socks5 sends names to the proxy"},
      {"SOCKS5H://10.0.0.1:9050", Scheme::Socks5h, "10.0.0.1", 9050, "", "", "scheme case ignored"},
      {"HTTP://Proxy.Example:8080", Scheme::Http, "proxy.example", 8080, "", "",
       "scheme and host lower-cased"},
      {"socks5://[::1]:1080", Scheme::Socks5h, "::1", 1080, "", "",
       "IPv6 host without its brackets"},
      {"[2001:db8::1]", Scheme::Http, "2001:db8::1", 80, "", "", "bracketed IPv6, default port"},
      {"http://proxy.example:8080/", Scheme::Http, "proxy.example", 8080, "", "",
       "trailing slash dropped"},
      {"http://proxy.example:8080/a/b?c#d", Scheme::Http, "proxy.example", 8080, "", "",
       "path dropped"},
      {"proxy.example:", Scheme::Http, "proxy.example", 80, "", "", "empty port means the default"},
      {"proxy.example:65535", Scheme::Http, "proxy.example", 65535, "", "", "highest port"},
      {"  proxy.example:1  ", Scheme::Http, "proxy.example", 1, "", "", "blanks around the value"},
      {"\tproxy.example:1\r\n", Scheme::Http, "proxy.example", 1, "", "", "tabs and line ends too"},
      {"http://user:pw@10.0.0.1:8080", Scheme::Http, "10.0.0.1", 8080, "user", "pw",
       "credentials apart"},
      {"user:pw@proxy.example", Scheme::Http, "proxy.example", 80, "user", "pw",
       "credentials, no scheme"},
      {"http://user@proxy.example", Scheme::Http, "proxy.example", 80, "user", "",
       "user name alone"},
      {"http://:pw@proxy.example", Scheme::Http, "proxy.example", 80, "", "pw", "password alone"},
      {"http://us%40er:p%3Aw%2f@proxy.example", Scheme::Http, "proxy.example", 80, "us@er", "p:w/",
       "percent-decoded, either hex case"},
      {"http://u:p@ss:w/rd@proxy.example:3128", Scheme::Http, "proxy.example", 3128, "u",
       "p@ss:w/rd", "raw '@', ':' and '/' in a password: the last '@' ends the credentials"},
      {"http://u:100%@proxy.example", Scheme::Http, "proxy.example", 80, "u", "100%",
       "a '%' without two hex digits is kept"},
      {"http://u:%4@proxy.example", Scheme::Http, "proxy.example", 80, "u", "%4",
       "a '%' cut short at the end is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " (" + std::string(c.why) + ")");
    const Result<Proxy> result = parseProxy(c.input);
    ASSERT_FALSE(result.failure) << result.failure.text;
    EXPECT_EQ(result.value.scheme, c.scheme);
    EXPECT_EQ(result.value.host, c.host);
    EXPECT_EQ(result.value.port, c.port);
    EXPECT_EQ(result.value.userName, c.userName);
    EXPECT_EQ(result.value.password, c.password);
  }
}

TEST(ParseProxyTest, RejectsBadAddresses) {
  struct Case {
    std::string_view input;
    std::string_view text;  // what the failure text must contain
    std::string_view why;
  };
  const Case cases[] = {
      {"ftp://proxy.example", "unsupported proxy scheme \"ftp\"", "scheme outside the four"},
      {"socks4://proxy.example", "unsupported proxy scheme \"socks4\"", "SOCKS4 is not taken"},
      {"", "empty", "nothing to parse"},
      {"   ", "empty", "blanks only"},
      {"http://", "no host", "scheme alone"},
      {"http://:8080", "no host", "port alone"},
      {"user:pw@", "no host", "credentials alone"},
      {"http://[]:80", "no host", "empty brackets"},
      {"proxy:0", "port", "port 0"},
      {"proxy:65536", "port", "one above the highest port"},
      {"proxy:99999999999999999999", "port", "overflows an int"},
      {"proxy:http", "port", "port name instead of number"},
      {"proxy:-1", "port", "sign"},
      {"proxy:+80", "port", "plus sign"},
      {"proxy:80x", "port", "junk after the digits"},
      {"[::1", "unclosed", "no closing bracket"},
      {"[::1]x", "after", "junk after the bracket"},
      {"[10.0.0.1]:80", "IPv6", "brackets around IPv4"},
      {"[proxy.example]", "IPv6", "brackets around a name"},
      {"::1", "brackets", "bare IPv6 cannot be told from host:port"},
      {"2001:db8::1:8080", "brackets", "bare IPv6 with what might be a port"},
      {"prox y:80", "not allowed", "space in the host"},
      {"http://u:p%00w@proxy", "NUL", "a proxy would cut the password at the NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " (" + std::string(c.why) + ")");
    const Result<Proxy> result = parseProxy(c.input);
    ASSERT_TRUE(result.failure);
    EXPECT_NE(result.failure.text.find(c.text), std::string::npos) << result.failure.text;
    EXPECT_TRUE(result.value.host.empty());
  }
}

// Every mistyped address that carries a password must fail without showing it, in any form.
TEST(ParseProxyTest, FailureTextNeverShowsThePassword) {
  struct Password {
    std::string_view raw;      // as written in the address
    std::string_view decoded;  // as it would be sent
  };
  const Password passwords[] = {
      {"hunter2", "hunter2"}, {"p@ss", "p@ss"},   {"pa:ss", "pa:ss"},
      {"pa/ss", "pa/ss"},     {"p://w", "p://w"}, {"s%65cret", "secret"},
  };
  // "{}" stands for the password; every one of these fails whatever the password is.
  const std::string_view templates[] = {
      "ftp://u:{}@proxy",       // unsupported scheme, which is echoed
      "FTP://u:{}@proxy:21/x",  // the same with more around it
      "http://u:{}@",           // no host
      "http://u:{}@proxy:0",    // bad port
      "u:{}@proxy:port",        // bad port, no scheme
      "http://u:{}@[::1",       // unclosed bracket
      "http://u:{}@[::1]junk",  // junk after the bracket
      "u:{}@2001:db8::1",       // unbracketed IPv6
      "http://u:{}@prox y",     // bad host character
      "http://u:{}%00@proxy",   // NUL
  };
  for (const Password& password : passwords) {
    for (const std::string_view pattern : templates) {
      std::string value(pattern);
      value.replace(value.find("{}"), 2, password.raw);
      SCOPED_TRACE(value);

      const Result<Proxy> parsed = parseProxy(value);
      ASSERT_TRUE(parsed.failure);
      EXPECT_EQ(parsed.failure.text.find(password.raw), std::string::npos) << parsed.failure.text;
      EXPECT_EQ(parsed.failure.text.find(password.decoded), std::string::npos)
          << parsed.failure.text;

      const Result<std::optional<Proxy>> chosen =
          proxyFor(Environment{value, "", "", ""}, "api.example.com", 443);
      ASSERT_TRUE(chosen.failure);
      EXPECT_EQ(chosen.failure.text.find(password.raw), std::string::npos) << chosen.failure.text;
      EXPECT_EQ(chosen.failure.text.find(password.decoded), std::string::npos)
          << chosen.failure.text;
    }
  }
}

// A user who forgets "@host" leaves the password where the port goes; it must not be echoed.
TEST(ParseProxyTest, PasswordInThePortPlaceIsNotEchoed) {
  const Result<Proxy> result = parseProxy("http://bob:hunter2");
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure.text.find("hunter2"), std::string::npos) << result.failure.text;
}

// The name that texts show is the host and port: no credentials, however odd the password.
TEST(ParseProxyTest, NameIsHostAndPortOnly) {
  struct Case {
    std::string_view input;
    std::string_view name;
  };
  const Case cases[] = {
      {"http://alice:s3cr3t@proxy.example:8080", "proxy.example:8080"},
      {"socks5://alice:s3cr3t@[::1]", "[::1]:1080"},
      {"alice:s3cr3t@Proxy.Example/alice:s3cr3t", "proxy.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Proxy> result = parseProxy(c.input);
    ASSERT_FALSE(result.failure) << result.failure.text;
    EXPECT_EQ(result.value.name(), c.name);
    EXPECT_EQ(result.value.password, "s3cr3t");
  }
}

TEST(BypassedTest, MatchesEntries) {
  struct Case {
    std::string_view noProxy;
    std::string_view host;
    int port;
    bool expected;
    std::string_view why;
  };
  const Case cases[] = {
      {"", "api.example.com", 443, false, "empty list"},
      {" , ,", "api.example.com", 443, false, "only empty entries"},
      {"*", "api.example.com", 443, true, "star alone"},
      {"other.org, * ", "10.0.0.1", 443, true, "star as one entry among others"},
      {"*example.com", "badexample.com", 443, false, "star is only special alone or as '*.'"},

      {"example.com", "example.com", 443, true, "name matches itself"},
      {"example.com", "api.example.com", 443, true, "and its subdomains"},
      {"example.com", "a.b.example.com", 443, true, "at any depth"},
      {"example.com", "badexample.com", 443, false, "not a mere suffix"},
      {"example.com", "example.com.evil", 443, false, "not a prefix"},
      {"api.example.com", "example.com", 443, false, "not the parent"},
      {".example.com", "example.com", 443, false, "leading dot: subdomains only"},
      {".example.com", "a.example.com", 443, true, "leading dot matches a subdomain"},
      {"*.example.com", "example.com", 443, false, "leading star-dot: subdomains only"},
      {"*.example.com", "a.b.example.com", 443, true, "leading star-dot matches a subdomain"},
      {"other.org,  EXAMPLE.com  ,x", "Api.Example.COM", 443, true, "blanks trimmed, case ignored"},
      {"\texample.com\t", "example.com", 443, true, "tabs trimmed"},
      {"other.org\r\n,example.com\r\n", "example.com", 443, true, "line ends trimmed"},
      {",,example.com,", "example.com", 443, true, "empty entries skipped"},
      {"example.com", "example.com.", 443, true, "trailing dot on the host"},
      {"example.com.", "api.example.com", 443, true, "trailing dot on the entry"},
      {".", "example.com", 443, false, "a lone dot names nothing"},

      {"example.com:443", "api.example.com", 443, true, "port equal"},
      {"example.com:8443", "example.com", 443, false, "port differs"},
      {"example.com:https", "example.com", 443, false, "port that is no number"},

      {"10.1.2.3", "10.1.2.3", 443, true, "IPv4 literal"},
      {"10.1.2.3", "10.1.2.4", 443, false, "other IPv4 literal"},
      {"10.1.2.3:443", "10.1.2.3", 443, true, "IPv4 with port"},
      {"10.1.2.3:80", "10.1.2.3", 443, false, "IPv4 with other port"},
      {"::1", "0:0::1", 443, true, "IPv6 compared as addresses"},
      {"0:0:0:0:0:0:0:1", "[::1]", 443, true, "bracketed host against bare entry"},
      {"[::1]", "::1", 443, true, "bracketed entry"},
      {"[::1]:443", "::1", 443, true, "bracketed entry with port"},
      {"[::1]:443", "[::1]", 8443, false, "bracketed entry with other port"},
      {"2001:db8::1", "2001:db8::2", 443, false, "other IPv6 literal"},

      {"10.0.0.0/8", "10.255.0.1", 443, true, "inside an IPv4 range"},
      {"10.0.0.0/8", "11.0.0.1", 443, false, "outside an IPv4 range"},
      {"192.168.1.0/25", "192.168.1.127", 443, true, "prefix ending inside a byte: last in"},
      {"192.168.1.0/25", "192.168.1.128", 443, false, "prefix ending inside a byte: first out"},
      {"0.0.0.0/0", "203.0.113.9", 443, true, "everything IPv4"},
      {"0.0.0.0/0", "::1", 443, false, "IPv4 range, IPv6 host"},
      {"10.1.2.3/32", "10.1.2.3", 443, true, "a one-address range"},
      {"fe80::/10", "fe80::1", 443, true, "inside an IPv6 range"},
      {"fe80::/10", "[febf::1]", 443, true, "last of an IPv6 range"},
      {"fe80::/10", "fec0::1", 443, false, "outside an IPv6 range"},
      {"[fe80::]/10", "fe80::1", 443, true, "bracketed IPv6 range"},
      {"10.0.0.0/8:443", "10.9.9.9", 443, true, "range with port"},
      {"10.0.0.0/8:80", "10.9.9.9", 443, false, "range with other port"},
      {"10.0.0.0/33", "10.0.0.1", 443, false, "prefix too long for IPv4"},
      {"10.0.0.0/", "10.0.0.1", 443, false, "prefix missing"},
      {"10.0.0.0/x", "10.0.0.1", 443, false, "prefix that is no number"},
      {"example.com/8", "example.com", 443, false, "range on a name"},

      {"localhost", "127.0.0.1", 443, false, "a name does not match an IP"},
      {"127.0.0.1", "localhost", 443, false, "an IP does not match a name"},
      {"2.3.4", "1.2.3.4", 443, false, "no suffix matching of IPv4 digits"},
      {"1.2.3.4", "x.1.2.3.4", 443, false, "an IP entry matches the literal only"},
      {"10.0.0.0/8", "ten.example", 443, false, "a range does not match a name"},

      {"[::1,example.com", "example.com", 443, true, "a broken entry does not spoil the rest"},
      {"[::1", "::1", 443, false, "unclosed bracket matches nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NO_PROXY=\"" + std::string(c.noProxy) + "\" host=" + std::string(c.host) + ":" +
                 std::to_string(c.port) + " (" + std::string(c.why) + ")");
    EXPECT_EQ(bypassed(c.noProxy, c.host, c.port), c.expected);
  }
}

TEST(IsLoopbackTest, RecognisesLoopbackHosts) {
  struct Case {
    std::string_view host;
    bool expected;
    std::string_view why;
  };
  const Case cases[] = {
      {"localhost", true, "the name"},
      {"LocalHost.", true, "case and trailing dot ignored"},
      {"api.localhost", true, "a subdomain"},
      {"127.0.0.1", true, "the usual address"},
      {"127.255.255.254", true, "anywhere in 127/8"},
      {"::1", true, "IPv6"},
      {"[::1]", true, "IPv6 bracketed"},
      {"0:0::1", true, "IPv6 written longer"},
      {"localhost.example", false, "localhost as a subdomain of something else"},
      {"mylocalhost", false, "suffix without a dot"},
      {"128.0.0.1", false, "just outside 127/8"},
      {"::2", false, "other IPv6"},
      {"", false, "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " (" + std::string(c.why) + ")");
    EXPECT_EQ(isLoopback(c.host), c.expected);
  }
}

TEST(ProxyForTest, ChoosesFromTheEnvironment) {
  struct Case {
    Environment env;
    std::string_view host;
    std::string_view name;  // of the proxy; empty for direct
    std::string_view why;
  };
  const Case cases[] = {
      {{"", "", "", ""}, "api.example.com", "", "nothing set"},
      {{"upper:1", "", "", ""}, "api.example.com", "upper:1", "HTTPS_PROXY"},
      {{"", "lower:2", "", ""}, "api.example.com", "lower:2", "https_proxy"},
      {{"upper:1", "lower:2", "", ""}, "api.example.com", "upper:1", "upper case first"},
      {{"  ", "lower:2", "", ""}, "api.example.com", "lower:2", "blank counts as unset"},
      {{"upper:1", "", "", ""}, "localhost", "", "loopback name"},
      {{"upper:1", "", "", ""}, "127.0.0.1", "", "loopback IPv4"},
      {{"upper:1", "", "", ""}, "[::1]", "", "loopback IPv6"},
      {{"upper:1", "", "example.com", ""}, "api.example.com", "", "NO_PROXY"},
      {{"upper:1", "", "", "example.com"}, "api.example.com", "", "no_proxy"},
      {{"upper:1", "", " ", "example.com"}, "api.example.com", "", "blank NO_PROXY is unset"},
      {{"upper:1", "", "other.org", "example.com"},
       "api.example.com",
       "upper:1",
       "NO_PROXY shadows no_proxy"},
      {{"upper:1", "", "example.com:8443", ""},
       "api.example.com",
       "upper:1",
       "NO_PROXY entry for another port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Result<std::optional<Proxy>> result = proxyFor(c.env, c.host, 443);
    ASSERT_FALSE(result.failure) << result.failure.text;
    EXPECT_EQ(result.value ? result.value->name() : "", c.name);
  }
}

TEST(ProxyForTest, PassesCredentialsThrough) {
  const Result<std::optional<Proxy>> result = proxyFor(
      Environment{"https://al%20ice:pw@proxy.example:8443", "", "", ""}, "api.example.com", 443);
  ASSERT_FALSE(result.failure) << result.failure.text;
  ASSERT_TRUE(result.value);
  EXPECT_EQ(result.value->scheme, Scheme::Https);
  EXPECT_EQ(result.value->name(), "proxy.example:8443");
  EXPECT_EQ(result.value->userName, "al ice");
  EXPECT_EQ(result.value->password, "pw");
}

TEST(ProxyForTest, FailureNamesTheVariable) {
  const Result<std::optional<Proxy>> upper =
      proxyFor(Environment{"ftp://proxy", "", "", ""}, "example.com", 443);
  EXPECT_EQ(upper.failure.text, "unsupported proxy scheme \"ftp\" in HTTPS_PROXY");
  const Result<std::optional<Proxy>> lower =
      proxyFor(Environment{"", "proxy:0", "", ""}, "example.com", 443);
  ASSERT_TRUE(lower.failure);
  EXPECT_TRUE(lower.failure.text.ends_with(" in https_proxy")) << lower.failure.text;
}

// A broken proxy value only matters to a request that would have used it.
TEST(ProxyForTest, BrokenProxyIgnoredWhenGoingDirect) {
  const Environment env{"ftp://proxy", "", "example.com", ""};
  EXPECT_FALSE(proxyFor(env, "api.example.com", 443).failure);
  EXPECT_FALSE(proxyFor(env, "localhost", 443).failure);
  EXPECT_TRUE(proxyFor(env, "other.org", 443).failure);
}

// Sets the four variables for one test and puts the old values back afterwards.
class ReadEnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

  void SetUp() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const char* value = std::getenv(kNames[i]);
      if (value != nullptr) saved_[i] = value;
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

  std::optional<std::string> saved_[4];
};

TEST_F(ReadEnvironmentTest, ReadsEachVariableAndUnsetAsEmpty) {
  setenv("HTTPS_PROXY", "upper:1", 1);
  unsetenv("https_proxy");
  setenv("NO_PROXY", "example.com", 1);
  setenv("no_proxy", "", 1);
  const Environment env = readEnvironment();
  EXPECT_EQ(env.httpsProxy, "upper:1");
  EXPECT_EQ(env.httpsProxyLower, "");
  EXPECT_EQ(env.noProxy, "example.com");
  EXPECT_EQ(env.noProxyLower, "");
}

}  // namespace
}  // namespace rulechat::proxy
