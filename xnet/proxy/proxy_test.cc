#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/env/env.h"
#include "xnet/proxy/fakes_test.h"
#include "xnet/proxy/proxy_internal.h"
#include "xnet/proxy/socks5_internal.h"

namespace bw::xnet::proxy {
namespace {

namespace env = ::bw::testing::env;
using testing::FakeDialer;

TEST(FromURL, MakesSocksDialersAndRefusesBadURLs) {
  auto forward = std::make_shared<FakeDialer>();
  struct Case {
    std::string url;
    std::string addr;  // "" when an error is expected
    std::string user;
    std::string error;
  } cases[] = {
      {"socks5://proxy.example:1080", "proxy.example:1080", "", ""},
      {"socks://proxy.example", "proxy.example:1080", "", ""},
      {"SOCKS5://u:p@proxy.example:9050", "proxy.example:9050", "u", ""},
      {"socks5://[::1]", "[::1]:1080", "", ""},
      {"socks5://h:0", "", "", "proxy: invalid port in h:0"},
      {"socks5://h:65536", "", "", "proxy: invalid port in h:65536"},
      {"socks5://h:", "", "", "proxy: invalid port in h:"},
      {"socks5://::1", "", "", "proxy: invalid Host ::1"},
      {"http://proxy.example:3128", "", "", "proxy: unknown scheme: http"},
      {"ftp://proxy.example", "", "", "proxy: unknown scheme: ftp"},
      {"socks5:proxy.example", "", "", "proxy: invalid URL"},
      {"//proxy.example:1080", "", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto url = netbase::ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    auto d = FromURL(*url, forward);
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().Text(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(d) << c.url << ": " << d.error().Text();
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr) << c.url;
    EXPECT_EQ(s->addr(), c.addr) << c.url;
    EXPECT_EQ(s->user(), c.user) << c.url;
    EXPECT_EQ(s->network(), "tcp");
    EXPECT_EQ(s->forward(), forward);
  }
}

// Saves and clears the proxy variables, restoring them afterwards.
class ProxyEnv : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  env::SavedVariables saved_{kNames, env::SavedVariables::Start::kUnset};
};

socks5* asSocks(const DialerPtr& d) { return dynamic_cast<socks5*>(d.get()); }

TEST_F(ProxyEnv, NoVariableGivesTheDirectDialerItself) {
  EXPECT_EQ(FromEnvironment(), DirectDialer());
  Set("SOCKS_SERVER", "");
  Set("ALL_PROXY", "http://proxy.example:3128");  // not a SOCKS proxy: passed over
  Set("all_proxy", "socks5://h:0");               // unusable: passed over
  EXPECT_EQ(FromEnvironment(), DirectDialer());
}

TEST_F(ProxyEnv, VariablesAreTriedInOrder) {
  struct Case {
    const char *socks_server, *all_proxy_upper, *all_proxy_lower;
    std::string addr, user;
    bool offers_password;
  } cases[] = {
      {"proxy.example:1080", "socks5://other:1", nullptr, "proxy.example:1080", "", false},
      {"proxy.example", nullptr, nullptr, "proxy.example:1080", "", false},
      {"", "socks5://u:p@proxy.example:9050", nullptr, "proxy.example:9050", "u", true},
      {nullptr, "http://proxy.example:3128", "socks5://second:1081", "second:1081", "", false},
      {"10.0.0.1:1080", nullptr, nullptr, "10.0.0.1:1080", "", false},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"SOCKS_SERVER", c.socks_server}, std::pair{"ALL_PROXY", c.all_proxy_upper},
                               std::pair{"all_proxy", c.all_proxy_lower}}) {
      if (value) {
        Set(name, value);
      } else {
        ::unsetenv(name);
      }
    }
    auto d = FromEnvironment();
    auto* s = asSocks(d);
    ASSERT_NE(s, nullptr) << c.addr;
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->user(), c.user);
    EXPECT_EQ(s->OffersPassword(), c.offers_password);
    EXPECT_EQ(s->forward(), DirectDialer());
  }
}

