/*
 * Runs Digest with kMysql plus the stripping flags over sample statements and compares the digest
 * text. The tests cover column, table and condition stripping, how stripping meets the length
 * limit, the table-list text builder, and column stripping chosen by a regular expression.
 * ScopedMaxLength and ScopedColumnRegexps change process-wide settings and put them back when the
 * test ends, so later tests see the defaults.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/scanner_internal.h"
#include "core/digest/test_util.h"

namespace bw::core::digest {
namespace {

using testing::ScopedColumnRegexps;
using testing::ScopedMaxLength;

struct Case {
  SqlDigestFlags flags;
  std::string in;
  std::string want;
};

// Every case gets kMysql added to its flags, and the flag bits and the input go into the failure
// message.
void expectDigests(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.in, kMysql | c.flags).Digest, c.want) << "flags " << c.flags.bits << " input: " << c.in;
  }
}

// The flags are per statement kind: kStripSelectColumns leaves an UPDATE's SET list alone. The
// short list "a, b, c" stays, and a SELECT without FROM whose list is only "1 + 2" keeps just
// "select".
TEST(Strip, Columns) {
  expectDigests({
      {kStripSelectColumns, "SELECT id, name, email FROM users WHERE id = 1", "select <columns> from users where id=?"},
      {kStripSelectColumns, "SELECT a, b, c FROM t", "select a, b, c from t"},
      {kStripSelectColumns, "SELECT 1 + 2", "select"},
      {kStripSelectColumns, "SELECT NOW(), 'abc', 12345", "select <columns>"},
      {kStripSelectColumns, "EXPLAIN SELECT id, name, email FROM users", "explain select <columns> from users"},
      {kStripSelectColumns, "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 5", "update t set a=?, b=?, c=? where id=?"},
      {kStripUpdateColumns, "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 5", "update t set <columns> where id=?"},
      {kStripUpdateColumns, "UPDATE t SET a = 1, b = 2, c = 3", "update t set <columns>"},
      {kStripInsertColumns, "INSERT INTO t SET a = 1, b = 2", "insert into t set <columns>"},
      {kStripInsertColumns, "REPLACE INTO t (a) VALUES (1)", "replace into t (...)"},
      // Only statements of the first statement's kind are stripped.
      {kStripSelectColumns, "SELECT id, name, email FROM a; UPDATE t SET a = 1",
       "select <columns> from a; update t set a=?"},
      {kStripSelectColumns, "SELECT id, name, email FROM a; SELECT id, name, email FROM b",
       "select <columns> from a; select <columns> from b"},
  });
}

// With a limit of 20, the 19-byte "insert into t (...)" fits and the trailing comment is not
// scanned, so Truncated stays false although the input is longer than the limit.
TEST(Strip, InsertColumnsStopTheScan) {
  DigestResult r = Digest("INSERT INTO t (a, b) VALUES (1, 2)", kMysql | kStripInsertColumns);
  EXPECT_EQ(r.Digest, "insert into t (...)");
  EXPECT_EQ(r.Verb, "insert");
  EXPECT_FALSE(r.Truncated);
  ScopedMaxLength max(20);
  r = Digest("INSERT INTO t (a, b) VALUES (1, 2) /* more text */", kMysql | kStripInsertColumns);
  EXPECT_EQ(r.Digest, "insert into t (...)");
  EXPECT_FALSE(r.Truncated);
}

// Table names come out sorted, with backquotes kept and aliases dropped; a derived table shows as
// "..." after the named ones.
TEST(Strip, Tables) {
  expectDigests({
      {kStripSelectTablesAlways, "SELECT a FROM orders o JOIN customers c ON o.c = c.id WHERE a = 1",
       "select a from <tables: customers, orders> where a=?"},
      {kStripSelectTablesAlways, "SELECT a FROM `orders` o JOIN customer_addresses ca ON o.id = ca.oid WHERE a = 1",
       "select a from <tables: `orders`, customer_addresses> where a=?"},
      // The table text replaces only a longer list.
      {kStripSelectTablesAlways, "SELECT a FROM `orders` o WHERE a = 1", "select a from `orders` o where a=?"},
      {kStripSelectTablesAlways, "SELECT a FROM (SELECT b FROM t) x JOIN u ON 1 WHERE a = 1",
       "select a from <tables: u, ...> where a=?"},
      {kStripSelectTablesAlways, "SELECT a FROM zz JOIN yy ON zz.a = yy.a JOIN xx ON 1",
       "select a from <tables: xx, yy, zz>"},
      {kStripSelectTablesOnTruncate, "SELECT a FROM orders o JOIN customers c ON o.c = c.id WHERE a = 1",
       "select a from orders o join customers c on o.c=c.id where a=?"},
  });
  // Under kStripSelectTablesOnTruncate the table list is replaced only when the limit cuts the
  // digest. With 60 bytes the full text does not fit, so the tables are stripped, the rest is cut
  // after "where", and Truncated is set.
  ScopedMaxLength max(60);
  DigestResult r =
      Digest("SELECT a FROM orders o JOIN customers c ON o.c = c.id WHERE a = 1 AND b = 2 AND c = 3",
             kMysql | kStripSelectTablesOnTruncate);
  EXPECT_EQ(r.Digest, "select a from <tables: customers, orders> where");
  EXPECT_TRUE(r.Truncated);
}

