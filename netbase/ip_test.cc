/*
 * Checks ParseCIDR against a table of networks, each with addresses that must fall inside or
 * outside it.
 */
#include "netbase/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bw::netbase {
namespace {

TEST(ParseCIDR, ReadsNetworksAndMatchesTheirAddresses) {
  struct Case {
    std::string net;
    std::vector<std::string> inside, outside;  // both empty: not a network
  } cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.255.1.2", "::ffff:10.9.9.9"}, {"11.0.0.1", "::a00:1"}},
      {"10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4"}},
      {"0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
      {"192.168.1.128/25", {"192.168.1.200"}, {"192.168.1.127"}},
      {"2001:db8::/32", {"2001:db8:1::5"}, {"2001:db9::1", "32.1.13.184"}},
      // In IPv6 form an IPv4-mapped network never holds plain IPv4 addresses.
      {"::ffff:10.0.0.0/104", {}, {"10.0.0.1"}},
      {"10.0.0.0/33", {}, {}},
      {"10.0.0.0/08", {}, {}},
      {"10.0.0.0/-1", {}, {}},
      {"10.0.0.0/", {}, {}},
      {"10.0.0.0", {}, {}},
      {"300.1.1.1/8", {}, {}},
      {"[::1]/128", {}, {}},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.net);
    if (c.inside.empty() && c.outside.empty()) {
      EXPECT_FALSE(net) << c.net;
      continue;
    }
    ASSERT_TRUE(net) << c.net;
    for (const auto& a : c.inside) EXPECT_TRUE(net->Contains(*ParseIP(a))) << c.net << " " << a;
    for (const auto& a : c.outside) EXPECT_FALSE(net->Contains(*ParseIP(a))) << c.net << " " << a;
  }
  // ParseIP refuses brackets, which is why "[::1]/128" is not a network.
  EXPECT_FALSE(ParseIP("[::1]"));
  EXPECT_TRUE(ParseIP("::1"));
}

}  // namespace
}  // namespace bw::netbase