TEST_F(ProxyEnv, NoProxyListsDestinationsThatGoDirect) {
  Set("SOCKS_SERVER", "proxy.example:1080");
  Set("NO_PROXY", " 10.0.0.0/8, *.internal ,db1,300.1.1.1/8,");
  Set("no_proxy", "everything.else");  // ignored while NO_PROXY is set
  auto d = FromEnvironment();
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);

  struct Case {
    std::string address;
    bool direct;
  } cases[] = {
      {"10.1.2.3:443", true},  {"db1:443", true},          {"api.internal:443", true},
      {"internal:443", true},  {"DB1:443", false},         {"8.8.8.8:443", false},
      {"300.1.1.1:443", false}, {"everything.else:443", false}, {"[::ffff:10.9.9.9]:443", true},
  };
  for (const auto& c : cases) {
    auto hp = netbase::SplitHostPort(c.address);
    ASSERT_TRUE(hp);
    EXPECT_EQ(per_host->DialerFor(hp->host) == DirectDialer(), c.direct) << c.address;
    // The same choice as HTTP requests see it.
    auto hop = d->ProxyFor("tcp", c.address);
    ASSERT_TRUE(hop) << c.address;
    EXPECT_EQ(!hop->has_value(), c.direct) << c.address;
    if (hop->has_value()) {
      EXPECT_EQ((*hop)->addr, "proxy.example:1080");
    }
  }
  EXPECT_FALSE(netbase::ParseCIDR("300.1.1.1/8"));
}

TEST_F(ProxyEnv, LowerCaseNoProxyCountsOnlyWithoutUpperCase) {
  Set("SOCKS_SERVER", "proxy.example:1080");
  Set("NO_PROXY", "");
  Set("no_proxy", "db1");
  auto d = FromEnvironment();
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->DialerFor("db1"), DirectDialer());

  Set("no_proxy", "");
  EXPECT_NE(asSocks(FromEnvironment()), nullptr);  // no exceptions: the SOCKS dialer itself
  EXPECT_EQ(fromEnvironment("ALL_PROXY"), nullptr);
}

TEST(PerHost, DialsTheWholeAddressWithTheChosenDialer) {
  auto def = std::make_shared<FakeDialer>();
  auto bypass = std::make_shared<FakeDialer>();
  auto p = NewPerHost(def, bypass);
  // Only "*." items are zones: ".zone.example" is a host name that no
  // destination ever equals.
  p->AddFromString("192.168.0.0/16,2001:db8::/32,10.0.0.1,::1,*.corp.example.,.zone.example,host.example.,bad/cidr");

  struct Case {
    std::string address;
    bool bypassed;
  } cases[] = {
      {"192.168.4.5:80", true},       {"[2001:db8:1::5]:80", true},    {"10.0.0.1:3306", true},
      {"[::ffff:10.0.0.1]:3306", true}, {"[::1]:80", true},             {"10.0.0.2:3306", false},
      {"a.corp.example:80", true},     {"corp.example:80", true},       {"xcorp.example:80", false},
      {"zone.example:80", false},      {"host.example:80", true},       {"www.host.example:80", false},
      {"bad:80", false},               {"Host.example:80", false},
  };
  for (const auto& c : cases) {
    def->dials.clear();
    bypass->dials.clear();
    ASSERT_TRUE(p->Dial("tcp", c.address)) << c.address;
    auto& used = c.bypassed ? bypass->dials : def->dials;
    ASSERT_EQ(used.size(), 1u) << c.address;
    EXPECT_EQ(used[0].first, "tcp");
    EXPECT_EQ(used[0].second, c.address);
    EXPECT_EQ((c.bypassed ? def : bypass)->dials.size(), 0u) << c.address;
  }
  auto bad = p->Dial("tcp", "no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "address no-port: missing port in address");
}

TEST(ProxyFor, ASocksProxyReachedThroughAnotherCannotBeDescribed) {
  auto inner = SOCKS5("tcp", "inner:1080", std::nullopt, std::make_shared<FakeDialer>());
  auto outer = SOCKS5("tcp", "outer:1080", Auth{"u", "p"}, inner);
  auto hop = outer->ProxyFor("tcp", "db1:3306");
  ASSERT_FALSE(hop);
  EXPECT_EQ(hop.error().Text(), "proxy: SOCKS5 proxy at outer:1080 is itself reached through a proxy");

  auto direct = inner->ProxyFor("tcp", "db1:3306");
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*direct)->addr, "inner:1080");
  EXPECT_EQ((*direct)->user, "");
}

}  // namespace
}  // namespace bw::xnet::proxy