// The builder pads with a space on each side and keeps duplicates. It sorts by bytes, so "`a`"
// precedes "z", and it puts "..." last wherever it was in the input; an empty list gives the bare
// "<tables>".
TEST(Strip, TablesText) {
  EXPECT_EQ(buildTablesText({}), " <tables> ");
  EXPECT_EQ(buildTablesText({"b", "a", "b"}), " <tables: a, b, b> ");
  EXPECT_EQ(buildTablesText({"..."}), " <tables: ...> ");
  EXPECT_EQ(buildTablesText({"z", "...", "`a`"}), " <tables: `a`, z, ...> ");
}

// A single condition is kept as it is; three are replaced up to, but not including, ORDER BY, and
// DELETE is stripped the same way.
TEST(Strip, Conditions) {
  expectDigests({
      {kStripConditionsAlways, "SELECT a FROM t WHERE b = 1 AND c = 2 AND d = 3 ORDER BY a",
       "select a from t where <conditions> order by a"},
      {kStripConditionsAlways, "SELECT a FROM t WHERE b = 1 AND c = 2 AND d = 3", "select a from t where <conditions>"},
      {kStripConditionsAlways, "SELECT a FROM t WHERE b = 1 ORDER BY a", "select a from t where b=? order by a"},
      {kStripConditionsAlways, "DELETE FROM t WHERE b = 1 AND c = 2 AND d = 3", "delete from t where <conditions>"},
  });
}

TEST(Strip, ColumnsByExpression) {
  ScopedColumnRegexps restore;
  // has_value means the expression was accepted; the restore object clears it at the end so other
  // tests run without one.
  ASSERT_TRUE(SetColumnStripRegexp("orders").has_value());
  expectDigests({
      {SqlDigestFlags(), "SELECT id, name, email FROM orders WHERE id = 1", "select <columns> from orders where id=?"},
      {SqlDigestFlags(), "SELECT id, name, email FROM users WHERE id = 1", "select id, name, email from users where id=?"},
      {SqlDigestFlags(), "UPDATE orders SET a = 1, b = 2, c = 3 WHERE id = 5", "update orders set <columns> where id=?"},
      {SqlDigestFlags(), "INSERT INTO orders (a, b) VALUES (1, 2)", "insert into orders (...)"},
      {SqlDigestFlags(), "INSERT INTO users (a, b) VALUES (1, 2)", "insert into users (a, b) values (?)"},
  });
}

// Combined kinds: every replacement lands where its positions were recorded.
TEST(Strip, CombinedKinds) {
  // In the third case the second statement is also a SELECT, so its lone column "x" is replaced
  // too; "limit 5" becomes "limit ?".
  expectDigests({
      {kStripSelectColumns | kStripConditionsAlways,
       "SELECT id, name, email FROM users WHERE a = 1 AND b = 2 AND c = 3 ORDER BY id",
       "select <columns> from users where <conditions> order by id"},
      {kStripSelectColumns | kStripSelectTablesAlways | kStripConditionsAlways,
       "SELECT id, name, email FROM users u JOIN orders o ON u.id = o.uid WHERE a = 1 AND b = 2 AND c = 3 LIMIT 5",
       "select <columns> from <tables: orders, users> where <conditions> limit ?"},
      {kStripSelectColumns | kStripSelectTablesAlways,
       "SELECT id, name, email FROM users u JOIN orders o ON u.id = o.uid WHERE a = 1; SELECT x",
       "select <columns> from <tables: orders, users> where a=?; select <columns>"},
      {kStripUpdateColumns | kStripConditionsAlways, "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 5 AND x = 7 AND y = 8",
       "update t set <columns> where <conditions>"},
  });
}

}  // namespace
}  // namespace bw::core::digest
