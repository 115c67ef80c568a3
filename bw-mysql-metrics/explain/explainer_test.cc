/*
 * Tests drive one Explainer against a scripted fake database that expects each tagged statement in
 * order: the transaction's start, USE, the look-up of hidden code, the level probe, the EXPLAIN,
 * the second look-up, SHOW WARNINGS, the lock release and ROLLBACK. A Rig holds the fake clock,
 * the explainer, the script and a stop signal. Several calls in one test share the same Rig, so
 * the chosen level, the blacklist and whether locks can be released carry over from one call to
 * the next. The helpers add expectations in the order the explainer sends them, so the call order
 * in each test mirrors explainQuery's own path.
 */
#include "bw-mysql-metrics/explain/explainer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::explain {
namespace {

using namespace std::chrono_literals;
using testing::sqlfake::Cell;
using testing::sqlfake::Script;

// The explainer puts this tag, with its trailing blank, before every statement. The regular
// expression in expectNothingHidden spells out the same text, so a change here must be made there
// too.
constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";
const std::vector<std::string> kWarningColumns = {"Level", "Code", "Message"};
// A JSON plan with a table: not blank and not free of tables, so SHOW WARNINGS follows it.
const std::vector<std::vector<Cell>> kJSONPlanRows = {{R"J({"query_block": {"table": {"table_name": "t"}}})J"}};

// The statement as the explainer sends it, behind its tag.
std::string tagged(std::string_view sql) { return kTag + std::string(sql); }

struct Rig {
  // A fixed start lets the blacklist window be traced exactly: a failure at 1700000000 stays
  // blacklisted while failedAt > now - 3600.
  clock::FakeClock clk{clock::TimePoint(std::chrono::seconds(1700000000))};
  Explainer explainer{clk, kTag};
  Script sql;
  chan::Signal stop;

