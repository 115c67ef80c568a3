/*
 * Exercises the fake through the real pool, Rows, Tx and Stmt: scanning, prepared statements and
 * transactions, the rules of in-order and any-order matching, computed answers, hangs ended by
 * stop, and the client-side placeholder check. EXPECT_NONFATAL_FAILURE from gtest-spi catches the
 * failures the fake adds, so a test can check their text instead of failing.
 */
#include "testing/sqlfake/sqlfake.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "sqldb/errors.h"

namespace bw::testing::sqlfake {
namespace {

TEST(SqlFakeTest, AnswersThroughTheRealPoolRowsAndScans) {
  chan::Signal stop;
  Script sql;
  sql.Expect("SELECT a, b FROM t WHERE id = ? AND name = ?", {7, "x'y"})
      .Returns({"a", "b"}, {{"1", std::nullopt}, {"2", "two"}});
  sql.Expect("SELECT @@version").Returns({"v"}, {{"10.11.6-MariaDB"}});
  // Columns but no rows, so QueryRow reports sqldb::kNoRows.
  sql.Expect("SELECT nothing").Returns({"v"});
  sql.Expect("SHOW ENGINE INNODB STATUS").Fails(1227, "Access denied; you need the PROCESS privilege");
  sql.Expect("DELETE FROM t").Affects(3);
  auto db = sql.DB();

  // The quote in "x'y" matters only to client interpolation; matching compares the bound values,
  // not the quoted text.
  auto rows = db->Query(stop, "SELECT a, b FROM t WHERE id = ? AND name = ?", 7, "x'y");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::pair<int, std::optional<std::string>>> got;
  while (rows->Next()) {
    int a = 0;
    std::optional<std::string> b;
    ASSERT_TRUE(rows->Scan(a, b));
    got.emplace_back(a, b);
  }
  // A nullopt cell scans as a NULL into the optional.
  EXPECT_EQ(got, (decltype(got){{1, std::nullopt}, {2, "two"}}));

  std::string version;
  ASSERT_TRUE(db->QueryRow(stop, "SELECT @@version").Scan(version));
  EXPECT_EQ(version, "10.11.6-MariaDB");
  std::string none;
  auto noRow = db->QueryRow(stop, "SELECT nothing").Scan(none);
  ASSERT_FALSE(noRow);
  EXPECT_TRUE(noRow.error().Is(sqldb::kNoRows));

  auto refused = db->Query(stop, "SHOW ENGINE INNODB STATUS");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), sqldb::kErSpecificAccessDenied);
  EXPECT_TRUE(sqldb::IsServerError(refused.error()));
  EXPECT_EQ(sqldb::ServerMessage(refused.error()), "Access denied; you need the PROCESS privilege");

  auto deleted = db->Exec(stop, "DELETE FROM t");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->rows_affected, 3u);

  EXPECT_TRUE(sql.Done());
  EXPECT_TRUE(sql.Unexpected().empty());
  // Each of the five statements is recorded once, with its bound values kept apart from the text.
  ASSERT_EQ(sql.Calls().size(), 5u);
  EXPECT_EQ(sql.Calls()[0].args.size(), 2u);
}

TEST(SqlFakeTest, PreparedStatementsAndTransactionsAreMatchedLikeAnyStatement) {
  chan::Signal stop;
  Script sql;
  // Bound as uint64_t, the same as the execution below, so the values compare equal.
  sql.Expect("SELECT n FROM t WHERE id = ?", {uint64_t{5}}).Returns({"n"}, {{"42"}});
  sql.Expect("/*tag*/ START TRANSACTION");
  sql.Expect("UPDATE t SET n = n + 1").Affects(1);
  sql.Expect("/*tag*/ COMMIT");
  auto db = sql.DB();

  // Prepare uses up nothing; only the execution becomes calls[0], with prepared set.
  auto stmt = db->Prepare(stop, "SELECT n FROM t WHERE id = ?");
  ASSERT_TRUE(stmt);
  int n = 0;
  ASSERT_TRUE(stmt->QueryRow(stop, uint64_t{5}).Scan(n));
  EXPECT_EQ(n, 42);

  // The prefix is prepended to START TRANSACTION and COMMIT, which is why those expectations carry
  // it.
  auto tx = db->Begin(stop, "/*tag*/ ");
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(stop, "UPDATE t SET n = n + 1"));
  ASSERT_TRUE(tx->Commit(stop));

  auto calls = sql.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].prepared);
  EXPECT_FALSE(calls[1].prepared);
}

