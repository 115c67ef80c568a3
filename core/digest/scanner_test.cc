/*
 * Tests the scanner through the public Digest call. Tables of input texts and expected digests
 * check the lexical rules: literals become ?, comments and trailing semicolons are dropped, and
 * words are lower-cased with digit runs replaced. ScopedMaxLength sets the digest length limit for
 * the block it is declared in, and the length tests also check Truncated and Verb.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/test_util.h"

namespace bw::core::digest {
namespace {

using testing::ScopedMaxLength;

using testing::ExpectDigests;

TEST(Scanner, LexicalRules) {
  // Each pair is an input and its expected digest. "true" alone stays a word, but in a select list
  // it becomes ?. Inside a word a trailing match is replaced too: "construe" becomes "cons?" and
  // "afalse" becomes "a?".
  ExpectDigests({
      {"SELECT * FROM t WHERE id = 5", "select * from t where id=?"},
      {"SELECT /* x */ 1 -- c\n", "select ?"},
      {"select 'a' 'b'", "select ?"},
      {"select 'abc", "select ?"},
      {"select * from t_2023_01", "select * from t_?_?"},
      {"SELECT TRUE", "select ?"},
      {"true", "true"},
      {"select * from t where a = NULL", "select * from t where a=?"},
      {"select * from t where a is null", "select * from t where a is null"},
      {"select x = -5", "select x=?"},
      {"select 1 -1", "select ? -?"},
      {"select a.b from c . d", "select a.b from c.d"},
      {"SELECT /*!40001 SQL_NO_CACHE */ 1", "select /*!? sql_no_cache */ ?"},
      {"select ?", "select ?"},
      {"  select 1 ;;", "select ?"},
      {"   \t\n ", ""},
      {"/* only a comment */", ""},
      {"", ""},
      {" ; /* c */ ;", ""},
      {std::string("x\xC3\xA0 y"), std::string("x\xC3 y")},
      // Words and hex runs.
      {"select t1, tab1, user_12ab, cafe1 from construe", "select t?, t?, user_?, ? from cons?"},
      {"select a/*x*/b", "select ab"},
      {"select a != 1, b <= c, d := 2", "select a!=?, b<=c, d:=?"},
      {"select \"x\" 'y'", "select ?"},
      {"select 'x' \"y\"", "select ?"},
      {"select X'0A', b'01', N'abc', _utf8'x', _latin1 \"y\"", "select ?, ?, ?, ?, ?"},
      {"select `Tab1` from `My_Table`", "select `t?` from `my_table`"},
      {"select 0x1F, 0b101, 1.5e10, .5, 3.", "select ?, ?, ?, ?, ?"},
      {"select a # comment\n from t", "select a from t"},
      {"select 'it''s', 'a\\'b'", "select ?, ?"},
      {"select false, afalse", "select ?, a?"},
  });
}

TEST(Scanner, LengthLimit) {
  {
    ScopedMaxLength max(10);
    // With a limit of 10, the 17-byte "select abcdefghij" is cut back to "select" and flagged
    // truncated, while the verb is still reported.
    DigestResult r = Digest("select abcdefghij", kMysql);
    EXPECT_EQ(r.Digest, "select");
    EXPECT_TRUE(r.Truncated);
    EXPECT_EQ(r.Verb, "select");

    r = Digest("select 1", kMysql);
    EXPECT_EQ(r.Digest, "select ?");
    EXPECT_FALSE(r.Truncated);

    // kNoLengthLimit lifts the limit, so the full text comes back and is not flagged truncated.
    r = Digest("select abcdefghij", kMysql | kNoLengthLimit);
    EXPECT_EQ(r.Digest, "select abcdefghij");
    EXPECT_FALSE(r.Truncated);
  }
  {
    ScopedMaxLength max(0);
    // A limit of 0 yields an empty digest, an empty verb and no tags from the comment, and this
    // counts as not truncated.
    DigestResult r = Digest("select /*a=b*/ 1", kMysql);
    EXPECT_EQ(r.Digest, "");
    EXPECT_EQ(r.Verb, "");
    EXPECT_TRUE(r.Tags.empty());
    EXPECT_FALSE(r.Truncated);
  }
}

}  // namespace
}  // namespace bw::core::digest