  ExplainOutcome explain(uint64_t id, std::string_view text, std::string_view database, bool noJSON = false) {
    // The default server has read-only transactions, so only statements that change data get a
    // writable transaction.
    return explainer.explainQuery(*sql.DB(), stop, id, text, database, noJSON, ExplainServer{});
  }
  // The transaction's start (read-only for all but statements that change
  // data) and, for a database, its USE.
  void expectBegin(std::string_view use = "", bool readOnly = true) {
    // Begin comes first, then USE, then the check of hidden code, as in explainQuery.
    sql.Expect(tagged(readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION"));
    if (!use.empty()) sql.Expect(tagged(use));
    expectNothingHidden();
  }
  // The look-up of views and stored functions finds none.
  void expectNothingHidden() {
    // Column headers with no rows: the look-up finds no view or stored function.
    sql.ExpectMatch("^/\\*bwopts=sampleexplain\\*/ SELECT 'v', ")
        .AnyArgs()
        .Returns({"v", "TABLE_SCHEMA", "TABLE_NAME", "VIEW_DEFINITION"});
  }
  // After the EXPLAIN the look-up is asked again and finds the same.
  void expectConfirmed() { expectNothingHidden(); }
  // The user-level locks released, then the rollback.
  void expectRollback() {
    // Returning a row lets finish go on to ROLLBACK. finishAtEnd runs this on every return once
    // Begin succeeded.
    sql.Expect(tagged(kReleaseAllLocks)).Returns({"RELEASE_ALL_LOCKS()"}, {{"0"}});
    sql.Expect(tagged("ROLLBACK"));
  }
  // The JSON level's probe, which works without warnings.
  void expectJSONProbe() {
    sql.Expect(tagged("EXPLAIN format=json SELECT 1"));
    // A SHOW WARNINGS with no rows makes the JSON level final, with explainLevelWarns_ false.
    sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  }
};

TEST(Explainer, ProbesTheLevelOnceThenExplainsInTheDatabaseAndRollsBack) {
  Rig r;
  r.expectBegin("USE `sales`");
  // A parse error moves the probe on to the next level.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT 1")).Fails(sqldb::kErParse, "syntax");
  r.sql.Expect(tagged("EXPLAIN partitions SELECT 1"));
  // No warnings, so partitions is chosen and the probe stops before the extended level.
  r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  r.sql.Expect(tagged("EXPLAIN partitions SELECT a FROM t"))
      .Returns({"id", "select_type", "table"}, {{"1", "SIMPLE", "t"}});
  r.expectConfirmed();
  // The level does not warn and the plan has tables, so the plan's warnings are read.
  r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  r.expectRollback();
  auto o = r.explain(7, "SELECT a FROM t", "`sales`");
  ASSERT_FALSE(o.err) << o.err->Text();
  EXPECT_EQ(o.plan, R"J({"ExplainType":"mysql/classic/conv/1","ExplainWarnings":[],"query_block":)J"
                    R"J({"select_id":1,"table":{"access_type":"","key_length":"","rows":0,"table_name":"t"}}})J");
  // The stored level includes the tag, as the EXPLAIN is built from it directly.
  EXPECT_EQ(r.explainer.Level(), std::string(kTag) + "EXPLAIN partitions ");
  r.sql.Verify();

  // The level stays chosen, even when JSON becomes allowed; a database
  // name's backquote is doubled.
  r.expectBegin("USE `we``ird`");
  // No probe this time: explainLevel_ is no longer empty, so the JSON level is not tried again.
  r.sql.Expect(tagged("EXPLAIN partitions SELECT b FROM u"))
      .Returns({"id", "select_type", "table"}, {{"1", "SIMPLE", "u"}});
  r.expectConfirmed();
  r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  r.expectRollback();
  // QuoteIdentifier doubles the backquote, giving the USE `we``ird` expected above.
  ASSERT_FALSE(r.explain(8, "SELECT b FROM u", "we`ird").err);
}

// One SHOW WARNINGS per probed level, none for the plan; null_database sends
// no USE.
TEST(Explainer, LevelsWithWarningsAreAFallbackAndSkipWarnings) {
  Rig r;
  r.expectBegin();
  // An unknown format also continues the probe, like a parse error.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT 1")).Fails(sqldb::kErUnknownExplainFormat, "unknown format");
  for (const char* level : {"EXPLAIN partitions ", "EXPLAIN extended ", "EXPLAIN "}) {
    r.sql.Expect(tagged(std::string(level) + "SELECT 1"));
    // Every level warns, so all three are probed. The first one, partitions, is kept as the
    // fallback, and explainLevelWarns_ stays true.
    r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns, {{"Warning", "1681", "deprecated"}});
  }
  r.sql.Expect(tagged("EXPLAIN partitions SELECT c FROM v"))
      .Returns({"id", "select_type", "table"}, {{"1", "SIMPLE", "v"}});
  r.expectConfirmed();
  // No SHOW WARNINGS here, since the level warns; the plan gets an empty warnings array.
  r.expectRollback();
  // null_database leaves dbKey at 0, so no USE is sent and the statement key is the identifier
  // itself.
  auto o = r.explain(9, "SELECT c FROM v", "null_database");
  ASSERT_FALSE(o.err);
  EXPECT_EQ(r.explainer.Level(), std::string(kTag) + "EXPLAIN partitions ");
  EXPECT_NE(o.plan.find(R"J("ExplainWarnings":[])J"), std::string::npos) << o.plan;
}

// An error other than 1064/1791 ends the probe.
TEST(Explainer, NoUsableLevelBlacklistsNothingAndProbesAgain) {
  Rig r;
  r.expectBegin("USE `db`");
  // Access denied returns from probeLevel with no level chosen, and that path updates no
  // blacklist, so identifier 1 is tried again below.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT 1")).Fails(sqldb::kErSpecificAccessDenied, "denied");
  // The rollback still happens on the early return.
  r.expectRollback();
  auto o = r.explain(1, "SELECT a FROM t", "db");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Text(), kErrNoExplainLevel);
  r.sql.Verify();

  r.expectBegin("USE `db`");
  r.expectJSONProbe();
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM t")).Returns({"EXPLAIN"}, kJSONPlanRows);
  r.expectConfirmed();
  r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  r.expectRollback();
  auto again = r.explain(1, "SELECT a FROM t", "db");
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.plan, R"J({"ExplainType":"mysql/json/1","ExplainWarnings":[],"query_block":)J"
                        R"J({"table":{"table_name":"t"}}})J");
}

