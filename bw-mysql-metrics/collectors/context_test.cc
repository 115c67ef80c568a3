/*
 * Drives Context's run-time statement helpers against a scripted fake pool. It checks that each
 * text goes out with the tag in front and its values bound, that QueryRow scans the first row, and
 * that a server error reaches the caller with its code.
 */
#include "bw-mysql-metrics/collectors/context.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

namespace sqlfake = bw::testing::sqlfake;

TEST(ContextTest, StatementsBuiltAtRunTimeGoOutTaggedWithTheirValues) {
  testkit::Rig rig;
  sqlfake::Script sql;
  sql.Expect("/*test*/ SELECT a FROM t WHERE s IN (?, ?)", {"x", "y"}).Returns({"a"}, {{"1"}, {"2"}});
  sql.Expect("/*test*/ SELECT COUNT(*) FROM t WHERE s = ?", {"z"}).Returns({"n"}, {{"7"}});
  sql.Expect("/*test*/ SELECT b FROM u").Fails(sqldb::kErNoSuchTable, "Table 'u' doesn't exist");
  rig.env.db = sql.DB();
  chan::Signal stop;
  Context ctx(rig.env, "t", clock::Real(), stop);

  const sqldb::Value in[] = {"x", "y"};
  // The array converts to the span QueryArgs takes, binding "x" and "y" to the two placeholders.
  auto rows = ctx.QueryArgs("Timed read", "SELECT a FROM t WHERE s IN (?, ?)", in);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->RowCount(), 2u);
  int64_t n = 0;
  // An empty timer name sends the statement untimed; Scan succeeds only because the fake returns
  // one row, with "7" in it.
  ASSERT_TRUE(ctx.QueryRow("", "SELECT COUNT(*) FROM t WHERE s = ?", "z").Scan(n));
  EXPECT_EQ(n, 7);
  // The failure surfaces as an error result carrying the server's code; it is not an empty row
  // set.
  auto failed = ctx.Query("", "SELECT b FROM u");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), sqldb::kErNoSuchTable);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
