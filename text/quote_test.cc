/*
 * Checks the escapes that Quote and QuoteASCII produce, and how ValidUTF8 and ToValidUTF8 judge
 * and repair byte sequences.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace bw::text {
namespace {

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},     // printable UTF-8 kept
      {"bad\xFFz", R"("bad\xffz")"},          // invalid byte
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      {"\xEF\xBB\xBF", R"("\ufeff")"},        // byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteASCII("caf\xC3\xA9"), R"("caf\u00e9")");
}

// The truncated three-byte sequence at the end becomes two replacement characters, one per byte,
// because DecodeRune rejects an incomplete sequence one byte at a time. The valid four-byte
// sequence passes through unchanged.
TEST(UTF8, RepairsInvalidSequencesOnly) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));  // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(ToValidUTF8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace bw::text