TEST(Explainer, FailuresBlacklistTheStatementOrTheDatabaseForAnHour) {
  Rig r;
  r.expectBegin("USE `db`");
  r.expectJSONProbe();
  // A server error from the EXPLAIN still lets the confirming look-up run. Since it agrees, the
  // failure blacklists the statement and carries the server's explain error.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT * FROM gone"))
      .Fails(sqldb::kErNoSuchTable, "Table 'db.gone' doesn't exist", "42S02");
  r.expectConfirmed();
  r.expectRollback();
  auto failed = r.explain(5, "SELECT * FROM gone", "db");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Code(), sqldb::kErNoSuchTable);
  ASSERT_TRUE(failed.explainError);
  EXPECT_EQ(*failed.explainError, (api_client::ExplainError{1146, "1146", "Table 'db.gone' doesn't exist"}));

  r.sql.Expect(tagged("START TRANSACTION READ ONLY"));
  // A bad database blacklists the database key and returns before the look-up. Only doExplain
  // builds an explain error, so none is set.
  r.sql.Expect(tagged("USE `nodb`")).Fails(sqldb::kErBadDB, "Unknown database 'nodb'", "42000");
  r.expectRollback();
  auto missing = r.explain(6, "SELECT a FROM t", "nodb");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->Code(), sqldb::kErBadDB);
  EXPECT_FALSE(missing.explainError);
  r.sql.Verify();

  // Within the hour nothing is sent for either, but the same identifier
  // elsewhere is explained.
  r.clk.Advance(3599s);
  // 3599 s later: 1700000000 > 1700003599 - 3600, so nothing is sent.
  EXPECT_TRUE(r.explain(5, "SELECT * FROM gone", "db").err->Is(kErrBlacklisted));
  // A different identifier is refused too, because the database key is checked first.
  EXPECT_TRUE(r.explain(7, "SELECT a FROM t", "nodb").err->Is(kErrBlacklisted)) << "the whole database";
  r.expectBegin("USE `other`");
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM t")).Returns({"EXPLAIN"}, kJSONPlanRows);
  r.expectConfirmed();
  r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
  r.expectRollback();
  // The statement key is 5 XOR the database's key, so "other" gives a key the blacklist has not
  // seen.
  EXPECT_FALSE(r.explain(5, "SELECT a FROM t", "other").err) << "the same identifier elsewhere";
  r.sql.Verify();

  // At 3600 s the check becomes 1700000000 > 1700000000, which is false, so the statement is tried
  // again.
  r.clk.Advance(1s);
  r.expectBegin("USE `db`");
  r.sql.Expect(tagged("EXPLAIN format=json SELECT * FROM gone"))
      .Fails(sqldb::kErNoSuchTable, "Table 'db.gone' doesn't exist", "42S02");
  r.expectConfirmed();
  r.expectRollback();
  EXPECT_EQ(r.explain(5, "SELECT * FROM gone", "db").err->Code(), sqldb::kErNoSuchTable) << "tried again after an hour";
}

TEST(Explainer, BlankPlansAreAttachedAndBlacklisted) {
  Rig r;
  r.expectBegin("USE `db`");
  r.expectJSONProbe();
  // A plan that cannot be parsed comes back with a blank reason. It is still returned, without
  // SHOW WARNINGS, and the statement is blacklisted.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT x FROM t")).Returns({"EXPLAIN"}, {{"{broken"}});
  r.expectConfirmed();
  r.expectRollback();
  auto o = r.explain(3, "SELECT x FROM t", "db");
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.plan, R"J({"ExplainBlankReason":"unsupported json format","ExplainType":"mysql/json/1",)J"
                    R"J("ExplainWarnings":[]})J");
  // Refused at once with no SQL, because the blank plan blacklisted key 3.
  EXPECT_TRUE(r.explain(3, "SELECT x FROM t", "db").err->Is(kErrBlacklisted));
  r.sql.Verify();

  // An empty JSON text fails the EXPLAIN.
  r.expectBegin("USE `db`");
  // An empty JSON text yields no usable plan and ends in the EOF error. That path also blacklists
  // the statement.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT y FROM t")).Returns({"EXPLAIN"}, {{""}});
  r.expectConfirmed();
  r.expectRollback();
  auto empty = r.explain(4, "SELECT y FROM t", "db");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Text(), "unexpected EOF");
}

