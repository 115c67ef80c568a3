// core/digest against the frozen copy of the scanner it replaced
// (legacy_digest/): every result field must be the same for random token
// mixes, deep nestings of groups, sub-queries, IN lists and tuples, under
// random flags, maximum lengths, delimiters and column expressions. The
// texts go up to tens of kilobytes, where the old scanner is slow, so their
// number is kept small.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/legacy_digest/digest.h"
#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/scanner_internal.h"

namespace bw::bench {
namespace {

namespace digest = core::digest;
namespace legacy = legacy_digest;

const std::vector<std::string> kTokens = {
    "select", "SELECT", "from", "FROM", "where", "in", "IN", "values", "VALUE", "field", "insert", "update", "set",
    "replace", "explain", "join", "order", "limit", "null", "NULL", "true", "false", "array", "start_replication",
    "slot", "_utf8", "N", "x", "b", "e", "t1", "tab_12ab", "cafe1", "_ab1", "0x1F", "1.5e3", "12", "-", "+", ".",
    ",", ";", "(", ")", "[", "]", "'", "\"", "`", "$", "$t$", "$1", "/*", "*/", "/*!40001 ", "--", "-- ", "#", "//",
    "\n", " ", "  ", "\t", "\xA0", "\xC3", "=", "!=", "<=", ":=", ">", "?", "\\", "''", "a=b", "/* a=1 b=2 */",
    "'a''b'", "\"q\"", "`id`", "`T_1ab`", "(1),(2)", "(?)", "(a)", "(a),(b)", "select a, b, c, d from t",
    "update t set a = 1, b = 2 where", "insert into t (a, b) values", "order by", "group", "having",
};

// Tokens that build nestings: opening and closing groups of every kind.
const std::vector<std::string> kNestTokens = {
    "(", "(", "(", " (", "( select a, ", "(select ", "(SELECT b FROM t WHERE c = ", " in (", " IN (select x from u ",
    "values (", "field(", "(a, b), ", "(1, 2)", "(?),", ")", ")", ")", ") ", "),", ", ", "1", "a", "; ", " where ",
    " from ", "insert into t ", " set ",
};

// Groups whose digests are longer than the 64 bytes the repeated-group
// rule looks candidates up by.
const std::vector<std::string> kLongGroups = {
    "(a_long_column_name_that_is_wide = 1 AND x = 2)", "(another_long_column_name = 3 OR y IN (1, 2))",
    "(select a_long_column_name_that_is_wide from t where x = 1)", "(a)", "(b, c)", "((1, 2), (3, 4))",
    // Repeats that open more groups than they close: a cut leaves starts
    // beyond the write position.
    "b(c(a)", "x(f(1), (g(2)",
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string soup(std::size_t tokens) {
    std::string s;
    for (std::size_t k = 0; k < tokens; ++k) {
      s += kTokens[pick(kTokens.size())];
      if (pick(3) == 0) s += ' ';
    }
    return s;
  }

  // Runs of openings of one kind, some text, and runs of closings, mixed with
  // random nesting tokens.
  std::string nesting(std::size_t maxBytes) {
    std::string s = pick(2) ? "SELECT " : "";
    while (s.size() < maxBytes) {
      switch (pick(5)) {
        case 4: {
          // A pattern of groups, repeated, some of it more than once.
          std::string pattern;
          for (std::size_t n = 1 + pick(3); n > 0; --n) pattern += kLongGroups[pick(kLongGroups.size())];
          const std::string sep = pick(2) ? "," : pick(2) ? " OR " : "";
          for (std::size_t n = 1 + pick(60); n > 0 && s.size() < maxBytes; --n) {
            s += sep + pattern;
            if (pick(8) == 0) s += kLongGroups[pick(kLongGroups.size())];
          }
          break;
        }
        case 0: {
          const std::string& open = kNestTokens[pick(10)];
          for (std::size_t n = 1 + pick(400); n > 0 && s.size() < maxBytes; --n) s += open;
          break;
        }
        case 1:
          for (std::size_t n = 1 + pick(400); n > 0 && s.size() < maxBytes; --n) s += ')';
          break;
        case 2:
          for (std::size_t n = 1 + pick(50); n > 0; --n) s += kNestTokens[pick(kNestTokens.size())];
          break;
        default:
          s += soup(1 + pick(20));
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

const digest::SqlDigestFlags kAllBits[] = {
    digest::kPgsql, digest::kCstar, digest::kAnsiQuotes, digest::kStripSelectColumns,
    digest::kStripSelectColumnsOnTruncate, digest::kStripUpdateColumns, digest::kStripUpdateColumnsOnTruncate,
    digest::kStripInsertColumns, digest::kCutTagNames, digest::kCutTagValues, digest::kCollectComments,
    digest::kNoLengthLimit, digest::kTruncateMultiStmt, digest::kStripSelectTablesAlways,
    digest::kStripSelectTablesOnTruncate, digest::kStripConditionsAlways, digest::kStripConditionsOnTruncate,
};

const std::int64_t kMaxLengths[] = {digest::kMaxDigestLengthCeiling, 2048, 0, 1, 5, 17, 64, 300};

struct Settings {
  ~Settings() {
    digest::SetMaxDigestLength(digest::kMaxDigestLengthCeiling);
    (void)digest::SetColumnStripRegexp("");
    digest::setInvariantChecks(false);
  }
};

void setRandomSettings(Generator& g) {
  digest::SetMaxDigestLength(kMaxLengths[g.pick(std::size(kMaxLengths))]);
  static const char* const kExpressions[] = {"", "t", "orders|t1", "a", "zzz"};
  for (const char* verb : {"select", "update", "insert"}) {
    ASSERT_TRUE(digest::SetColumnStripRegexp(kExpressions[g.pick(std::size(kExpressions))], {verb}).has_value());
  }
}

digest::SqlDigestFlags randomFlags(Generator& g) {
  digest::SqlDigestFlags flags = g.pick(8) == 0 ? digest::SqlDigestFlags() : digest::kMysql;
  for (digest::SqlDigestFlags bit : kAllBits) {
    if (g.pick(5) == 0) flags = flags | bit;
  }
  return flags;
}

// Digests text with both scanners and reports the first field that differs.
void expectSame(const std::string& text, digest::SqlDigestFlags flags, bool ownDelimiters) {
  const digest::DigestResult n = ownDelimiters ? digest::Digest(text, flags, {": "}) : digest::Digest(text, flags);
  const legacy::DigestResult o = ownDelimiters ? legacy::Digest(text, flags, {": "}) : legacy::Digest(text, flags);
  const auto context = [&] {
    return "flags 0x" + std::to_string(flags.bits) + ", max " + std::to_string(digest::MaxDigestLength()) +
           ", text of " + std::to_string(text.size()) + " bytes: " + text.substr(0, 300);
  };
  ASSERT_EQ(n.Digest, o.Digest) << context();
  ASSERT_EQ(n.Verb, o.Verb) << context();
  ASSERT_EQ(n.Truncated, o.Truncated) << context();
  ASSERT_EQ(n.Comments, o.Comments) << context();
  ASSERT_EQ(n.Tags.size(), o.Tags.size()) << context();
  for (std::size_t k = 0; k < n.Tags.size(); ++k) {
    ASSERT_EQ(n.Tags[k].Name, o.Tags[k].Name) << context();
    ASSERT_EQ(n.Tags[k].Value, o.Tags[k].Value) << context();
  }
}

TEST(DigestDifferential, RandomTokenMixes) {
  Settings restore;
  digest::setInvariantChecks(true);
  Generator g(7);
  for (int k = 0; k < 20000; ++k) {
    if (k % 50 == 0) setRandomSettings(g);
    expectSame(g.soup(1 + g.pick(60)), randomFlags(g), g.pick(10) == 0);
    if (HasFatalFailure()) return;
  }
}

TEST(DigestDifferential, Nestings) {
  Settings restore;
  digest::setInvariantChecks(true);
  Generator g(11);
  for (int k = 0; k < 12000; ++k) {
    if (k % 20 == 0) setRandomSettings(g);
    const std::size_t size = k % 100 == 99 ? 20000 : 50 + g.pick(2000);
    expectSame(g.nesting(size), randomFlags(g), g.pick(10) == 0);
    if (HasFatalFailure()) return;
  }
}

// The shapes of the nesting benchmark, at sizes the old scanner digests in
// well under a second, with the flag sets the agent uses.
TEST(DigestDifferential, DeepNestings) {
  Settings restore;
  const std::vector<std::string> opens = {"(", "( select a, ", "(SELECT b FROM t WHERE c = (",
                                          "(a IN (1, 2) AND (b, c) IN ((1, 2), (3, 4)) OR ",
                                          "(x in (select y from u where z in (1, 2)) and ",
                                          "(values (1, 2), (3, 4) and f(1), (2, 3), "};
  for (std::int64_t max : {std::int64_t{2048}, digest::kMaxDigestLengthCeiling}) {
    digest::SetMaxDigestLength(max);
    for (const std::string& open : opens) {
      for (std::size_t levels : {1u, 7u, 300u, 1500u}) {
        std::string text = "SELECT ";
        for (std::size_t k = 0; k < levels; ++k) text += open;
        text += "1";
        text.append(levels * 2, ')');
        text += " AND (1),(2),(3)";
        for (digest::SqlDigestFlags flags :
             {digest::kMysql, digest::kMysql | digest::kNoLengthLimit,
              digest::kMysql | digest::kStripSelectTablesAlways | digest::kStripConditionsAlways}) {
          expectSame(text, flags, false);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// An insert column expression is matched on the scanner's raw buffer, which
// holds the bytes that earlier steps left behind (here the tail of the copied
// sub-query): a sub-query of an INSERT keeps the old layout of those bytes.
TEST(DigestDifferential, InsertExpressionSeesTheRawBuffer) {
  Settings restore;
  ASSERT_TRUE(digest::SetColumnStripRegexp("b\\)\\(B", {"insert"}).has_value());
  const std::string text = "insert    into t (select A from B)(c)";
  EXPECT_EQ(digest::Digest(text, digest::kMysql).Digest, "insert into t (select a from b)(c)");
  expectSame(text, digest::kMysql, false);
}

}  // namespace
}  // namespace bw::bench
