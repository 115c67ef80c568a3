// Every byte of a digest is part of a query's identity, so the scanner's
// output must not move when its code is reworked. A fixed seed generates a
// few thousand statements (typical OLTP shapes, then soups of the tokens the
// scanner reacts to), digests them under varied flags and settings, and
// compares one hash of every result with the value recorded for the current
// rules. Re-record the value only with an intended change of the rules: it
// changes query identifiers.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/test_util.h"

namespace bw::core::digest {
namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Returns rng_() % n, a value in [0, n); n must not be zero. Every call advances the one
  // generator, so adding, removing or reordering any pick shifts every later text and the recorded
  // hash.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  const std::string& one(const std::vector<std::string>& v) { return v[pick(v.size())]; }

  // One literal from a fixed list; the order and length of the list decide which literal each pick
  // yields.
  std::string value() {
    static const std::vector<std::string> kValues = {
        "1", "42", "-7", "3.25", "1e5", "0x1F", "'abc'", "'it''s'", "'a\\'b'", "\"dq\"", "N'n'", "_utf8'u'",
        "X'0a'", "NULL", "TRUE", "false", "?", "NOW()", "'2024-01-01 10:00:00'", "1700000000"};
    return one(kValues);
  }

  // Joins n items with ", "; with an empty from, each item is a fresh value(), so list(2, {})
  // might give "42, 'abc'".
  std::string list(std::size_t n, const std::vector<std::string>& from) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += (k ? ", " : "") + (from.empty() ? value() : one(from));
    return s;
  }

  // A statement of a typical OLTP shape.
  std::string statement() {
    static const std::vector<std::string> kTables = {"sbtest1", "orders", "`tbl_users_2023`", "t1", "My_Table",
                                                     "db.tab_ab12"};
    static const std::vector<std::string> kCols = {"id", "k", "c", "customer_id", "status", "`Name`", "o.id",
                                                   "user_12ab", "cafe1", "COUNT(*)", "p.*"};
    static const std::vector<std::string> kComments = {"/* app=checkout user:7 request_id=9f8e7d */",
                                                       "/*bwopts=sampleexplain*/", "/*!40001 SQL_NO_CACHE */",
                                                       "-- note\n", "# hash\n"};
    // Built before the switch, so its picks are drawn for every statement, even BEGIN, COMMIT and
    // INSERT, which do not use it.
    const std::string where = " WHERE " + one(kCols) + (pick(2) ? " = " : "<>") + value() + " AND " + one(kCols) +
                              " IN (" + list(1 + pick(6), {}) + ")";
    // About one statement in four starts with one of the comments.
    std::string s = pick(4) == 0 ? one(kComments) + " " : "";
    switch (pick(6)) {
      case 0:
        s += "SELECT " + list(1 + pick(3), kCols) + " FROM " + one(kTables) + where + " LIMIT " + value();
        break;
      case 1:
        s += "INSERT INTO " + one(kTables) + " (" + list(3, kCols) + ") VALUES (" + list(3, {}) + "), (" +
             list(3, {}) + ")";
        break;
      case 2:
        s += "UPDATE " + one(kTables) + " SET " + one(kCols) + "=" + one(kCols) + "+1, c = " + value() + where;
        break;
      case 3:
        s += "DELETE FROM " + one(kTables) + where;
        break;
      case 4:
        s += "SELECT a FROM (SELECT b FROM " + one(kTables) + where + ") x WHERE a IN (SELECT c FROM t)";
        break;
      default:
        s += pick(2) ? "COMMIT" : "BEGIN";
        break;
    }
    // One statement in six gets a further statement appended after ';'.
    if (pick(6) == 0) s += "; SELECT 1";
    return s;
  }

  // Tokens the scanner reacts to, and stray bytes, in any order.
  std::string soup() {
    static const std::vector<std::string> kTokens = {
        "select", "FROM", "where", "in (", "values (", "field(", "null", "= null", "true", "false", "array[",
        "start_replication", "_utf8", "N", "x", "e", "t1", "tab_12ab", "0x1F", "1.5e3", "-", "+", ".", ",", ";",
        "(", ")", "[", "]", "'", "\"", "`", "$t$", "$1", "/*", "*/", "/*!40001 ", "--", "-- ", "#", "//", "\n",
        "\t", "\xA0", "\xC3", "=", "!=", ":=", "?", "\\", "a=b", "deadbeef-e89b-12d3-a456-426614174000",
        "(select", "( $1 )", "(1),(2)", "update t set a = 1 where", "insert into t (a) values", "order by"};
    std::string s;
    // Up to 39 entries; each is a random byte one time in eight and a token otherwise, with a
    // blank after it half the time.
    const std::size_t n = pick(40);
    for (std::size_t k = 0; k < n; ++k) {
      s += pick(8) == 0 ? std::string(1, static_cast<char>(rng_())) : one(kTokens);
      if (pick(2) == 0) s.push_back(' ');
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// FNV-1a over the bytes of every result field, in the order the test adds them.
class Hash {
 public:
  void add(std::string_view s) {
    for (unsigned char c : s) mix(c);
    // Ends each string so that ("ab", "c") and ("a", "bc") mix to different values.
    mix(0xFF);  // separator
  }
  // A bool mixes a single byte and gets no separator.
  void add(bool b) { mix(b ? 1 : 0); }
  std::uint64_t value() const { return h_; }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;  // FNV-1a
};

TEST(DigestGolden, GeneratedStatementsKeepTheirDigests) {
  // Both guards restore the process-wide settings this test changes, once it ends.
  testing::ScopedMaxLength restoreMax(kMaxDigestLengthCeiling);
  testing::ScopedColumnRegexps restoreRegexps;
  static const SqlDigestFlags kBits[] = {
      kPgsql, kCstar, kAnsiQuotes, kStripSelectColumns, kStripSelectColumnsOnTruncate, kStripUpdateColumns,
      kStripInsertColumns, kCutTagNames, kCutTagValues, kCollectComments, kNoLengthLimit, kTruncateMultiStmt,
      kStripSelectTablesAlways, kStripConditionsAlways, kStripConditionsOnTruncate};
  static const std::int64_t kMaxLengths[] = {2048, 2048, kMaxDigestLengthCeiling, 0, 5, 17, 40, 64};

  Generator g(20240611);
  Hash hash;
  for (int k = 0; k < 6000; ++k) {
    // Every 1000 texts the strip regexp changes: it is cleared at 0, 2000 and 4000 and set to
    // "orders|t1" at 1000, 3000 and 5000.
    if (k % 1000 == 0) {
      ASSERT_TRUE(SetColumnStripRegexp(k % 2000 == 0 ? "" : "orders|t1").has_value());
    }
    SetMaxDigestLength(kMaxLengths[g.pick(std::size(kMaxLengths))]);
    // One flag set in eight starts empty, the rest start from kMysql; each bit in kBits is then
    // added with a chance of one in six.
    SqlDigestFlags flags = g.pick(8) == 0 ? SqlDigestFlags() : kMysql;
    for (SqlDigestFlags bit : kBits) {
      if (g.pick(6) == 0) flags = flags | bit;
    }
    // Two texts in three are statements and one in three are soups; one digest in ten passes ": "
    // as delimiters.
    const std::string text = g.pick(3) ? g.statement() : g.soup();
    const DigestResult r = g.pick(10) == 0 ? Digest(text, flags, {": "}) : Digest(text, flags);
    // The digest, verb, each tag's name and value, the comments and the truncation flag all feed
    // the one hash, so a change in any of them moves it.
    hash.add(r.Digest);
    hash.add(r.Verb);
    for (const Tag& t : r.Tags) {
      hash.add(t.Name);
      hash.add(t.Value);
    }
    hash.add(r.Comments);
    hash.add(r.Truncated);
  }
  // On a mismatch the message shows the computed value in hex.
  EXPECT_EQ(hash.value(), 0xacebaad7dc490659ULL) << std::hex << "hash 0x" << hash.value();
}

}  // namespace
}  // namespace bw::core::digest