// Statements that change data cannot be explained read-only; the rest
// are, so a function they call cannot change data either, on a server that
// has read-only transactions (elsewhere every EXPLAIN would fail at its
// start).
TEST(Explainer, OnlyStatementsThatChangeDataAreExplainedInAWritableTransaction) {
  // readOnly is the access the explainer must choose for the text on a server with or without
  // read-only transactions.
  struct Case {
    const char* text;
    bool serverReadOnly;
    bool readOnly;
  } cases[] = {
      {"SELECT a FROM t", true, true},
      {"(SELECT a FROM t) UNION (SELECT b FROM u)", true, true},
      {"/* app */ select a from t", true, true},
      {"UPDATE t SET a = 1", true, false},
      {"delete FROM t WHERE a = 1", true, false},
      {"INSERT INTO t SELECT * FROM u", true, false},
      {"REPLACE INTO t SELECT * FROM u", true, false},
      {"SELECT a FROM t", false, false},
      {"UPDATE t SET a = 1", false, false},
  };
  Rig r;
  for (const Case& c : cases) {
    r.expectBegin("USE `db`", c.readOnly);
    // Only the first case probes; the level found is kept for the rest.
    if (r.explainer.Level().empty()) r.expectJSONProbe();
    r.sql.Expect(tagged(std::string("EXPLAIN format=json ") + c.text)).Returns({"EXPLAIN"}, kJSONPlanRows);
    r.expectConfirmed();
    r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
    r.expectRollback();
    // With serverReadOnly false, accessFor returns a writable transaction for every text.
    const ExplainServer server{{connector::ServerKind::kMySQL, connector::VersionNumber(8, 0, 36)}, c.serverReadOnly};
    EXPECT_FALSE(r.explainer.explainQuery(*r.sql.DB(), r.stop, 1, c.text, "db", false, server).err) << c.text;
    r.sql.Verify();
  }
}

// ROLLBACK keeps user-level locks: they are released on every path, and a
// server that cannot release them loses the connection instead (closing
// it frees them), from then on without asking again.
TEST(Explainer, UserLocksAreReleasedOrTheConnectionClosed) {
  Rig r;
  r.expectBegin("USE `db`");
  r.expectJSONProbe();
  // A failed EXPLAIN still confirms and rolls back. It blacklists identifier 1, which is why the
  // rounds below use other identifiers.
  r.sql.Expect(tagged("EXPLAIN format=json SELECT a FROM t")).Fails(1969, "Query execution was interrupted");
  r.expectConfirmed();
  r.expectRollback();
  EXPECT_EQ(r.explain(1, "SELECT a FROM t", "db").err->Code(), 1969);
  r.sql.Verify();

  // In round 0, a missing RELEASE_ALL_LOCKS clears canReleaseLocks_ and skips ROLLBACK, leaving
  // the transaction to be dropped. Round 1 expects no release at all.
  for (int round = 0; round < 2; round++) {
    r.expectBegin("USE `db`");
    r.sql.Expect(tagged("EXPLAIN format=json SELECT b FROM t")).Returns({"EXPLAIN"}, kJSONPlanRows);
    r.expectConfirmed();
    r.sql.Expect(tagged("SHOW WARNINGS")).Returns(kWarningColumns);
    if (round == 0) {
      r.sql.Expect(tagged(kReleaseAllLocks))
          .Fails(sqldb::kErNoSuchFunction, "FUNCTION RELEASE_ALL_LOCKS does not exist");
    }
    EXPECT_FALSE(r.explain(2 + round, "SELECT b FROM t", "db").err) << round;
    r.sql.Verify();
    EXPECT_EQ(r.sql.DB()->Stats().open, 0) << "round " << round << ": the connection is closed, not rolled back";
  }
}

TEST(Explainer, NothingToDoWithoutADatabase) {
  Rig r;
  // Both names return before any SQL with an empty outcome, so nothing is sent.
  for (const char* db : {"", "unknown_database"}) {
    auto o = r.explain(1, "SELECT a FROM t", db);
    EXPECT_FALSE(o.err);
    EXPECT_TRUE(o.plan.empty());
  }
  EXPECT_TRUE(r.sql.Sent().empty());
}

// LimitToOne sets both pool limits to one.
TEST(Explainer, LimitToOneLeavesOneOpenAndOneIdleConnection) {
  Script sql;
  LimitToOne(*sql.DB());
  EXPECT_EQ(sql.DB()->Stats().maxOpen, 1);
  EXPECT_EQ(sql.DB()->Stats().maxIdle, 1);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain
