/*
 * Checks the scanner's structural rules by digesting SQL text and comparing it with the expected
 * digest: IN lists and VALUES/FIELD tuples folded into one placeholder, sub-queries, repeated
 * groups, arrays and further statements. Most cases are tables passed to ExpectDigests, with
 * kPgsql passed as the flags for arrays. The multi-statement and length-limit cases call Digest
 * directly so they can also check Truncated and Tags. ScopedMaxLength sets the maximum digest
 * length for the rest of its scope.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/test_util.h"

namespace bw::core::digest {
namespace {

using testing::ScopedMaxLength;

using testing::ExpectDigests;

// In "(x, y)" the words are copied without separators and the comma counts as a value, so one '?'
// follows: "xy?".
TEST(Groups, InLists) {
  ExpectDigests({
      {"SELECT a FROM t WHERE b IN (1,2,3)", "select a from t where b in (?)"},
      {"select * from t where b in (1, 2, 3)", "select * from t where b in (?)"},
      {"select * from t where b IN ('x')", "select * from t where b in (?)"},
      {"select * from t where b in (x)", "select * from t where b in (x)"},
      {"select * from t where b in (x, y)", "select * from t where b in (xy?)"},
      {"select * from t where b in (NULL, 'a')", "select * from t where b in (?)"},
      {"select * from t where b in (?, ?)", "select * from t where b in (?)"},
      {"select * from t where b in (select c from u where d = 1)",
       "select * from t where b in (select c from u where d=?)"},
      {"select * from t where a in (select b from u where c = 1)",
       "select * from t where a in (select b from u where c=?)"},
      {"select * from t where (a in (select 1)) and b", "select * from t where (a in (select ?)) and b"},
      {"select * from t where join_in(1)", "select * from t where join_in(?)"},
      {"select * from t where a in ((1,2),(3,4))", "select * from t where a in ((?,?),(?,?))"},
  });
}

// An all-blank tuple such as "()" gets no placeholder, only its closing parenthesis.
TEST(Groups, Tuples) {
  ExpectDigests({
      {"INSERT INTO t (a,b) VALUES (1,'x'),(2,'y')", "insert into t (a,b) values (?)"},
      {"insert into t values (1,2),(3,4)", "insert into t values (?)"},
      {"insert into t values (1),(2) ON DUPLICATE KEY UPDATE a=1",
       "insert into t values (?) on duplicate key update a=?"},
      {"select field(a, 1, 2), b", "select field(?), b"},
      {"insert into t values ()", "insert into t values ()"},
      {"values (1, 2)", "values (?, ?)"},
      {"insert into t value(1)", "insert into t value(?)"},
      {"select myfield(1, 2)", "select myfield(?)"},
      {"select myvalues(1, 2)", "select myvalues(?, ?)"},
  });
}

TEST(Groups, SubQueries) {
  ExpectDigests({
      {"select * from (select a from t) x", "select * from (select a from t) x"},
      {"select * from ( SELECT a FROM t WHERE b = 2 ) x", "select * from (select a from t where b=?) x"},
      {"select (select (select 1)) from dual", "select (select (select ?)) from dual"},
      {"select * from (select 1", "select * from (select ?"},
      {"select (select 1; select 2)", "select (select ?; select ?)"},
  });
}

// In "(1),(2),(3),(4)" the second group stays, because " (?)" before the first end differs from
// ",(?)". The third and fourth each repeat the four bytes ",(?)" before the previous end, so they
// are taken back.
TEST(Groups, RepeatedGroups) {
  ExpectDigests({
      {"select (1),(2),(3),(4)", "select (?),(?)"},
      {"select f(1)(2)", "select f(?)"},
      {"select (1)(2)(3)", "select (?)"},
      {"x,(a),(b),(a),(b)", "x,(a),(b)"},
      {"select * from t where (a=1 and b=2) or (a=3 and b=4) or (a=5 and b=6)",
       "select * from t where (a=? and b=?) or (a=? and b=?)"},
  });
}

// With many group ends the candidates are looked up by the bytes before them;
// repeats close by and far back still fold exactly as a full scan folds them.
TEST(Groups, RepeatedGroupsAmongMany) {
  // Sixty distinct groups, 20 letters times 3, give more than 48 ends, so the indexed lookup is
  // used. No group in the prefix repeats another, so the prefix itself never folds.
  std::string prefix = "select ";
  for (char a = 'g'; a <= 'z'; ++a) {
    for (char b : {'g', 'h', 'k'}) prefix += std::string(prefix.size() > 7 ? "," : "") + "(" + a + b + ")";
  }
  const std::string shortPair = ",(pp),(qq)";
  // Its digest is 73 bytes, more than the 64 hashed bytes, so its repeat is found through the key
  // before the earlier end rather than one candidate at a time.
  const std::string longPair = ",(a_long_column_name_that_is_wide = ? and x=?),(another_long_column_name = ?)";
  const std::string longPairDigest = ",(a_long_column_name_that_is_wide=? and x=?),(another_long_column_name=?)";
  ExpectDigests({
      {prefix + shortPair + shortPair + shortPair, prefix + shortPair},
      {prefix + longPair + longPair, prefix + longPairDigest},
      {prefix + longPair + shortPair + longPair + shortPair, prefix + longPairDigest + shortPair},
      {prefix + ",(zz)", prefix + ",(zz)"},
  });
}

// Only digits or a nested '[' make an array non-plain. A string-only array therefore gets no '?'.
TEST(Groups, Arrays) {
  ExpectDigests(
      {
          {"select array[1,2]", "select array[?]"},
          {"select array['a']", "select array[]"},
          {"select array [[1],[2]]", "select array [?]"},
          {"select myarray[1]", "select myarray[?]"},
      },
      kPgsql);
}

TEST(Groups, FurtherStatements) {
  DigestResult r = Digest("select 1; select 2", kMysql | kTruncateMultiStmt);
  EXPECT_EQ(r.Digest, "select ?;...");
  EXPECT_TRUE(r.Truncated);
  // A trailing empty statement, blanks or a comment start no second digest, so no ";..." is added
  // and the result is not truncated.
  for (const char* in : {"select 1;", "select 1;   ", "select 1; /* c */"}) {
    r = Digest(in, kMysql | kTruncateMultiStmt);
    EXPECT_EQ(r.Digest, "select ?") << in;
    EXPECT_FALSE(r.Truncated) << in;
  }
  // Tags in later statements are still collected even though their text is dropped from the
  // digest.
  r = Digest("select 1; select /*a=b*/ 2; /*c=d*/", kMysql | kTruncateMultiStmt);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  // Without kTruncateMultiStmt every statement is digested in full.
  r = Digest("select 1; select 2", kMysql);
  EXPECT_EQ(r.Digest, "select ?; select ?");
  EXPECT_FALSE(r.Truncated);
}

TEST(Groups, SubQueryPastTheLimit) {
  ScopedMaxLength max(24);
  // The nested digest does not fit: its longest prefix that ends with a
  // blank within (limit - write position + 1) bytes is kept.
  DigestResult r = Digest("select * from (select abc, def from t) x", kMysql);
  EXPECT_EQ(r.Digest, "select * from (select");
  // Cutting the sub-query's digest short marks the whole result truncated.
  EXPECT_TRUE(r.Truncated);
}

}  // namespace
}  // namespace bw::core::digest
