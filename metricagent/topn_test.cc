/*
 * Table tests for GetTopFloat and GetArrayTopFloat, plus isZero and add of SizesFloat. Each case
 * is compared whole, map against map, so a missing or extra "other" entry fails as clearly as a
 * wrong value.
 */
#include "metricagent/topn.h"

#include <gtest/gtest.h>

#include <cctype>

namespace bw::metricagent {
namespace {

TEST(GetTopFloat, Cases) {
  struct Case {
    const char* what;
    NamedSizes in;
    int n;
    NamedSizes want;
  } cases[] = {
      {"ties go to the name that sorts first", {{"a", 5}, {"b", 3}, {"c", 3}, {"d", 1}}, 2,
       {{"a", 5}, {"b", 3}, {"other", 4}}},
      {"n above the count keeps all, no other", {{"a", 5}, {"b", 3}}, 10, {{"a", 5}, {"b", 3}}},
      {"non-positive entries are dropped", {{"a", 5}, {"z", 0}, {"y", -4}, {"b", 1}}, 1, {{"a", 5}, {"other", 1}}},
      {"an empty name always goes to other", {{"", 100}, {"a", 1}}, 5, {{"a", 1}, {"other", 100}}},
      {"n 0: everything in other", {{"a", 5}, {"b", 3}, {"c", -1}}, 0, {{"other", 8}}},
      {"zeros only: empty", {{"a", 0}, {"b", 0}}, 0, {}},
      {"empty input", {}, 3, {}},
      {"a kept input other is summed with the rest", {{"other", 10}, {"a", 9}, {"b", 1}}, 2,
       {{"other", 11}, {"a", 9}}},
      {"byte order: upper case sorts first", {{"a", 2}, {"A", 2}, {"\xc3\xa9", 2}}, 1,
       {{"A", 2}, {"other", 4}}},
      {"negative n counts as 0", {{"a", 1}}, -3, {{"other", 1}}},
  };
  // The table passes no rename, so it checks ranking, dropping and summing alone; renaming has its
  // own tests below.
  for (const Case& c : cases) {
    EXPECT_EQ(GetTopFloat(c.in, nullptr, c.n), c.want) << c.what;
  }
}

TEST(GetTopFloat, RenameSumsNamesThatMeetAndDropsNonPositive) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // Each char goes through unsigned char first, because std::tolower is undefined for negative
    // values other than EOF.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  NamedSizes in = {{"A", 3}, {"a", 4}, {"B", 5}, {"b", -9}, {"C", 1}};
  // A 3 and a 4 merge into a 7; B 5 becomes b 5, and b -9 is dropped before merging; C becomes c
  // 1. With n 1, a 7 is kept and other is 5 + 1 = 6.
  EXPECT_EQ(GetTopFloat(in, lower, 1), (NamedSizes{{"a", 7}, {"other", 6}}));
}

// Shorthand so the tables can write vectors inline.
SizesFloat v(std::vector<double> x) { return SizesFloat(std::move(x)); }

TEST(SizesFloat, ZeroAndAdd) {
  EXPECT_TRUE(SizesFloat().isZero());
  // {0, -1} has no element above 0, so it counts as zero.
  EXPECT_TRUE(v({0, -1}).isZero());
  EXPECT_FALSE(v({0, 0.5}).isZero());
  SizesFloat s = v({1, 2, 3});
  // -5 and 0 add nothing and 4 adds to the last element: {1,2,3} becomes {1,2,7}.
  s.add(v({-5, 0, 4}));
  EXPECT_EQ(s, v({1, 2, 7}));
}

TEST(GetArrayTopFloat, Cases) {
  struct Case {
    const char* what;
    NamedSizeVectors in;
    int n;
    NamedSizeVectors want;
  } cases[] = {
      {"the largest of each kind, with full vectors; the rest summed, positives only",
       {{"a", v({10, 1})}, {"b", v({1, 10})}, {"c", v({5, -2})}, {"d", v({2, 3})}},
       1,
       {{"a", v({10, 1})}, {"b", v({1, 10})}, {"other", v({7, 3})}}},
      {"one name largest in both kinds", {{"a", v({10, 10})}, {"b", v({1, 1})}}, 1,
       {{"a", v({10, 10})}, {"other", v({1, 1})}}},
      {"a zero vector never makes an other", {{"a", v({10, 1})}, {"z", v({0, -1})}}, 1, {{"a", v({10, 1})}}},
      {"an input other is never kept as such", {{"other", v({100, 100})}, {"a", v({1, 1})}}, 1,
       {{"other", v({101, 101})}}},
      {"an input other takes a place of the top", {{"other", v({100, 100})}, {"a", v({1, 1})}}, 2,
       {{"a", v({1, 1})}, {"other", v({100, 100})}}},
      {"n 0", {{"a", v({1, 2})}, {"b", v({3, -4})}}, 0, {{"other", v({4, 2})}}},
      {"n 0 with zeros only", {{"a", v({0, 0})}}, 0, {}},
      {"width 0", {{"a", v({})}}, 3, {}},
      {"empty", {}, 3, {}},
  };
  // In the first case, kind 0 ranks a 10, c 5, d 2, b 1 and keeps a, while kind 1 ranks b 10, d 3,
  // a 1 and keeps b. The rest is c {5,-2} and d {2,3}; summing positives only gives {7,3}.
  for (const Case& c : cases) {
    EXPECT_EQ(GetArrayTopFloat(c.in, nullptr, c.n), c.want) << c.what;
  }
}

TEST(GetArrayTopFloat, RenameMergesAndSkipsZeroVectors) {
  auto firstChar = [](std::string_view s) { return std::string(s.substr(0, 1)); };
  NamedSizeVectors in = {{"x1", v({1, 2})}, {"x2", v({3, -1})}, {"y", v({0, 0})}, {"z", v({1, 1})}};
  // x1 {1,2} is copied under x and x2 {3,-1} adds only its 3, giving {4,2}. y is a zero vector and
  // is skipped. With n 1, x wins both kinds and z goes to other.
  EXPECT_EQ(GetArrayTopFloat(in, firstChar, 1), (NamedSizeVectors{{"x", v({4, 2})}, {"other", v({1, 1})}}));
}

}  // namespace
}  // namespace bw::metricagent
