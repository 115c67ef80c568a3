/*
 * Table tests for Contains, TrimBackquotes, and the ASCII-only case folding of LowerASCII,
 * ToLowerASCII and EqualFoldASCII.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

namespace bw::text {
namespace {

TEST(Strings, ContainsFindsAPartAnywhere) {
  struct Case {
    std::string_view s, part;
    bool want;
  };
  // An empty part is found in every text, including the empty one.
  const Case cases[] = {
      {"Using where; Using index", "Using index", true},
      {"Using where", "Using index", false},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Contains(c.s, c.part), c.want) << c.s << " / " << c.part;
}

TEST(Strings, TrimBackquotesTrimsOnlyTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  // Backquotes are removed from both ends however many there are; one in the middle stays, and a
  // lone backquote leaves nothing.
  const Case cases[] = {
      {"`shop`", "shop"}, {"``shop``", "shop"}, {"shop", "shop"},   {"`sh`op`", "sh`op"},
      {"`", ""},          {"", ""},             {"`shop", "shop"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBackquotes(c.in), c.want) << c.in;
}

TEST(Strings, ASCIICaseChangesOnlyCapitalLetters) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"ON", "on"},
      {"Content-Type", "content-type"},
      {"already lower 0-9_@[`{", "already lower 0-9_@[`{"},
      // The neighbours of 'A' and 'Z' and bytes above 0x7f stay.
      {"@AZ[", "@az["},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
      {"", ""},
  };
  // Each lowered text must also compare equal to its input under EqualFoldASCII, which ties the
  // two helpers to one rule.
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerASCII(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualFoldASCII(c.in, c.lower)) << c.in;
  }
  // LowerASCII is constexpr, so these cases are also checked at compile time.
  static_assert(LowerASCII('Q') == 'q' && LowerASCII('q') == 'q' && LowerASCII('\xc9') == '\xc9');
}

TEST(Strings, EqualFoldASCIIIgnoresOnlyASCIICase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // '@' and '`' are 0x20 apart like 'A' and 'a', and so are '[' and '{' and bytes 0xC9 and 0xE9;
  // none of these pairs may fold together.
  const Case cases[] = {
      {"DEBUG", "debug", true},     {"Chunked", "cHUNKED", true}, {"debug", "debug ", false},
      {"@", "`", false},            {"[", "{", false},            {"\xc9", "\xe9", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace bw::text
