#include "bw-mysql-metrics/explain.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bw-mysql-metrics/explain_fake_test.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeExplainDB;
using testfakes::kTag;

const ResultTable kJSONPlan = {{"EXPLAIN"}, {{R"J({"query_block": {"table": {"table_name": "t"}}})J"}}};
const ResultTable kNoWarnings = {{"Level", "Code", "Message"}, {}};

struct Rig {
  clock::FakeClock clk{clock::TimePoint(std::chrono::seconds(1700000000))};
  Explainer explainer{clk, kTag};
  FakeExplainDB db;
  chan::Signal stop;

  ExplainOutcome explain(uint64_t id, std::string_view text, std::string_view database, bool noJSON = false) {
    return explainer.explainQuery(db, stop, id, text, database, noJSON);
  }
};

TEST(Explainer, ProbesTheLevelOnceThenExplainsInTheDatabaseAndRollsBack) {
  Rig r;
  r.db.on("EXPLAIN format=json SELECT 1", Error("syntax", sqldb::kErParse));
  r.db.on("EXPLAIN partitions SELECT 1", ResultTable{});
  r.db.on("SHOW WARNINGS", kNoWarnings);
  r.db.on("EXPLAIN partitions SELECT a FROM t", ResultTable{{"id", "select_type", "table"}, {{"1", "SIMPLE", "t"}}});
  auto o = r.explain(7, "SELECT a FROM t", "`sales`");
  ASSERT_FALSE(o.err) << o.err->Text();
  EXPECT_EQ(o.plan, R"J({"ExplainType":"mysql/classic/conv/1","ExplainWarnings":[],"query_block":)J"
                    R"J({"select_id":1,"table":{"access_type":"","key_length":"","rows":0,"table_name":"t"}}})J");
  EXPECT_EQ(r.explainer.Level(), std::string(kTag) + "EXPLAIN partitions ");
  const std::vector<std::string> want = {
      "BEGIN",
      "USE `sales`",
      "EXPLAIN format=json SELECT 1",
      "EXPLAIN partitions SELECT 1",
      "SHOW WARNINGS",
      "EXPLAIN partitions SELECT a FROM t",
      "SHOW WARNINGS",
      "ROLLBACK",
  };
  EXPECT_EQ(r.db.statements(), want);
  EXPECT_TRUE(r.db.allTagged());

  // The level stays chosen, even when JSON becomes allowed; a database
  // name's backquote is doubled.
  r.db.clear();
  r.db.on("EXPLAIN partitions SELECT b FROM u", ResultTable{{"id", "select_type", "table"}, {{"1", "SIMPLE", "u"}}});
  ASSERT_FALSE(r.explain(8, "SELECT b FROM u", "we`ird").err);
  EXPECT_EQ(r.db.statements(), (std::vector<std::string>{"BEGIN", "USE `we``ird`", "EXPLAIN partitions SELECT b FROM u",
                                                         "SHOW WARNINGS", "ROLLBACK"}));
}

TEST(Explainer, LevelsWithWarningsAreAFallbackAndSkipWarnings) {
  Rig r;
  const ResultTable warned = {{"Level", "Code", "Message"}, {{"Warning", "1681", "deprecated"}}};
  r.db.on("EXPLAIN format=json SELECT 1", Error("unknown format", sqldb::kErUnknownExplainFormat));
  r.db.on("SELECT 1", ResultTable{});  // every classic level works ...
  r.db.on("SHOW WARNINGS", warned);     // ... with a warning
  r.db.on("SELECT c FROM v", ResultTable{{"id", "select_type", "table"}, {{"1", "SIMPLE", "v"}}});
  auto o = r.explain(9, "SELECT c FROM v", "null_database");
  ASSERT_FALSE(o.err);
  EXPECT_EQ(r.explainer.Level(), std::string(kTag) + "EXPLAIN partitions ");
  EXPECT_NE(o.plan.find(R"J("ExplainWarnings":[])J"), std::string::npos) << o.plan;
  EXPECT_EQ(r.db.count("SHOW WARNINGS"), 3) << "one per probed level, none for the plan";
  EXPECT_EQ(r.db.count("USE"), 0) << "null_database sends no USE";
}

