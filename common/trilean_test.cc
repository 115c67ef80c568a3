/*
 * Checks Trilean's text and predicates for every defined code plus one out-of-range byte, then
 * that each setter stores its code and that a copy keeps the value.
 */
#include "common/trilean.h"

#include <gtest/gtest.h>

namespace bw::common {
namespace {

TEST(TrileanTest, TextAndPredicates) {
  struct Case {
    std::uint8_t v;
    const char* text;
    bool initialized, known, isTrue, isFalse, unknown;
  };
  // The byte 7 shows that an out-of-range value counts as initialized and known, yet is neither
  // true, false nor unknown.
  const Case cases[] = {
      {0, "uninitialized", false, false, false, false, false},
      {1, "unknown", true, false, false, false, true},
      {2, "false", true, true, false, true, false},
      {3, "true", true, true, true, false, false},
      {7, "invalid", true, true, false, false, false},
  };
  for (const Case& c : cases) {
    // Cast to int so the traced byte prints as a number, not a character.
    SCOPED_TRACE(int(c.v));
    Trilean t(c.v);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(t.IsInitialized(), c.initialized);
    EXPECT_EQ(t.IsKnown(), c.known);
    EXPECT_EQ(t.IsTrue(), c.isTrue);
    EXPECT_EQ(t.IsFalse(), c.isFalse);
    EXPECT_EQ(t.IsUnknown(), c.unknown);
  }
  EXPECT_EQ(Trilean().Value(), 0) << "the zero value is undecided";
}

TEST(TrileanTest, Setters) {
  Trilean t;
  t.SetUnknown();
  EXPECT_EQ(t.Value(), 1);
  t.SetFalse();
  EXPECT_EQ(t.Value(), 2);
  t.SetTrue();
  EXPECT_EQ(t.Value(), 3);
  t.SetBool(false);
  EXPECT_EQ(t.Value(), 2);
  t.SetBool(true);
  EXPECT_EQ(t.Value(), 3);
  Trilean copy = t;
  EXPECT_TRUE(copy.IsTrue());
}

}  // namespace
}  // namespace bw::common
