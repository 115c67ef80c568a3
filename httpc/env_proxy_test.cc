#include "httpc/env_proxy.h"

#include <gtest/gtest.h>

namespace bw::httpc {
namespace {

TEST(ProxyFromConfig, PicksTheProxyPerDestination) {
  struct Case {
    EnvProxyConfig config;
    std::string scheme, host;
    int port;
    std::string want;  // proxy URL, "" for direct
  } cases[] = {
      {{"proxy:3128", "", ""}, "http", "api.example", 80, "http://proxy:3128"},
      {{"proxy:3128", "", ""}, "https", "api.example", 443, "http://proxy:3128"},
      {{"http-proxy:1", "https-proxy:2", ""}, "https", "api.example", 443, "http://https-proxy:2"},
      {{"", "https-proxy:2", ""}, "http", "api.example", 80, ""},
      {{"https://proxy", "", ""}, "http", "api.example", 80, "https://proxy:443"},
      {{"socks5://u:p@proxy", "", ""}, "http", "api.example", 80, "socks5h://proxy:1080"},
      {{"http://[::1]", "", ""}, "http", "api.example", 80, "http://[::1]:80"},
      {{"proxy:3128", "", ""}, "http", "localhost", 80, ""},
      {{"proxy:3128", "", ""}, "http", "127.0.0.2", 80, ""},
      {{"proxy:3128", "", ""}, "http", "::1", 80, ""},
      {{"proxy:3128", "", "*"}, "http", "api.example", 80, ""},
      {{"proxy:3128", "", "example.com"}, "http", "example.com", 80, ""},
      {{"proxy:3128", "", "example.com"}, "http", "www.Example.COM", 80, ""},
      {{"proxy:3128", "", "example.com"}, "http", "notexample.com", 80, "http://proxy:3128"},
      {{"proxy:3128", "", ".example.com"}, "http", "example.com", 80, "http://proxy:3128"},
      {{"proxy:3128", "", "*.example.com"}, "http", "a.example.com", 80, ""},
      {{"proxy:3128", "", "*.example.com"}, "http", "example.com", 80, "http://proxy:3128"},
      {{"proxy:3128", "", "example.com:8080"}, "http", "example.com", 80, "http://proxy:3128"},
      {{"proxy:3128", "", "example.com:8080"}, "http", "example.com", 8080, ""},
      {{"proxy:3128", "", " 10.0.0.0/8 , 192.168.1.1"}, "http", "10.2.3.4", 80, ""},
      {{"proxy:3128", "", "10.0.0.0/8,192.168.1.1"}, "http", "192.168.1.1", 80, ""},
      {{"proxy:3128", "", "10.0.0.0/8,192.168.1.1"}, "http", "192.168.1.2", 80, "http://proxy:3128"},
      {{"proxy:3128", "", "[2001:db8::1]:443"}, "https", "2001:db8::1", 443, ""},
      {{"proxy:3128", "", "10.0.0.0/8"}, "http", "10.example", 80, "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    auto f = ProxyFromConfig(c.config);
    auto p = f(Target{c.scheme, c.host, c.port});
    ASSERT_TRUE(p) << c.host << ": " << p.error().Text();
    EXPECT_EQ(p->url, c.want) << c.config.http_proxy << " " << c.config.no_proxy << " " << c.host << ":" << c.port;
  }
}

TEST(ProxyFromConfig, CarriesCredentialsAndHidesThemInErrors) {
  auto p = ProxyFromConfig({"http://user:pa%40ss@proxy:3128", "", ""})(Target{"http", "h", 80});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://proxy:3128");
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "pa@ss");

  auto bad = ProxyFromConfig({"http://user:secret@proxy:x", "", ""})(Target{"http", "h", 80});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            R"(invalid proxy address "http://user:xxxxx@proxy:x": parse "http://user:xxxxx@proxy:x": )"
            R"(invalid port ":x" after host)");
  auto ftp = ProxyFromConfig({"ftp://proxy", "", ""})(Target{"http", "h", 80});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), R"(invalid proxy address "ftp://proxy": unsupported scheme "ftp")");
}

}  // namespace
}  // namespace bw::httpc
