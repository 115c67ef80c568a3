/*
 * Runs the version parser and comparisons through table cases. Each parse case goes through New or
 * NewGeneric, and either the normalised text or the error text is compared with the expected
 * string. Further tests check that Padded falls back to width 4, and that Compare, the three
 * comparison methods and the order of the padded texts all agree. They also check that a failed
 * Set keeps the old value and that Must throws a logic_error carrying the parse error text.
 */
#include "core/version/version.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace bw::core::version {
namespace {

// One case type serves both parse tables; ok chooses whether want is matched against String() or
// against the error's Text().
struct ParseCase {
  const char* in;
  const char* want;  // normalised text, or the error text when the parse fails
  bool ok;
};

TEST(Version, StrictParse) {
  const ParseCase cases[] = {
      {"5.7.21", "5.7.21", true},
      {"05.07.01", "5.7.1", true},
      {"+5.7.1", "5.7.1", true},
      {"-0.0.0", "0.0.0", true},
      {"9999.9999.9999", "9999.9999.9999", true},
      {"5.7", "invalid version string '5.7'", false},
      {"5.7.10000", "invalid version string '5.7.10000'", false},
      {"5.7.-1", "invalid version string '5.7.-1'", false},
      {"5.7.21.4", "invalid version string '5.7.21.4'", false},
      {"5.7.21-log", "invalid version string '5.7.21-log'", false},
      {"5..7", "invalid version string '5..7'", false},
      {"5.7.+", "invalid version string '5.7.+'", false},
      {" 5.7.1", "invalid version string ' 5.7.1'", false},
      {"5.7.99999999999999999999", "invalid version string '5.7.99999999999999999999'", false},
      {"", "invalid version string ''", false},
  };
  for (const auto& c : cases) {
    auto v = New(c.in);
    // ASSERT rather than EXPECT, so a wrong outcome stops before the next line reads the side of
    // the result that is not there.
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? v->String() : v.error().Text(), c.want) << c.in;
  }
}

// The lenient parser cuts the text first, so "abc" and "+5.7.1" cut to nothing and report ''.
// "5.7.10000-log" reports the cut text '5.7.10000'. "5.7." fails on its empty third part, while
// the trailing empty fourth part of "5.7.21." is never looked at.
TEST(Version, LenientParse) {
  const ParseCase cases[] = {
      {"5.7.21-log", "5.7.21", true},
      {"10.1.26-MariaDB-0+deb9u1", "10.1.26", true},
      {"8.0", "8.0.0", true},
      {"8", "8.0.0", true},
      {"5.7.21.4", "5.7.21", true},
      {"5.7.21.", "5.7.21", true},  // only the first three parts are looked at
      {"008.00.0035", "8.0.35", true},
      {"abc", "invalid version string ''", false},
      {"", "invalid version string ''", false},
      {"5..7", "invalid version string '5..7'", false},
      {"5.7.", "invalid version string '5.7.'", false},
      {".5.7", "invalid version string '.5.7'", false},
      {"5.7.10000-log", "invalid version string '5.7.10000'", false},
      {"+5.7.1", "invalid version string ''", false},
  };
  for (const auto& c : cases) {
    auto v = NewGeneric(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? v->String() : v.error().Text(), c.want) << c.in;
  }
}

// Width 0 and -3 fall back to 4. Width 1 prints the bare numbers, because every number already has
// at least one digit.
TEST(Version, Padded) {
  const Version v = Must("5.7.21");
  struct Case {
    int width;
    const char* want;
  } cases[] = {
      {2, "05.07.21"}, {4, "0005.0007.0021"}, {0, "0005.0007.0021"},
      {-3, "0005.0007.0021"}, {1, "5.7.21"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.Padded(c.width), c.want) << c.width;
  EXPECT_EQ(v.Padded(), "0005.0007.0021");
  EXPECT_EQ(Version().String(), "0.0.0");
}

// The first pair shows why padding matters: as plain text "5.10.0" sorts below "5.9.9", but
// "0005.0010.0000" sorts above "0005.0009.0009".
TEST(Version, OrdersNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"5.10.0", "5.9.9", 1},
      {"5.9.9", "5.10.0", -1},
      {"10.0.5", "5.6.3", 1},
      {"5.7.21", "05.7.21", 0},
      {"5.7.21", "5.7.22", -1},
  };
  for (const auto& c : cases) {
    const Version a = Must(c.a), b = Must(c.b);
    EXPECT_EQ(Compare(a, b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(a.LessThan(b), c.want == -1) << c.a << " vs " << c.b;
    EXPECT_EQ(a.EqualTo(b), c.want == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a.GreaterThan(b), c.want == 1) << c.a << " vs " << c.b;
    // Checks that the order of the padded strings agrees with Compare, which the header states as
    // the comparison rule.
    EXPECT_EQ(a.Padded().compare(b.Padded()) > 0, c.want == 1);
  }
}

// "5.7" has only two parts, so Set fails and 5.6.3 stays. "08.0.01" then normalises to 8.0.1, and
// Padded(2) gives "08.00.01".
TEST(Version, SetKeepsTheOldValueOnError) {
  Version v = Must("5.6.3");
  auto st = v.Set("5.7");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid version string '5.7'");
  EXPECT_EQ(v.String(), "5.6.3");
  ASSERT_TRUE(v.Set("08.0.01").has_value());
  EXPECT_EQ(v.String(), "8.0.1");
  EXPECT_EQ(v.Padded(2), "08.00.01");
}

TEST(Version, MustFailsLoudly) {
  EXPECT_EQ(Must("10.0.5").String(), "10.0.5");
  try {
    Must("5.6");
    // Reached only if Must returned instead of throwing.
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "invalid version string '5.6'");
  }
}

}  // namespace
}  // namespace bw::core::version
