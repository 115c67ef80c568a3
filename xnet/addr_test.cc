/*
 * Table tests for the address functions, checking the canonical forms documented in addr.h. Each
 * case runs through a parsing function and its text variant. GetOrResolveBindStr gets a fake
 * resolver that records what it is asked, so the test checks both the results and which names were
 * looked up. Only the SystemResolve test uses the real system resolver, and only with numeric
 * hosts.
 */
#include "xnet/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bw::xnet {
namespace {

using namespace std::string_literals;

TEST(GetIP, ReadsAddressesAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::size_t len;  // 0: none
    std::string text;
  } cases[] = {
      {"1.2.3.4", 4, "1.2.3.4"},
      {"[1.2.3.4]", 4, "1.2.3.4"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"[::1]", 16, "::1"},
      {"::", 16, "::"},
      {"::ffff:10.0.0.1", 4, "10.0.0.1"},
      {"[::FFFF:10.0.0.1]", 4, "10.0.0.1"},
      {"::ffff:0a00:0001", 4, "10.0.0.1"},
      {"2001:DB8::0:1", 16, "2001:db8::1"},
      {"[::1", 0, ""},
      {"::1]", 0, ""},
      {"[]", 0, ""},
      {"1", 0, ""},
      {"", 0, ""},
      {"db1", 0, ""},
      {"localhost", 0, ""},
      {"1.2.3", 0, ""},
      {"1.2.3.04", 0, ""},
      {"256.1.1.1", 0, ""},
      {" 1.2.3.4", 0, ""},
      {"1.2.3.4 ", 0, ""},
      {"1.2.3.4\0junk"s, 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"[fe80::1%eth0]", 0, ""},
      {"12345::1", 0, ""},
      {"1::2::3", 0, ""},
      {"::1:2:3:4:5:6:7:8", 0, ""},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    if (c.len == 0) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      EXPECT_EQ(GetIPStr(c.in), "") << c.in;
      continue;
    }
    // ASSERT ends the whole test at the first failing case, because the checks below dereference
    // ip.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->Bytes().size(), c.len) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
    EXPECT_EQ(GetIPStr(c.in), c.text) << c.in;
  }
  auto v4 = GetIP("10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, IP(std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  // Mapped input parses to the same 4-byte value as its plain IPv4 form, so the two compare equal.
  EXPECT_EQ(*GetIP("::ffff:10.0.0.1"), *v4);
}

// The last three cases show that only the ::ffff: prefix gets dotted notation on output. An
// IPv4-compatible address, or any other embedded dotted part, is written back as hex groups.
TEST(IPText, FollowsRFC5952) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8:00AB:000C::1", "2001:db8:ab:c::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // tie: the first run
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::1:2", "::1:2"},          // not dotted, whatever the C library does
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is not mapped
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;

  // A 16-byte mapped address built directly keeps the mixed notation.
  std::array<std::uint8_t, 16> mapped{};
  // Bytes 10 and 11 set to 0xff, with the last four holding the IPv4 address, give the mapped
  // layout. Built through the 16-byte constructor it stays 16 bytes, unlike GetIP's result, and
  // prints in mixed notation.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  EXPECT_EQ(IP(mapped).String(), "::ffff:1.2.3.4");
  EXPECT_EQ(IP(std::array<std::uint8_t, 4>{255, 0, 10, 1}).String(), "255.0.10.1");
}

TEST(GetIPandPort, ReadsAddressAndPortWithoutResolving) {
  // "::1:3306" and "2001:db8::1:443" take the port after the last colon. A port with a sign, a
  // letter, a trailing NUL or a value above 65535 fails. "0:port" fails too, because the
  // any-address form belongs to GetBindStr only.
  struct Case {
    std::string in;
    std::string ip;  // "" for none
    std::uint16_t port;
  } cases[] = {
      {"10.0.0.5:3306", "10.0.0.5", 3306},
      {"[::1]:3306", "::1", 3306},
      {"::1:3306", "::1", 3306},
      {"[::FFFF:10.0.0.1]:3306", "10.0.0.1", 3306},
      {"[1.2.3.4]:80", "1.2.3.4", 80},
      {"1.2.3.4:0", "1.2.3.4", 0},
      {"1.2.3.4:0003306", "1.2.3.4", 3306},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"2001:db8::1:443", "2001:db8::1", 443},
      {"1.2.3.4:", "", 0},
      {"1.2.3.4:70000", "", 0},
      {"1.2.3.4:65536", "", 0},
      {"1.2.3.4:99999999999999999999", "", 0},
      {"1.2.3.4:+80", "", 0},
      {"1.2.3.4:-1", "", 0},
      {"1.2.3.4:8o", "", 0},
      {"1.2.3.4:80\0"s, "", 0},
      {"localhost:3306", "", 0},
      {"db1:3306", "", 0},
      {"0:3306", "", 0},
      {"0:1", "", 0},
      {"1.2.3.4", "", 0},
      {"[::1]", "", 0},
      {"[::1]:", "", 0},
      {"[::1]:80:90", "", 0},
      {"[::1]:80]:90", "", 0},
      {"[1]:80", "", 0},
      {"[fe80::1%eth0]:80", "", 0},
      {"fe80::1%eth0:80", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    IPAndPort r = GetIPandPort(c.in);
    // A failure must give both an empty address and port 0, and the text variant must agree on
    // both.
    EXPECT_EQ(r.ip ? r.ip->String() : "", c.ip) << c.in;
    EXPECT_EQ(r.port, c.port) << c.in;
    HostAndPort s = GetIPandPortStr(c.in);
    EXPECT_EQ(s.host, c.ip) << c.in;
    EXPECT_EQ(s.port, c.port) << c.in;
  }
}