TEST(SqlFakeTest, InOrderAStatementOutOfTurnAndOneNeverSentAreFailures) {
  chan::Signal stop;
  // Held in a unique_ptr so the destructor runs at reset, inside the test, where a second report
  // would show.
  auto sql = std::make_unique<Script>();
  sql->Expect("SELECT 1").Returns({"1"}, {{"1"}});
  sql->Expect("SELECT 2").Returns({"2"}, {{"2"}});
  auto db = sql->DB();

  Result<sqldb::Rows> r;
  // In order, the open "SELECT 1" blocks "SELECT 2", so it is unexpected even though it is
  // scripted.
  EXPECT_NONFATAL_FAILURE(r = db->Query(stop, "SELECT 2"), "unexpected statement \"SELECT 2\"");
  ASSERT_FALSE(r);
  // The unexpected statement ends in a client error, not a server error.
  EXPECT_FALSE(sqldb::IsServerError(r.error()));
  EXPECT_EQ(sql->Unexpected().size(), 1u);
  // The same text with other values is another statement.
  EXPECT_NONFATAL_FAILURE((void)db->Query(stop, "SELECT ?", 1), "with (1)");

  // Unexpected statements use up nothing, so "SELECT 1" is still open.
  ASSERT_TRUE(db->Query(stop, "SELECT 1"));
  EXPECT_FALSE(sql->Done());
  EXPECT_NONFATAL_FAILURE(sql->Verify(), "expected \"SELECT 2\" 1 time(s), sent 0 time(s)");
  sql.reset();  // reported once: the destructor finds nothing more
}

// In any order, the first open expectation that matches answers: the Always pattern takes all
// three COUNT queries, and the bound value picks which "SELECT ?" expectation answers.
TEST(SqlFakeTest, AnyOrderPatternsRepeatsAndArguments) {
  chan::Signal stop;
  Script sql(Script::Order::kAnyOrder);
  sql.ExpectMatch("^SELECT .* FROM information_schema\\.TABLES").Always().Returns({"n"}, {{"3"}});
  sql.Expect("SELECT ?", {"b"}).Returns({"x"}, {{"B"}});
  sql.Expect("SELECT ?", {"a"}).Returns({"x"}, {{"A"}});
  // AnyArgs with Times(2) needs exactly two sends of the text.
  sql.Expect("SELECT now").AnyArgs().Times(2).Returns({"x"}, {{"now"}});

  auto db = sql.DB();
  std::string x;
  ASSERT_TRUE(db->QueryRow(stop, "SELECT ?", "a").Scan(x));
  EXPECT_EQ(x, "A");
  for (int i = 0; i < 3; ++i) {
    int n = 0;
    ASSERT_TRUE(db->QueryRow(stop, "SELECT COUNT(*) FROM information_schema.TABLES").Scan(n));
    EXPECT_EQ(n, 3);
  }
  ASSERT_TRUE(db->QueryRow(stop, "SELECT ?", "b").Scan(x));
  EXPECT_EQ(x, "B");
  ASSERT_TRUE(db->QueryRow(stop, "SELECT now").Scan(x));
  ASSERT_TRUE(db->QueryRow(stop, "SELECT now").Scan(x));
  // Done despite the Always pattern, which never counts as owed.
  EXPECT_TRUE(sql.Done());
}

// The Always "SELECT a" answers twice, then lets "SELECT b" past it.
TEST(SqlFakeTest, InOrderARepeatingExpectationGivesWayToTheNext) {
  chan::Signal stop;
  Script sql;
  sql.Expect("SELECT a").Always().Returns({"a"}, {{"1"}});
  sql.Expect("SELECT b").Returns({"b"}, {{"2"}});
  auto db = sql.DB();
  for (const char* q : {"SELECT a", "SELECT a", "SELECT b"}) ASSERT_TRUE(db->Query(stop, q)) << q;
  EXPECT_TRUE(sql.Done());
}

TEST(SqlFakeTest, AnswersComputedFromTheCallAndAHangThatEndsOnStop) {
  chan::Signal stop;
  Script sql;
  sql.Expect("SELECT ?", {"echo"}).Answers([](const Call& c) {
    return Reply::Rows({"v"}, {{std::get<std::string>(c.args[0].get())}});
  });
  sql.Expect("SELECT SLEEP(1000)").Hangs();
  auto db = sql.DB();
  std::string v;
  ASSERT_TRUE(db->QueryRow(stop, "SELECT ?", "echo").Scan(v));
  EXPECT_EQ(v, "echo");

  Result<sqldb::Rows> hung;
  // This thread blocks in the fake until stop fires.
  std::thread t([&] { hung = db->Query(stop, "SELECT SLEEP(1000)"); });
  // True only once the hanging statement was counted, so stop fires after it reached the fake, not
  // before.
  ASSERT_TRUE(sql.WaitUntilDone());
  stop.Fire();
  t.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(sqldb::kCanceled));
}

TEST(SqlFakeTest, APlaceholderCountThatDoesNotMatchFailsBeforeSending) {
  chan::Signal stop;
  Script sql;
  auto db = sql.DB();
  // One value for two placeholders.
  auto r = db->Query(stop, "SELECT ?, ?", 1);
  ASSERT_FALSE(r);
  // The error came from interpolation, so nothing was recorded.
  EXPECT_TRUE(sql.Calls().empty());
}

}  // namespace
}  // namespace bw::testing::sqlfake
