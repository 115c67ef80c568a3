/*
 * Checks the lexing helpers on short inputs. Each expectation gives either the count of bytes a
 * skip consumes or whether a test accepts a byte or a text, and the cases do not depend on one
 * another.
 */
#include <gtest/gtest.h>

#include "core/digest/lex_internal.h"

namespace bw::core::digest {
namespace {

TEST(Lex, Skips) {
  // The 0xA0 byte counts as white space here, so the skip stops only at 'x', 4 bytes in.
  EXPECT_EQ(skipWhitespace(std::string_view(" \t\n\xA0x", 5)), 4u);
  EXPECT_EQ(skipNonwhitespace("ab c"), 2u);
  EXPECT_EQ(skipAlphanumeric("ab1_c"), 3u);
  // An underscore ends an alphanumeric run (3 in "ab1_c") but not a word, which runs 5 bytes to
  // the space.
  EXPECT_EQ(skipWord("ab1_c d"), 5u);
  EXPECT_EQ(skipDigitLiteral("123a"), 3u);
  EXPECT_EQ(skipHexLiteral("12aFg"), 4u);
  EXPECT_EQ(skipHexLiteralSuffix("xy?a1"), 3u);
}

// True is expected only where a hex run begins with a letter and reaches a digit before any other
// byte.
TEST(Lex, HexLookahead) {
  EXPECT_TRUE(hexLookahead("ab1"));
  EXPECT_TRUE(hexLookahead("F9"));
  EXPECT_FALSE(hexLookahead("ab"));
  EXPECT_FALSE(hexLookahead("abg1"));
  EXPECT_FALSE(hexLookahead("1ab"));
  EXPECT_FALSE(hexLookahead(""));
}

TEST(Lex, HexOrUuid) {
  EXPECT_EQ(skipHexOrUuidLiteral("123e4567-e89b-12d3-a456-426614174000 x"), (std::pair<std::size_t, bool>{36, true}));
  // A UUID form one hex byte short or one long falls back to its first 8 hex bytes, with false.
  EXPECT_EQ(skipHexOrUuidLiteral("123e4567-e89b-12d3-a456-42661417400"), (std::pair<std::size_t, bool>{8, false}));
  EXPECT_EQ(skipHexOrUuidLiteral("123e4567-e89b-12d3-a456-4266141740001"), (std::pair<std::size_t, bool>{8, false}));
  EXPECT_EQ(skipHexOrUuidLiteral("abc"), (std::pair<std::size_t, bool>{3, false}));
}

TEST(Lex, ValueTerminator) {
  for (char c : std::string_view("a_9=><`#\"+-*/%;")) EXPECT_TRUE(isValueTerminator(c)) << c;
  for (char c : std::string_view(" ,()'?!.")) EXPECT_FALSE(isValueTerminator(c)) << c;
}

TEST(Lex, NumberLiteral) {
  struct Case {
    std::string_view text, written;
    std::size_t want;
  } cases[] = {
      {"123", "", 3},    {"-5 ", "x=", 2},    {"1.5e+10,", "", 7}, {"0x1F ", "", 4}, {"0x1G", "", 0},
      {"0b101", "", 5},  {".5", "a", 0},      {".5", "a ", 2},     {"-.5", "t", 3},  {"1abc", "", 0},
      {"1e5x", "", 0},   {"-", "", 0},        {".", "", 0},        {"1.", "", 2},    {"5", "", 1},
      {"0X1F", "", 0},
  };
  // written is the text before; ".5" right after a word byte gives 0 but after a blank gives 2,
  // and "0X1F" or "1abc" give 0.
  for (const auto& c : cases) EXPECT_EQ(skipNumberLiteral(c.text, c.written), c.want) << c.text << " after " << c.written;
}

TEST(Lex, StringLiteral) {
  struct Case {
    std::string_view text;
    unsigned char quote;
    int alternate;
    bool doubling;
    std::size_t want;
  } cases[] = {
      {"'ab' x", '\'', kNoQuote, false, 4},
      {"'a' 'b' x", '\'', kNoQuote, false, 7},
      {"'a' \"b\" x", '\'', '"', false, 7},
      {"'a' \"b\" x", '\'', kNoQuote, false, 3},
      {"'a\\'b' x", '\'', kNoQuote, false, 6},
      {"'a\\\\' x", '\'', kNoQuote, false, 5},
      {"'it''s' x", '\'', kNoQuote, true, 7},
      {"'abc", '\'', kNoQuote, false, 4},
      {"'", '\'', kNoQuote, false, 1},
      {"''", '\'', kNoQuote, false, 2},
      {"`a` `b`", '`', kNoQuote, false, 7},
  };
  // Literals join across blanks, also with the alternate quote; doubling keeps '' inside, and an
  // unclosed literal runs to the end.
  for (const auto& c : cases) {
    EXPECT_EQ(skipStringliteral(c.text, c.quote, c.alternate, c.doubling), c.want) << c.text;
  }
}

}  // namespace
}  // namespace bw::core::digest