TEST(GetBindStr, WritesCanonicalBindTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0:3306", "[::]:3306"},
      {"0:1", "[::]:1"},
      {"10.0.0.1:0080", "10.0.0.1:80"},
      {"10.0.0.1:3306", "10.0.0.1:3306"},
      {"0.0.0.0:3306", "0.0.0.0:3306"},
      {"[::FFFF:10.0.0.1]:3306", "10.0.0.1:3306"},
      {"[2001:DB8::0:1]:3306", "[2001:db8::1]:3306"},
      {"::1:3306", "[::1]:3306"},
      {"[::]:0", "[::]:0"},
      {"0:", ""},
      {"00:3306", ""},
      {"0:x", ""},
      {"localhost:3306", ""},
      {"10.0.0.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(SplitHostAndPort, AcceptsNamesAndBracketedAddresses) {
  // Names pass through without being resolved, brackets included as in "[db1]"; every failure
  // gives "" and port 0.
  struct Case {
    std::string in, host;
    std::uint16_t port;
  } cases[] = {
      {"db.example:3306", "db.example", 3306},
      {"[fe80::1]:80", "fe80::1", 80},
      {"[db1]:3306", "db1", 3306},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {":3306", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"host:99999", "", 0},
      {"host:3x", "", 0},
      {"a b:1", "", 0},
      {"a,b:1", "", 0},
      {"x@y:1", "", 0},
      {"a!b:1", "", 0},
      {"[]:80", "", 0},
      {"[a[b]:80", "", 0},
      {"[[a]]:80", "", 0},
  };
  for (const auto& c : cases) {
    HostAndPort r = SplitHostAndPort(c.in);
    EXPECT_EQ(r.host, c.host) << c.in;
    EXPECT_EQ(r.port, c.port) << c.in;
  }
}

TEST(GetOrResolveBindStr, ResolvesOnlyNames) {
  std::vector<std::string> asked;
  // The fake records each name it is asked for. db2's answer mixes a padded IPv6 text, a
  // non-address, a mapped address and a zoned one, so the filtering and canonical rewriting of
  // resolved texts can be seen.
  auto resolver = [&](const std::string& host) -> std::vector<std::string> {
    asked.push_back(host);
    if (host == "db1") return {"10.0.0.2", "fe80::2"};
    if (host == "db2") return {"fe80::0002", "not-an-ip", "::ffff:10.0.0.3", "fe80::1%eth0"};
    return {};
  };
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1:3306", {"10.0.0.1:3306"}},
      {"0:3306", {"[::]:3306"}},
      {"db1:3306", {"10.0.0.2:3306", "[fe80::2]:3306"}},
      {"[db1]:0", {"10.0.0.2:0", "[fe80::2]:0"}},
      {"db2:3306", {"[fe80::2]:3306", "10.0.0.3:3306"}},
      {"nowhere:3306", {}},
      {"db1:", {}},
      {"db 1:3306", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOrResolveBindStr(c.in, resolver), c.want) << c.in;
  // Literal inputs never reach the resolver, and "db1:" and "db 1:3306" fail in SplitHostAndPort
  // first. "db1" is asked twice, once for each case that names it.
  EXPECT_EQ(asked, (std::vector<std::string>{"db1", "db1", "db2", "nowhere"}));
}

TEST(SystemResolve, ReadsNumericHostsAndRefusesNUL) {
  // The system resolver returns numeric hosts as the same text, so this needs no name service.
  EXPECT_EQ(SystemResolve("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(SystemResolve("::1"), std::vector<std::string>{"::1"});
  // The literal suffix keeps the NUL and the text after it, and SystemResolve refuses that before
  // calling getaddrinfo.
  EXPECT_TRUE(SystemResolve("127.0.0.1\0evil"s).empty());
  EXPECT_TRUE(SystemResolve("").empty());
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:3306"), std::vector<std::string>{"127.0.0.1:3306"});
}

}  // namespace
}  // namespace bw::xnet
