#include "metricagent/password.h"

#include <gtest/gtest.h>

#include <set>

namespace bw::metricagent::password {
namespace {

TEST(Generate, LengthAndAlphabet) {
  ASSERT_EQ(kAlphabet.size(), 64u);
  auto empty = Generate(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = Generate(16);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 16u);
    for (char c : *p) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  // 3200 draws reach every one of the 64 characters (a miss is ~1e-20 likely).
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace bw::metricagent::password
