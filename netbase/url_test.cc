#include "netbase/url.h"

#include <gtest/gtest.h>

namespace bw::netbase {
namespace {

TEST(ParseURL, SplitsTheParts) {
  struct Case {
    std::string in;
    std::string scheme, opaque, host, hostname, port, path, query;
    std::optional<Userinfo> user;
  } cases[] = {
      {"socks5://u:p@proxy.example:1080", "socks5", "", "proxy.example:1080", "proxy.example", "1080", "", "",
       Userinfo{"u", "p", true}},
      {"SOCKS://proxy.example", "socks", "", "proxy.example", "proxy.example", "", "", "", std::nullopt},
      {"http://u@[::1]:3128/p%20q?a=b", "http", "", "[::1]:3128", "::1", "3128", "/p q", "a=b",
       Userinfo{"u", "", false}},
      {"http://u%3Ax:@h", "http", "", "h", "h", "", "", "", Userinfo{"u:x", "", true}},
      {"http://h:", "http", "", "h:", "h", "", "", "", std::nullopt},
      // A scheme-less host:port reads as scheme and opaque part.
      {"proxy.example:3128", "proxy.example", "3128", "", "", "", "", "", std::nullopt},
      {"Auto", "", "", "", "", "", "Auto", "", std::nullopt},
      {"//h:1/x", "", "", "h:1", "h", "1", "/x", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    ASSERT_EQ(u->user.has_value(), c.user.has_value()) << c.in;
    if (c.user) {
      EXPECT_EQ(u->user->username, c.user->username) << c.in;
      EXPECT_EQ(u->user->password, c.user->password) << c.in;
      EXPECT_EQ(u->user->has_password, c.user->has_password) << c.in;
    }
  }
}

TEST(ParseURL, ErrorsQuoteTheURLWithoutItsPassword) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"10.0.0.1:1080", R"(parse "10.0.0.1:1080": first path segment in URL cannot contain colon)"},
      {"::", R"(parse "::": missing protocol scheme)"},
      {"http://h:x", R"(parse "http://h:x": invalid port ":x" after host)"},
      {"http://u:secret@h:x", R"(parse "http://u:xxxxx@h:x": invalid port ":x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h h", R"(parse "http://h h": invalid character " " in host name)"},
      {"http://u:p w@h", R"(parse "http://u:xxxxx@h": invalid userinfo)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      // A password holding '#', '/' or a blank ends the authority early; no
      // piece of it may show, neither in the URL nor in the reason.
      {"http://u:pa#ss@h:1080", R"(parse "http://u:xxxxx": invalid port ":xxxxx" after host)"},
      {"http://user:pa/ss@proxy:3128", R"(parse "http://user:xxxxx@proxy:3128": invalid port ":xxxxx" after host)"},
      {"http://u:p w/x@h", R"(parse "http://u:xxxxx@h": invalid port ":xxxxx" after host)"},
      {"http://u:a%zzb@h", R"(parse "http://u:xxxxx@h": invalid URL escape "xxxxx")"},
      {"http://u%zz:p@h", R"(parse "http://u%zz:xxxxx@h": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Text(), c.error) << c.in;
  }
}

TEST(RedactedURL, MasksOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"socks5://u:p@proxy:1080", "socks5://u:xxxxx@proxy:1080"},
      {"socks5://u:secret@socks.example:1080", "socks5://u:xxxxx@socks.example:1080"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:pa/ss?#@proxy:3128/", "http://user:xxxxx@proxy:3128/"},  // unescaped '/' in the password
      {"http://user:p@ss@proxy", "http://user:xxxxx@proxy"},
      {"u:p@proxy:1080", "u:xxxxx@proxy:1080"},
      {"http://u:@proxy", "http://u:xxxxx@proxy"},  // an empty password, masked all the same
      {"socks5://u@proxy:1080", "socks5://u@proxy:1080"},
      {"http://proxy:3128/", "http://proxy:3128/"},
      {"auto", "auto"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedURL(c.in), c.want) << c.in;
}

TEST(SplitHostPort, FollowsTheAddressRules) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"db1:443", "db1", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {"h:", "h", "", ""},
      {":1080", "", "1080", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace bw::netbase