TEST(Explainer, NoUsableLevelBlacklistsNothingAndProbesAgain) {
  Rig r;
  r.db.on("EXPLAIN format=json SELECT 1", Error("denied", sqldb::kErSpecificAccessDenied));
  auto o = r.explain(1, "SELECT a FROM t", "db");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Text(), kErrNoExplainLevel);
  EXPECT_EQ(r.db.count("EXPLAIN partitions"), 0) << "an error other than 1064/1791 ends the probe";
  r.db.clear();
  r.db.on("EXPLAIN format=json SELECT 1", ResultTable{});
  r.db.on("SHOW WARNINGS", kNoWarnings);
  r.db.on("EXPLAIN format=json SELECT a FROM t", kJSONPlan);
  auto again = r.explain(1, "SELECT a FROM t", "db");
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.plan, R"J({"ExplainType":"mysql/json/1","ExplainWarnings":[],"query_block":)J"
                        R"J({"table":{"table_name":"t"}}})J");
}

TEST(Explainer, FailuresBlacklistTheStatementOrTheDatabaseForAnHour) {
  Rig r;
  r.db.on("EXPLAIN format=json SELECT 1", ResultTable{});
  r.db.on("SHOW WARNINGS", kNoWarnings);
  r.db.on("SELECT * FROM gone", Error("Error 1146 (42S02): Table 'db.gone' doesn't exist", sqldb::kErNoSuchTable));
  r.db.on("USE `nodb`", Error("Error 1049 (42000): Unknown database 'nodb'", sqldb::kErBadDB));
  r.db.on("SELECT a FROM t", kJSONPlan);

  auto failed = r.explain(5, "SELECT * FROM gone", "db");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Code(), sqldb::kErNoSuchTable);
  ASSERT_TRUE(failed.explainError);
  EXPECT_EQ(*failed.explainError, (api_client::ExplainError{1146, "1146", "Table 'db.gone' doesn't exist"}));

  auto missing = r.explain(6, "SELECT a FROM t", "nodb");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->Code(), sqldb::kErBadDB);
  EXPECT_FALSE(missing.explainError);

  r.clk.Advance(3599s);
  r.db.clear();
  EXPECT_TRUE(r.explain(5, "SELECT * FROM gone", "db").err->Is(kErrBlacklisted));
  EXPECT_TRUE(r.explain(7, "SELECT a FROM t", "nodb").err->Is(kErrBlacklisted)) << "the whole database";
  EXPECT_FALSE(r.explain(5, "SELECT a FROM t", "other").err) << "the same identifier elsewhere";
  EXPECT_EQ(r.db.count("SELECT * FROM gone"), 0);

  r.clk.Advance(1s);
  EXPECT_EQ(r.explain(5, "SELECT * FROM gone", "db").err->Code(), sqldb::kErNoSuchTable) << "tried again after an hour";
}

TEST(Explainer, BlankPlansAreAttachedAndBlacklisted) {
  Rig r;
  r.db.on("EXPLAIN format=json SELECT 1", ResultTable{});
  r.db.on("SHOW WARNINGS", kNoWarnings);
  r.db.on("SELECT x FROM t", ResultTable{{"EXPLAIN"}, {{"{broken"}}});
  auto o = r.explain(3, "SELECT x FROM t", "db");
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.plan, R"J({"ExplainBlankReason":"unsupported json format","ExplainType":"mysql/json/1",)J"
                    R"J("ExplainWarnings":[]})J");
  EXPECT_TRUE(r.explain(3, "SELECT x FROM t", "db").err->Is(kErrBlacklisted));

  // An empty JSON text fails the EXPLAIN.
  r.db.on("SELECT y FROM t", ResultTable{{"EXPLAIN"}, {{""}}});
  auto empty = r.explain(4, "SELECT y FROM t", "db");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Text(), "unexpected EOF");
}

TEST(Explainer, NothingToDoWithoutADatabase) {
  Rig r;
  for (const char* db : {"", "unknown_database"}) {
    auto o = r.explain(1, "SELECT a FROM t", db);
    EXPECT_FALSE(o.err);
    EXPECT_TRUE(o.plan.empty());
  }
  EXPECT_TRUE(r.db.statements().empty());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
