/*
 * Table tests for the binding parser with a fixed resolver, and a check that printing a parsed
 * list reads back to the same value.
 */
#include "sys/ps/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bw::sys::ps {
namespace {

// Only db2 resolves, to one IPv6 and one IPv4 address; every other name gives none, which fails
// the parse.
std::vector<std::string> fakeResolve(const std::string& host) {
  if (host == "db2") return {"fe80::2", "10.0.0.2"};
  return {};
}

TEST(ParseBindings, ReadsListsAndNamespaces) {
  struct Case {
    std::string in;
    bool resolve;
    bool ok;
    std::string ns, binds;
  } cases[] = {
      {"10.0.0.6:3306,10.0.0.5:3306", false, true, "", "10.0.0.6:3306,10.0.0.5:3306"},
      {"10.0.0.6:3306,10.0.0.5:3306", true, true, "", "10.0.0.5:3306,10.0.0.6:3306"},
      {"[::FFFF:10.0.0.1]:3306,0:0080", false, true, "", "10.0.0.1:3306,[::]:80"},
      {"ns@(10.0.0.5:3306)", false, true, "ns", "10.0.0.5:3306"},
      {"ns@(10.0.0.5:3306,[2001:DB8::1]:3306)", false, true, "ns", "10.0.0.5:3306,[2001:db8::1]:3306"},
      {"db2:3306,10.0.0.9:3306", true, true, "", "10.0.0.2:3306,10.0.0.9:3306,[fe80::2]:3306"},
      {"ns@(db2:3306)", true, true, "ns", "10.0.0.2:3306,[fe80::2]:3306"},
      {"db2:3306", false, false, "", ""},
      {"nowhere:3306", true, false, "", ""},
      {"10.0.0.5:3306,nowhere:3306", true, false, "", ""},
      {"10.0.0.5:3306, 10.0.0.6:3306", false, false, "", ""},
      {"10.0.0.5:3306, 10.0.0.6:3306", true, false, "", ""},
      {"10.0.0.5:3306,", false, false, "", ""},
      {",10.0.0.5:3306", true, false, "", ""},
      {"", false, false, "", ""},
      {"", true, false, "", ""},
      {"@(10.0.0.5:3306)", false, false, "", ""},
      {"ns@()", false, false, "", ""},
      {"ns@(10.0.0.5:3306", false, false, "", ""},
      {"ns@10.0.0.5:3306", false, false, "", ""},
      {"ns@(10.0.0.5:3306)@(10.0.0.6:3306)", false, false, "", ""},
      {"ns@(10.0.0.5:3306))", false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, c.resolve, fakeResolve);
    ASSERT_EQ(b.has_value(), c.ok) << c.in << " resolve=" << c.resolve;
    if (!b) continue;
    EXPECT_EQ(b->ns, c.ns) << c.in;
    EXPECT_EQ(b->GetBinds(), c.binds) << c.in;
  }
}

TEST(Bindings, StringReadsBackToTheSameBindings) {
  // These use no resolve, so the list keeps its order and the printed text can match the input
  // exactly.
  for (const char* in : {"ns@(10.0.0.5:3306)", "ns@(10.0.0.6:3306,[::1]:1)", "10.0.0.6:3306,[::]:3306"}) {
    auto b = ParseBindings(in, false);
    ASSERT_TRUE(b) << in;
    EXPECT_EQ(b->String(), in);
    EXPECT_EQ(ParseBindings(b->String(), false), b) << in;
  }
  // An empty Bindings prints as empty text, though the parser never returns one.
  EXPECT_EQ(Bindings{}.GetBinds(), "");
  EXPECT_EQ(Bindings{}.String(), "");
  EXPECT_EQ((Bindings{{"10.0.0.1:1"}, ""}).String(), "10.0.0.1:1");
}

}  // namespace
}  // namespace bw::sys::ps
