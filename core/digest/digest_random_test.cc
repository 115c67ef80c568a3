// Randomised texts built from the tokens the scanner reacts to, digested with
// random flags, limits and settings under the scanner's invariant checks.
// Bounded: tens of thousands of texts (a few seconds under AddressSanitizer).

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/fuzz_corpus_internal.h"
#include "core/digest/test_util.h"

namespace bw::core::digest {
namespace {

const std::vector<std::string> kTokens = {
    "select", "SELECT", "from", "FROM", "where", "in", "IN", "values", "VALUE", "field", "insert", "update",
    "set", "replace", "explain", "join", "order", "limit", "null", "NULL", "true", "false", "array",
    "start_replication", "slot", "_utf8", "N", "x", "b", "e", "E", "t1", "tab_12ab", "cafe1", "_ab1", "0x1F",
    "0b1", "1.5e3", "12", "-", "+", ".", ",", ";", "(", ")", "[", "]", "'", "\"", "`", "$", "$t$", "$1",
    "/*", "*/", "/*!40001 ", "/*!", "--", "-- ", "#", "//", "\n", " ", "  ", "\t", "\xA0", "\xC3", "\x80",
    "=", "!=", "<=", ":=", ">", "?", "\\", "''", "a=b", "k:v", "123e4567-e89b-12d3-a456-426614174000",
    "( select", "(select", "in (", "values (", "/* a=1 b=2 */", "/*bwopts=sampleexplain*/", "'a''b'",
    "\"q\"", "`id`", "`T_1ab`", "where a = 1 and b = 2 and c = 3", "(1),(2)", "(?)", "select a, b, c, d from t",
    "update t set a = 1, b = 2 where", "insert into t (a, b) values", "order by", "group", "having",
};

const SqlDigestFlags kAllBits[] = {
    kMysql, kPgsql, kCstar, kAnsiQuotes, kStripSelectColumns, kStripSelectColumnsOnTruncate, kStripUpdateColumns,
    kStripUpdateColumnsOnTruncate, kStripInsertColumns, kCutTagNames, kCutTagValues, kCollectComments,
    kNoLengthLimit, kTruncateMultiStmt, kStripSelectTablesAlways, kStripSelectTablesOnTruncate,
    kStripConditionsAlways, kStripConditionsOnTruncate,
};

TEST(DigestRandom, InvariantsHold) {
  testing::ScopedMaxLength restoreMax(kMaxDigestLengthCeiling);
  testing::ScopedColumnRegexps restoreRegexps;
  setInvariantChecks(true);
  unsigned seed = 20240611;
  if (const char* s = std::getenv("BW_DIGEST_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  for (int iter = 0; iter < 40000; ++iter) {
    if (iter % 500 == 0) {
      static const char* kExprs[] = {"", "t", "orders|users", "^select", "set"};
      ASSERT_TRUE(SetColumnStripRegexp(kExprs[pick(5)]).has_value());
    }
    SetMaxDigestLength(fuzzing::kMaxLengths[pick(std::size(fuzzing::kMaxLengths))]);
    SqlDigestFlags flags = pick(4) == 0 ? SqlDigestFlags() : kMysql;
    for (SqlDigestFlags bit : kAllBits) {
      if (pick(5) == 0) flags = flags | bit;
    }
    std::string text;
    const std::size_t tokens = pick(10) == 0 ? 200 + pick(800) : pick(40);
    for (std::size_t t = 0; t < tokens; ++t) {
      if (pick(8) == 0) {
        text.push_back(static_cast<char>(rng()));  // any byte at all
      } else {
        text += kTokens[pick(kTokens.size())];
      }
      if (pick(2) == 0) text.push_back(' ');
    }
    static const char* kDelims[] = {"", ": ", "=,", ":"};
    std::string failure = fuzzing::CheckOne(text, flags, kDelims[pick(4)]);
    ASSERT_EQ(failure, "") << "seed " << seed << " iteration " << iter << " flags " << flags.bits << " text: " << text;
  }
  setInvariantChecks(false);
}

// Nested sub-queries are scanned from an explicit stack: depth does not
// depend on the thread's stack size.
TEST(DigestRandom, DeepNesting) {
  constexpr int kLevels = 40000;
  std::string in = "select ", want = "select ";
  for (int k = 0; k < kLevels; ++k) {
    in += "(select ";
    want += "(select ";
  }
  in += "1";
  want += "?";
  in.append(kLevels, ')');
  want.append(kLevels, ')');
  DigestResult r = Digest(in, kMysql | kNoLengthLimit);
  EXPECT_EQ(r.Digest.size(), want.size());
  EXPECT_TRUE(r.Digest == want);
  EXPECT_EQ(r.Verb, "select");

  // With blanks after '(' every level moves its nested digest left.
  std::string in2 = "select ", want2 = "select ";
  for (int k = 0; k < 3000; ++k) {
    in2 += "( SELECT a, ";
    want2 += "(select a, ";
  }
  in2 += "'x'";
  want2 += "?";
  in2.append(3000, ')');
  want2.append(3000, ')');
  EXPECT_TRUE(Digest(in2, kMysql | kNoLengthLimit).Digest == want2);

  // Inside IN lists. (An IN list also takes the ')' right after its
  // sub-query, so nested lists close with more ')' than they opened.)
  std::string in3 = "select 1 from t where a", want3 = "select ? from t where a";
  for (int k = 0; k < 20000; ++k) {
    in3 += " in (select b from t where a";
    want3 += " in (select b from t where a";
  }
  in3 += " = 1";
  want3 += "=?";
  in3.append(20000, ')');
  std::string got3 = Digest(in3, kMysql | kNoLengthLimit).Digest;
  ASSERT_GT(got3.size(), want3.size());
  EXPECT_TRUE(got3.compare(0, want3.size(), want3) == 0);
  EXPECT_EQ(got3.find_first_not_of(')', want3.size()), std::string::npos);
}

// Each further statement is a scan of its own: a long run of them is as safe
// as deep nesting.
TEST(DigestRandom, ManyStatements) {
  std::string in;
  for (int k = 0; k < 50000; ++k) in += "select 1 /*k=v*/;";
  DigestResult r = Digest(in, kMysql | kTruncateMultiStmt | kNoLengthLimit);
  EXPECT_EQ(r.Digest, "select ?;...");
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Tags.size(), 50000u);
}

}  // namespace
}  // namespace bw::core::digest
