// EXPLAIN against a real MariaDB: plan formats, the expected errors and the
// transaction that is rolled back on every path.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bw-mysql-metrics/connector/connector.h"
#include "bw-mysql-metrics/explain/explainer.h"
#include "bw-mysql-metrics/explain/guard/builtin_functions.h"
#include "bw-mysql-metrics/explain/guard/calls.h"
#include "bw-mysql-metrics/explain/router.h"
#include "log/logtest/logtest.h"
#include "sqldb/db.h"
#include "sqldb/errors.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::explain {
namespace {

namespace mariadb = ::bw::testing::mariadb;

constexpr char kPassword[] = "explain-pw";
constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";
// The harness runs MariaDB 10.11.
constexpr ExplainServer kMariaDB{{connector::ServerKind::kMariaDB, connector::VersionNumber(10, 11, 0)}, true};

class ExplainMariaDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mariadb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    for (const char* sql : {"CREATE DATABASE IF NOT EXISTS shop", "CREATE DATABASE IF NOT EXISTS secret",
                            "CREATE TABLE IF NOT EXISTS shop.orders (id INT PRIMARY KEY, customer INT, "
                            "total DECIMAL(10,2), KEY (customer)) ENGINE=InnoDB",
                            "INSERT IGNORE INTO shop.orders VALUES (1, 10, 5.00), (2, 11, 7.50), (3, 10, 1.25)",
                            "CREATE TABLE IF NOT EXISTS shop.locks (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
                            "INSERT IGNORE INTO shop.locks VALUES (1, 1), (30, 30)",
                            // What an application's functions may do when the server runs them.
                            "CREATE TABLE IF NOT EXISTS shop.audit_myisam (x INT) ENGINE=MyISAM",
                            "CREATE TABLE IF NOT EXISTS shop.audit_innodb (x INT) ENGINE=InnoDB",
                            "CREATE OR REPLACE SEQUENCE shop.seq",
                            "CREATE OR REPLACE FUNCTION shop.audit_myisam() RETURNS INT MODIFIES SQL DATA "
                            "BEGIN INSERT INTO shop.audit_myisam VALUES (1); RETURN 1; END",
                            "CREATE OR REPLACE FUNCTION shop.audit_innodb() RETURNS INT MODIFIES SQL DATA "
                            "BEGIN INSERT INTO shop.audit_innodb VALUES (1); RETURN 1; END",
                            "CREATE OR REPLACE FUNCTION shop.take_lock() RETURNS INT RETURN GET_LOCK('joblock', 0)"}) {
      ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
    }
    // EXECUTE: the functions run with their definer's rights whatever the
    // agent's user may do itself; UPDATE: EXPLAIN UPDATE needs it.
    ASSERT_TRUE(server_->CreateUser("explainer", kPassword, {"SELECT, UPDATE, EXECUTE ON shop.*"}));
  }

  // What the application's side of the server shows: rows its functions
  // wrote, the sequence's next value, the connection holding joblock.
  static std::string sideEffects() {
    auto admin = server_->ConnectAdmin();
    EXPECT_TRUE(admin);
    auto value = [&](const char* sql) {
      auto v = mariadb::QueryValue(admin->get(), sql);
      return v ? v->value_or("NULL") : "error: " + v.error().Text();
    };
    return "myisam rows " + value("SELECT COUNT(*) FROM shop.audit_myisam") + ", innodb rows " +
           value("SELECT COUNT(*) FROM shop.audit_innodb") + ", sequence " +
           value("SELECT next_not_cached_value FROM shop.seq") + ", joblock held by " +
           value("SELECT IS_USED_LOCK('joblock')");
  }

  std::shared_ptr<sqldb::DB> open() {
    sqldb::Config c;
    c.host = server_->Host();
    c.port = static_cast<unsigned>(server_->Port());
    c.user = "explainer";
    c.password = kPassword;
    auto db = sqldb::DB::Open(c);
    EXPECT_TRUE(db);
    std::shared_ptr<sqldb::DB> pool(std::move(*db));
    LimitToOne(*pool);
    return pool;
  }

  // The EXPLAIN pool as the agent opens it: the EXPLAIN connection's
  // connector, through the connect loop's attempt.
  std::shared_ptr<sqldb::DB> openLikeTheAgent() {
    connector::driver d;
    auto connector = connector::NewExplainConnector(d);
    connector::Creds creds = {{"user", "explainer"},
                              {"pass", kPassword},
                              {"host", server_->Host()},
                              {"port", std::to_string(server_->Port())}};
    auto attempt = connector->TryConnecting(creds, "", stop_);
    EXPECT_TRUE(attempt.conn) << (attempt.err ? attempt.err->Text() : "");
    return std::static_pointer_cast<sqldb::DB>(attempt.conn);
  }

  // An application transaction that holds the row lock of shop.locks id 30
  // until it is destroyed.
  struct RowLock {
    mariadb::Connection conn;
    explicit RowLock(mariadb::Server& s) : conn(std::move(*s.ConnectAdmin())) {
      EXPECT_TRUE(mariadb::Exec(conn.get(), "START TRANSACTION"));
      EXPECT_TRUE(mariadb::Exec(conn.get(), "SELECT v FROM shop.locks WHERE id = 30 FOR UPDATE"));
    }
    ~RowLock() { (void)mariadb::Exec(conn.get(), "ROLLBACK"); }
  };

  static int64_t rollbacks() {
    auto admin = server_->ConnectAdmin();
    auto v = mariadb::QueryValue(admin->get(),
                                 "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                 "WHERE VARIABLE_NAME = 'COM_ROLLBACK'");
    return v && *v ? std::stoll(**v) : -1;
  }

  static mariadb::Server* server_;
  log::logtest::SinkScope quiet_{std::make_shared<log::logtest::CaptureSink>(), log::LogLevel::kInfo};
  chan::Signal stop_;
};
mariadb::Server* ExplainMariaDB::server_ = nullptr;

TEST_F(ExplainMariaDB, JSONPlansWithTheLevelProbedOnce) {
  auto db = open();
  Explainer e(clock::Real(), kTag);
  const int64_t before = rollbacks();
  auto o = e.explainQuery(*db, stop_, 1, "SELECT total FROM orders WHERE customer = 10", "`shop`", false, kMariaDB);
  ASSERT_FALSE(o.err) << o.err->Text();
  EXPECT_EQ(e.Level(), std::string(kTag) + "EXPLAIN format=json ");
  auto plan = nlohmann::json::parse(o.plan);
  EXPECT_EQ(plan["ExplainType"], "mysql/json/1");
  EXPECT_EQ(plan["ExplainWarnings"], nlohmann::json::array());
  // MariaDB nests even one table in a "nested_loop".
  EXPECT_EQ(plan["query_block"]["nested_loop"][0]["table"]["table_name"], "orders") << o.plan;
  EXPECT_EQ(plan["query_block"]["nested_loop"][0]["table"]["key"], "customer") << o.plan;
  EXPECT_EQ(rollbacks(), before + 1) << "the transaction is rolled back";

  // A statement that fails the EXPLAIN is rolled back too, and carries the
  // server's error.
  auto missing = e.explainQuery(*db, stop_, 2, "SELECT * FROM nothing_here", "shop", false, kMariaDB);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->Code(), sqldb::kErNoSuchTable);
  ASSERT_TRUE(missing.explainError);
  EXPECT_EQ(missing.explainError->CodeStr, "1146");
  EXPECT_EQ(missing.explainError->Message, "Table 'shop.nothing_here' doesn't exist");
  EXPECT_EQ(rollbacks(), before + 2);
}

TEST_F(ExplainMariaDB, ClassicPlansWithoutJSON) {
  auto db = open();
  Explainer e(clock::Real(), kTag);
  auto o = e.explainQuery(*db, stop_, 3, "SELECT * FROM orders WHERE id = 2", "shop", true, kMariaDB);
  ASSERT_FALSE(o.err) << o.err->Text();
  auto plan = nlohmann::json::parse(o.plan);
  EXPECT_EQ(plan["ExplainType"], "mysql/classic/conv/1") << o.plan;
  EXPECT_EQ(plan["query_block"]["table"]["table_name"], "orders") << o.plan;
  EXPECT_EQ(plan["query_block"]["table"]["key"], "PRIMARY") << o.plan;
}

TEST_F(ExplainMariaDB, TheServersRefusalsByNumber) {
  auto db = open();
  Explainer e(clock::Real(), kTag);
  struct Case {
    const char* text;
    const char* database;
    int code;
  } cases[] = {
      {"SELECT * FROM orders", "secret", sqldb::kErDBAccessDenied},  // USE of a database the user may not see
      {"SELECT * FROM orders", "no_such_db", sqldb::kErDBAccessDenied},
      {"SELECT * FROM secret.hidden", "shop", sqldb::kErTableAccessDenied},
  };
  for (const Case& c : cases) {
    auto o = e.explainQuery(*db, stop_, 4, c.text, c.database, false, kMariaDB);
    ASSERT_TRUE(o.err) << c.database;
    EXPECT_EQ(o.err->Code(), c.code) << c.database << ": " << o.err->Text();
  }
}

// Every connection of the EXPLAIN pool, also one opened after the server
// dropped the last, gives up a lock wait after a second and ends any
// statement after three: an EXPLAIN that would lock a row an application
// holds fails with 1205 instead of waiting (and queueing ahead of the
// application's next lock requests).
TEST_F(ExplainMariaDB, TheExplainPoolBoundsLockWaitsAndRunTimes) {
  auto pool = openLikeTheAgent();
  ASSERT_TRUE(pool);
  LimitToOne(*pool);
  sqldb::DB* db = pool.get();
  std::string firstConnection;
  for (int round = 0; round < 2; round++) {
    Result<sqldb::Tx> tx = Fail("not begun");
    // A connection the server has just killed may still look alive once.
    for (int attempt = 0; attempt < 3 && !tx; attempt++) tx = db->Begin(stop_, kTag);
    ASSERT_TRUE(tx) << tx.error().Text();
    auto rows = tx->Query(stop_, "SELECT @@session.innodb_lock_wait_timeout, @@session.lock_wait_timeout, "
                                 "CONNECTION_ID(), @@session.max_statement_time");
    ASSERT_TRUE(rows) << rows.error().Text();
    const sqldb::ResultTable vars = sqldb::ReadAll(*rows);
    ASSERT_EQ(vars.rows.size(), 1u);
    EXPECT_EQ(vars.rows[0][0], "1") << "round " << round;
    EXPECT_EQ(vars.rows[0][1], "1") << "round " << round;
    EXPECT_EQ(std::stod(vars.rows[0][3].value_or("0")), 3.0) << "round " << round;
    const std::string connection = vars.rows[0][2].value_or("");
    (void)tx->Rollback(stop_);
    if (round == 0) {
      firstConnection = connection;
      auto admin = server_->ConnectAdmin();
      ASSERT_TRUE(admin);
      ASSERT_TRUE(mariadb::Exec(admin->get(), "KILL CONNECTION " + connection));
    } else {
      EXPECT_NE(connection, firstConnection) << "the pool reconnected";
    }
  }

  Explainer e(clock::Real(), kTag);
  {
    // A locking read that got past the gate is refused at once: the
    // EXPLAIN of a SELECT runs read-only.
    RowLock held(*server_);
    auto o = e.explainQuery(*db, stop_, 5, "SELECT v FROM locks WHERE id = 30 FOR UPDATE", "shop", false, kMariaDB);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Code(), sqldb::kErReadOnlyTransaction) << o.err->Text();
  }
  // A table the application holds is waited for a second, no longer.
  auto app = server_->ConnectAdmin();
  ASSERT_TRUE(app);
  ASSERT_TRUE(mariadb::Exec(app->get(), "LOCK TABLES shop.locks WRITE"));
  auto o = e.explainQuery(*db, stop_, 6, "SELECT v FROM locks WHERE id = 1", "shop", false, kMariaDB);
  (void)mariadb::Exec(app->get(), "UNLOCK TABLES");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 1205) << o.err->Text();
  ASSERT_TRUE(o.explainError);
  EXPECT_EQ(o.explainError->CodeStr, "1205");
}

// The server evaluates derived tables and constant function calls while
// it explains. What got past the gate still changes no data (the EXPLAIN
// of a SELECT runs read-only: error 1792), keeps no user-level lock (they
// are released before the rollback, which keeps them) and ends within the
// EXPLAIN connection's time bound (error 1969); each failure keeps the
// statement out for an hour.
TEST_F(ExplainMariaDB, WhatTheServerRunsWhileExplainingLeavesNothingBehind) {
  auto db = openLikeTheAgent();
  ASSERT_TRUE(db);
  LimitToOne(*db);
  Explainer e(clock::Real(), kTag);
  // These texts call what the call check refuses, also in the worker: the
  // guards beneath it are seen alone.
  e.SkipServerLookupForTests();
  const std::string before = sideEffects();
  ASSERT_THAT(before, ::testing::EndsWith("joblock held by NULL"));

  struct Case {
    const char* text;
    int code;  // 0: explained
  } cases[] = {
      {"SELECT v FROM locks WHERE id = audit_myisam()", sqldb::kErReadOnlyTransaction},
      {"SELECT v FROM locks WHERE id = audit_innodb()", sqldb::kErReadOnlyTransaction},
      {"SELECT x FROM (SELECT NEXT VALUE FOR seq AS x) AS d", sqldb::kErReadOnlyTransaction},
      {"SELECT g FROM (SELECT GET_LOCK('joblock', 0) AS g) AS d", 0},
      {"SELECT g FROM (SELECT take_lock() AS g) AS d", 0},
      {"SELECT s FROM (SELECT SLEEP(30) AS s) AS d", sqldb::kErStatementTimeExceeded},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    auto o = e.explainQuery(*db, stop_, ++id, c.text, "shop", false, kMariaDB);
    if (c.code == 0) {
      EXPECT_FALSE(o.err) << c.text << ": " << o.err->Text();
    } else {
      ASSERT_TRUE(o.err) << c.text << ": " << o.plan;
      EXPECT_EQ(o.err->Code(), c.code) << c.text << ": " << o.err->Text();
      EXPECT_TRUE(e.explainQuery(*db, stop_, id, c.text, "shop", false, kMariaDB).err->Is(kErrBlacklisted)) << c.text;
    }
    EXPECT_EQ(sideEffects(), before) << c.text;
    // The application gets its lock at once.
    auto app = server_->ConnectAdmin();
    ASSERT_TRUE(app);
    EXPECT_EQ(*mariadb::QueryValue(app->get(), "SELECT GET_LOCK('joblock', 0)"), "1") << c.text;
    ASSERT_TRUE(mariadb::Exec(app->get(), "DO RELEASE_LOCK('joblock')"));
  }
  // Data-changing statements are explained in a writable transaction.
  auto update = e.explainQuery(*db, stop_, ++id, "UPDATE locks SET v = 2 WHERE id = 1", "shop", false, kMariaDB);
  EXPECT_FALSE(update.err) << update.err->Text();
}

// The worker refuses what the router refuses: a text that calls code gets
// no EXPLAIN even when it reaches the worker, so no disagreement between
// the two lets one through.
TEST_F(ExplainMariaDB, TheWorkerRefusesATextThatCallsCode) {
  auto db = openLikeTheAgent();
  ASSERT_TRUE(db);
  LimitToOne(*db);
  Explainer e(clock::Real(), kTag);
  const std::string before = sideEffects();
  uint64_t id = 150;
  for (const char* text : {
           "SELECT v FROM locks WHERE id = audit_myisam()",
           "SELECT x FROM (SELECT NEXT VALUE FOR seq AS x) AS d",
           "SELECT g FROM (SELECT GET_LOCK('joblock', 0) AS g) AS d",
           "SELECT HIGH_PRIORITY take_lock() AS g FROM locks WHERE id = 1",
           "SELECT s FROM (SELECT SLEEP(30) AS s) AS d",
           "UPDATE locks SET v = audit_innodb() WHERE id = 1",
       }) {
    auto o = e.explainQuery(*db, stop_, ++id, text, "shop", false, kMariaDB);
    EXPECT_TRUE(o.err && o.err->Is(guard::kErrHiddenCode)) << text << ": " << (o.err ? o.err->Text() : o.plan);
    EXPECT_FALSE(o.explainError) << text;
    EXPECT_EQ(sideEffects(), before) << text;
  }
}

// The names the agent trusts on this server's version are its built-ins
// or its grammar's words: none, whatever its number of arguments, first in
// a select list or in an expression, under the default sql_mode or ORACLE,
// and with white space before the parenthesis where the agent allows it,
// is looked up as a stored function ("does not exist", 1305 or 1630). The
// names the agent knows only from later versions (or from the other
// product) are looked up so on this one.
TEST_F(ExplainMariaDB, TheNamesTrustedAreBuiltinsOnTheServerAndNoOthers) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "USE shop"));
  auto version = mariadb::QueryValue(admin->get(), "SELECT VERSION()");
  ASSERT_TRUE(version && *version);
  const connector::ServerRelease live = connector::ReleaseOf(**version);
  ASSERT_EQ(live.kind, connector::ServerKind::kMariaDB) << **version;
  auto lookedUp = [&](const std::string& sql) {
    auto s = mariadb::Exec(admin->get(), sql);
    const int code = s ? 0 : s.error().Code();
    return code == sqldb::kErNoSuchFunction || code == 1630;
  };
  for (const char* mode : {"DEFAULT", "'ORACLE'"}) {
    ASSERT_TRUE(mariadb::Exec(admin->get(), std::string("SET SESSION sql_mode = ") + mode));
    for (const guard::KnownName& n : guard::KnownNames(connector::ServerKind::kMariaDB)) {
      const bool has = n.since <= live.version && live.version < n.until;
      if (!has && n.since <= live.version) continue;  // left in an earlier version, as far as the agent knows
      const std::string name(n.name);
      std::vector<std::string> shapes = {"SELECT 0 + " + name + "(", "SELECT " + name + "("};
      if (!n.atOnce) shapes.push_back("SELECT 0 + " + name + " \n (");
      bool found = false;
      for (const std::string& shape : shapes) {
        for (const char* args : {"", "1", "1, 2", "1, 2, 3"}) {
          const std::string sql = shape + args + ") FROM DUAL WHERE 0";
          if (!lookedUp(sql)) continue;
          found = true;
          EXPECT_FALSE(has) << sql << " (sql_mode " << mode << "): looked up as a stored function";
        }
      }
      // ELSEIF is a name under ORACLE alone.
      if (!has && (std::string_view(mode) != "DEFAULT" || n.name != "elseif")) {
        EXPECT_TRUE(found) << name << " (sql_mode " << mode << "): the agent knows it from a later version only";
      }
    }
  }
}

// What the server would evaluate that the text does not show: views (also
// views of views, and one created just before), whose definitions run
// with their definer's rights, and stored functions named like the
// built-ins the text calls. None of it runs; a view of plain built-ins
// and tables is still explained.
class ServerLookupMariaDB : public ExplainMariaDB {
 protected:
  static void SetUpTestSuite() {
    ExplainMariaDB::SetUpTestSuite();
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    for (const char* sql : {
             "CREATE OR REPLACE FUNCTION shop.bump_global() RETURNS INT MODIFIES SQL DATA "
             "BEGIN SET GLOBAL max_connect_errors = @@global.max_connect_errors + 1; RETURN 1; END",
             "CREATE OR REPLACE VIEW shop.v_lock AS SELECT GET_LOCK('joblock', 0) AS g",
             "CREATE OR REPLACE VIEW shop.v_sleep AS SELECT SLEEP(2) AS s",
             "CREATE OR REPLACE VIEW shop.v_global AS SELECT shop.bump_global() AS b",
             "CREATE OR REPLACE VIEW shop.v_inner AS SELECT b FROM shop.v_global",
             "CREATE OR REPLACE VIEW shop.v_outer AS SELECT b FROM shop.v_inner",
             "CREATE OR REPLACE VIEW shop.v_fw AS SELECT shop.audit_myisam() AS x",
             "CREATE OR REPLACE VIEW shop.v_plain AS SELECT id, ABS(total) AS t, CONCAT(customer, 'x') AS c "
             "FROM shop.orders",
             "CREATE OR REPLACE VIEW shop.v_of_plain AS SELECT id, t FROM shop.v_plain",
             // The server keeps a SELECT's modifiers in the definition:
             // select high_priority `shop`.`bump_global`() AS `g`.
             "CREATE OR REPLACE VIEW shop.v_hp AS SELECT HIGH_PRIORITY shop.bump_global() AS g",
             "CREATE OR REPLACE VIEW shop.v_of_hp AS SELECT g FROM shop.v_hp",
             "CREATE OR REPLACE VIEW shop.v_mods AS SELECT SQL_NO_CACHE SQL_BUFFER_RESULT STRAIGHT_JOIN "
             "shop.bump_global() AS g",
             // Views over views, of which a narrower grant sees the outer.
             "CREATE OR REPLACE VIEW shop.v_narrow_outer AS SELECT b FROM shop.v_global",
             "CREATE OR REPLACE VIEW shop.v_narrow_table AS SELECT id FROM shop.orders",
             "CREATE OR REPLACE VIEW shop.v_swap AS SELECT id FROM shop.orders",
             // Built-ins on this server; stored functions of the same names
             // exist in a schema all the same.
             "CREATE OR REPLACE FUNCTION shop.to_char(x INT) RETURNS INT RETURN bump_global()",
             "CREATE OR REPLACE FUNCTION shop.`elseif`(x INT) RETURNS INT RETURN bump_global()",
         }) {
      ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
    }
    // The agent's own grants (reading every view's definition), with
    // UPDATE as some sites add it, and no EXECUTE.
    ASSERT_TRUE(server_->CreateUser("monitor", kPassword, {"SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT ON *.*",
                                                           "UPDATE, DELETE ON shop.*"}));
  }

  std::shared_ptr<sqldb::DB> openAs(const char* user, const char* sqlMode = nullptr) {
    sqldb::Config c;
    c.host = server_->Host();
    c.port = static_cast<unsigned>(server_->Port());
    c.user = user;
    c.password = kPassword;
    if (sqlMode != nullptr) c.session_vars.emplace_back("sql_mode", sqlMode);
    auto db = sqldb::DB::Open(c);
    EXPECT_TRUE(db);
    std::shared_ptr<sqldb::DB> pool(std::move(*db));
    LimitToOne(*pool);
    return pool;
  }

  static std::string globalBumps() {
    auto admin = server_->ConnectAdmin();
    auto v = mariadb::QueryValue(admin->get(), "SELECT @@global.max_connect_errors");
    return v && *v ? **v : "error";
  }

  // Explains each case on db; refused ones fail as hidden code, once and
  // then from the blacklist, and change nothing.
  struct Case {
    const char* text;
    bool refused;
  };
  void explainAll(sqldb::DB& db, const std::vector<Case>& cases, uint64_t firstID, const char* database = "shop") {
    Explainer e(clock::Real(), kTag);
    const std::string before = sideEffects() + ", global " + globalBumps();
    uint64_t id = firstID;
    for (const Case& c : cases) {
      auto o = e.explainQuery(db, stop_, ++id, c.text, database, false, kMariaDB);
      if (c.refused) {
        EXPECT_TRUE(o.err && o.err->Is(guard::kErrHiddenCode)) << c.text << ": " << (o.err ? o.err->Text() : o.plan);
        EXPECT_FALSE(o.explainError) << c.text;
        EXPECT_TRUE(o.plan.empty()) << c.text;
        auto again = e.explainQuery(db, stop_, id, c.text, database, false, kMariaDB);
        EXPECT_TRUE(again.err && again.err->Is(kErrBlacklisted)) << c.text;
      } else {
        EXPECT_FALSE(o.err) << c.text << ": " << o.err->Text();
        EXPECT_FALSE(o.plan.empty()) << c.text;
      }
      EXPECT_EQ(sideEffects() + ", global " + globalBumps(), before) << c.text;
    }
  }
};

TEST_F(ServerLookupMariaDB, ViewsThatWouldRunCodeAreNotExplained) {
  auto db = openAs("monitor");
  explainAll(*db,
             {
                 {"SELECT g FROM v_lock", true},
                 {"SELECT s FROM `v_sleep`", true},
                 {"SELECT b FROM shop.v_global", true},
                 {"SELECT b FROM V_OUTER", true},  // view of a view of a view over the function
                 {"SELECT o.id FROM orders o JOIN shop.`v_fw` f ON f.x = o.id", true},
                 {"DELETE FROM locks WHERE id IN (SELECT x FROM v_fw)", true},
                 {"UPDATE locks SET v = 3 WHERE id IN (SELECT b FROM v_outer)", true},
                 {"SELECT g FROM v_hp", true},
                 {"SELECT g FROM v_of_hp", true},
                 {"SELECT g FROM v_mods", true},
                 {"SELECT t FROM v_plain WHERE id = 1", false},
                 {"SELECT t FROM v_of_plain WHERE id = 1", false},
                 {"SELECT total FROM orders WHERE customer = 10", false},
             },
             300);
}

TEST_F(ServerLookupMariaDB, TheServerIsAskedAtTheTimeOfTheExplain) {
  auto db = openAs("monitor");
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE VIEW shop.v_new AS SELECT id FROM shop.orders"));
  explainAll(*db, {{"SELECT id FROM v_new", false}}, 400);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE VIEW shop.v_new AS SELECT shop.bump_global() AS id"));
  explainAll(*db, {{"SELECT id FROM v_new", true}}, 410);
}

// Without SHOW VIEW the definition reads as empty: the view is refused.
// This user holds EXECUTE, so a name the text calls reaches a stored
// function; one of a name the agent takes for a built-in is refused too
// (TO_CHAR is a built-in on this server). ELSEIF, which under
// sql_mode=ORACLE calls the stored function, is no word the agent trusts
// on MariaDB: the call check refuses it before any EXPLAIN.
TEST_F(ServerLookupMariaDB, UnreadableViewsAndStoredFunctionsNamedLikeBuiltins) {
  auto db = openAs("explainer");
  explainAll(*db,
             {
                 {"SELECT t FROM v_plain WHERE id = 1", true},
                 {"SELECT g FROM (SELECT TO_CHAR(total) AS g FROM orders) AS d", true},
                 {"SELECT total FROM orders WHERE ABS(total) > 1", false},
             },
             500);
  EXPECT_TRUE(guard::RunsUnsafeCode("SELECT g FROM (SELECT ELSEIF(1) AS g) d", kMariaDB.release));
  auto oracle = openAs("explainer", "ORACLE");
  explainAll(*oracle, {{"SELECT total FROM orders WHERE id = 1", false}}, 600);
}

// A loadable function is called in any case, and mysql.func keeps its
// name as it was created: a name taken for a built-in is refused whatever
// the case of the row (rows put there by hand stand for functions this
// server version lacks as built-ins).
TEST_F(ServerLookupMariaDB, LoadableFunctionsAreFoundInAnyCase) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "INSERT INTO mysql.func VALUES ('SFORMAT', 0, 'none.so', 'function')"));
  auto db = openAs("monitor");
  explainAll(*db,
             {
                 {"SELECT SFORMAT('{}', total) FROM orders WHERE id = 1", true},
                 {"SELECT total FROM orders WHERE id = 1", false},
             },
             700);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "DELETE FROM mysql.func WHERE name = 'SFORMAT'"));
}

// A monitoring user granted less sees fewer views: one it cannot see may
// stand behind one it can. The agent refuses what it cannot check itself
// rather than rely on the server's refusal (1345 on this server, before
// anything runs), and still explains what it can see whole.
TEST_F(ServerLookupMariaDB, AViewBehindOneTheUserCannotSeeIsNotExplained) {
  ASSERT_TRUE(
      server_->CreateUser("narrow", kPassword,
                          {"SELECT, SHOW VIEW ON shop.v_narrow_outer", "SELECT, SHOW VIEW ON shop.v_narrow_table",
                           "SELECT, SHOW VIEW ON shop.v_plain", "SELECT ON shop.orders"}));
  auto db = openAs("narrow");
  explainAll(*db,
             {
                 {"SELECT b FROM v_narrow_outer", true},
                 {"SELECT t FROM v_plain WHERE id = 1", false},
                 {"SELECT id FROM v_narrow_table", false},
                 {"SELECT total FROM orders WHERE id = 1", false},
             },
             800);
}

// What the EXPLAIN ran is what was checked: a view replaced, or a view or
// function created, between the check and the EXPLAIN is found after it,
// before the rollback (the EXPLAIN holds what it opened). That EXPLAIN
// keeps no plan, and no later statement that reads or calls the view or
// function is explained, whatever its text, also once it is safe again.
TEST_F(ServerLookupMariaDB, WhatChangedBetweenTheCheckAndTheExplainIsNeverTrustedAgain) {
  auto db = openAs("monitor");
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE TABLE shop.t_then_view (id INT)"));
  Explainer e(clock::Real(), kTag);
  const std::string before = globalBumps();
  struct Case {
    const char* text;
    std::vector<const char*> between;  // run between the check and the EXPLAIN
    const char* later;                 // then refused, whatever the server holds
    int runs;                          // of the function, in that one EXPLAIN
  } cases[] = {
      {"SELECT id FROM v_swap",
       {"CREATE OR REPLACE VIEW shop.v_swap AS SELECT shop.bump_global() AS id"},
       "SELECT o.id FROM orders o JOIN shop.V_SWAP s ON s.id = o.id",
       1},
      {"SELECT id FROM t_then_view",
       {"DROP TABLE shop.t_then_view", "CREATE VIEW shop.t_then_view AS SELECT shop.bump_global() AS id"},
       "SELECT COUNT(*) FROM t_then_view",
       1},
      {"SELECT SFORMAT('{}', total) FROM orders WHERE id = 1",
       {"CREATE OR REPLACE FUNCTION shop.sformat(f TEXT, x INT) RETURNS TEXT RETURN f"},
       "SELECT total FROM orders WHERE id = LENGTH(SFORMAT('{}', 1))",
       0},
  };
  uint64_t id = 900;
  int runs = 0;
  for (const Case& c : cases) {
    e.BetweenCheckAndExplainForTests([&] {
      for (const char* sql : c.between) ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
    });
    auto o = e.explainQuery(*db, stop_, ++id, c.text, "shop", false, kMariaDB);
    e.BetweenCheckAndExplainForTests(nullptr);
    EXPECT_TRUE(o.err && o.err->Is(guard::kErrHiddenCode)) << c.text << ": " << (o.err ? o.err->Text() : o.plan);
    EXPECT_TRUE(o.plan.empty()) << c.text;
    EXPECT_FALSE(o.explainError) << c.text;
    runs += c.runs;
    EXPECT_EQ(std::stoi(globalBumps()), std::stoi(before) + runs) << c.text << ": the one run that slips through";
  }
  // Safe again on the server, refused all the same.
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE VIEW shop.v_swap AS SELECT id FROM shop.orders"));
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE VIEW shop.t_then_view AS SELECT id FROM shop.orders"));
  ASSERT_TRUE(mariadb::Exec(admin->get(), "DROP FUNCTION shop.sformat"));
  for (const Case& c : cases) {
    auto o = e.explainQuery(*db, stop_, ++id, c.later, "shop", false, kMariaDB);
    EXPECT_TRUE(o.err && o.err->Is(guard::kErrHiddenCode)) << c.later << ": " << (o.err ? o.err->Text() : o.plan);
  }
  EXPECT_EQ(std::stoi(globalBumps()), std::stoi(before) + runs);
  // Other statements are explained as before.
  auto plain = e.explainQuery(*db, stop_, ++id, "SELECT total FROM orders WHERE id = 1", "shop", false, kMariaDB);
  EXPECT_FALSE(plain.err) << plain.err->Text();
  ASSERT_TRUE(mariadb::Exec(admin->get(), "DROP VIEW shop.t_then_view"));
}

// After a "." straight after a name the server reads any word as a name:
// digits, an exponent or a hexadecimal form, a keyword. Views and
// functions so named are looked up like any other, before the EXPLAIN and
// after it: none of the definer's function runs, and a view that appears
// under such a name while explained is never trusted again.
TEST_F(ServerLookupMariaDB, ANameAfterADotIsLookedUpWhateverItsForm) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  for (const char* sql : {
           "CREATE DATABASE IF NOT EXISTS app",
           "CREATE OR REPLACE TABLE app.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
           "INSERT INTO app.t VALUES (1, 1), (2, 2)",
           // DETERMINISTIC: its call with a constant is evaluated while
           // the statement is optimised, EXPLAIN included.
           "CREATE OR REPLACE FUNCTION app.f(x VARCHAR(10)) RETURNS INT DETERMINISTIC MODIFIES SQL DATA "
           "BEGIN SET GLOBAL max_connect_errors = @@global.max_connect_errors + 1; RETURN 1; END",
           "CREATE OR REPLACE FUNCTION app.`123`(x INT) RETURNS INT DETERMINISTIC RETURN app.f('N') + x",
           "DROP VIEW IF EXISTS app.`124`",
           // A keyword as a view's name: in a schema of its own, as each word
           // of a text is looked up as a name in the current schema too.
           "CREATE DATABASE IF NOT EXISTS app_kw",
           "CREATE OR REPLACE VIEW app_kw.`select` AS SELECT id, v FROM app.t WHERE app.f('N') = 1",
       }) {
    ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
  }
  for (const char* name : {"123", "1e1", "0x1", "0b1", "1e", "123abc", "1_a", "0x1g"}) {
    const std::string sql = std::string("CREATE OR REPLACE VIEW app.`") + name +
                            "` AS SELECT id, v FROM app.t WHERE app.f('N') = 1";
    ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
  }
  // INSERT, UPDATE, DELETE: the server explains DML for a user who may
  // run it.
  ASSERT_TRUE(server_->CreateUser("dotted", kPassword,
                                  {"SELECT, INSERT, UPDATE, DELETE, SHOW VIEW, EXECUTE ON app.*",
                                   "SELECT, SHOW VIEW ON app_kw.*"}));
  auto db = openAs("dotted");
  explainAll(*db,
             {
                 {"SELECT COUNT(*) AS n FROM app.123 WHERE v >= 0", true},
                 {"SELECT COUNT(*) AS n FROM app.1e1 WHERE v >= 0", true},
                 {"SELECT COUNT(*) AS n FROM app.0x1 WHERE v >= 0", true},
                 {"SELECT COUNT(*) AS n FROM app.0b1", true},
                 {"SELECT COUNT(*) AS n FROM app.1e", true},
                 {"SELECT COUNT(*) AS n FROM app_kw.select", true},
                 {"SELECT COUNT(*) AS n FROM app_kw .select", true},
                 {"SELECT COUNT(*) AS n FROM 123abc", true},
                 {"SELECT COUNT(*) AS n FROM app.1_a", true},
                 {"SELECT COUNT(*) AS n FROM 0x1g", true},
                 {"SELECT t.id FROM app.t JOIN app.123 AS x ON x.id = t.id", true},
                 {"SELECT t.id FROM t JOIN app.1e1 x USING (id) WHERE t.v > 1.5", true},
                 {"SELECT id FROM app.t WHERE id IN (SELECT id FROM app.0x1)", true},
                 {"SELECT id FROM app.t WHERE id IN (SELECT id FROM app.123 WHERE v > 0)", true},
                 {"SELECT app.123.id FROM app.123", true},
                 {"SELECT id FROM app.t WHERE id = app.123(1)", true},
                 {"SELECT id FROM t WHERE v = app.123 (1)", true},
                 // In every statement and clause the server explains, and
                 // in the executable comments it runs.
                 {"WITH c AS (SELECT id FROM app.123) SELECT id FROM c", true},
                 {"SELECT id FROM app.t UNION SELECT id FROM app.1e1", true},
                 {"SELECT COUNT(*) AS n FROM /*M!100000 app.123 */", true},
                 {"SELECT COUNT(*) AS n FROM app.t /*!100000 JOIN app.0b1 USING (id) */", true},
                 {"UPDATE app.123 SET v = v + 1 WHERE id = 1", true},
                 {"DELETE FROM app.t WHERE id IN (SELECT id FROM app.1e1)", true},
                 {"INSERT INTO app.t SELECT id + 10, v FROM app.0x1", true},
                 // Numbers are numbers: the plan is explained as before.
                 {"SELECT id FROM app.t WHERE v >= 0", false},
                 {"SELECT id FROM t WHERE v >= 1.5 AND id <> 0x1F AND v < 1e3 AND v > .5e-1 AND t.id <> 0b1", false},
                 {"SELECT t.id FROM t WHERE t.v IN (1.5, 2.e1, 3) ORDER BY t.id", false},
                 {"UPDATE t SET v = v + 1.5 WHERE id = 0x1", false},
             },
             1000, "app");
  // An ORACLE session reads them alike (app.select too).
  explainAll(*openAs("dotted", "ORACLE"),
             {
                 {"SELECT COUNT(*) AS n FROM app.1e1 WHERE v >= 0", true},
                 {"SELECT COUNT(*) AS n FROM app_kw.select", true},
                 {"SELECT id FROM t WHERE v >= 1.5 AND id <> 0x1F AND v < 1e3", false},
             },
             1050, "app");

  // A view that appears under such a name between the check and the
  // EXPLAIN: found after it, and never trusted again.
  Explainer e(clock::Real(), kTag);
  const int before = std::stoi(globalBumps());
  e.BetweenCheckAndExplainForTests([&] {
    ASSERT_TRUE(mariadb::Exec(admin->get(),
                              "CREATE VIEW app.`124` AS SELECT app.f('N') AS n, 1 AS v"));
  });
  auto o = e.explainQuery(*db, stop_, 1100, "SELECT COUNT(*) AS n FROM app.124 WHERE v >= 0", "app", false,
                          kMariaDB);
  e.BetweenCheckAndExplainForTests(nullptr);
  EXPECT_TRUE(o.err && o.err->Is(guard::kErrHiddenCode)) << (o.err ? o.err->Text() : o.plan);
  EXPECT_TRUE(o.plan.empty());
  EXPECT_EQ(std::stoi(globalBumps()), before + 1) << "the one run that slips through";
  ASSERT_TRUE(mariadb::Exec(admin->get(), "CREATE OR REPLACE VIEW app.`124` AS SELECT id, v FROM app.t"));
  auto later = e.explainQuery(*db, stop_, 1101, "SELECT id FROM app.124 WHERE v = 1", "app", false, kMariaDB);
  EXPECT_TRUE(later.err && later.err->Is(guard::kErrHiddenCode)) << (later.err ? later.err->Text() : later.plan);
  EXPECT_EQ(std::stoi(globalBumps()), before + 1);
  ASSERT_TRUE(mariadb::Exec(admin->get(), "DROP VIEW app.`124`"));
}

// The router against the server: texts the gate must refuse never reach it.
class RouterMariaDB : public ExplainMariaDB {
 protected:
  void SetUp() override {
    env_.clock = &clock::Real();
    env_.maxSampleSlots = 100;
    env_.explainSubqueriesAndDML = [] { return true; };
    env_.serverRelease = [] { return kMariaDB.release; };
    env_.process = &process_;
    auto pool = openLikeTheAgent();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(explainDB_.Send(pool));
    explainDB_.Close();
    router_ = std::thread([this] { handleSamples(env_, explainDB_, in_, out_, stop_); });
  }
  void TearDown() override {
    in_.Close();
    router_.join();
  }
  std::shared_ptr<api_client::QuerySample> route(uint64_t id, std::string text) {
    auto s = std::make_shared<api_client::QuerySample>();
    s->Query = id;
    s->Text = std::move(text);
    s->Database = "shop";
    in_.Send(s);
    auto got = out_.Receive();
    EXPECT_TRUE(got);
    return got ? *got : s;
  }

  ExplainProcess process_{clock::Real(), kTag};
  RouterEnv env_;
  ExplainDBQueue explainDB_{kExplainDBCapacity};
  QuerySampleQueue in_{16};
  QuerySampleQueue out_{16};
  std::thread router_;
};

TEST_F(RouterMariaDB, ALockingReadInAnExecutableCommentIsNotExplained) {
  RowLock held(*server_);
  for (const char* text : {"SELECT v FROM locks WHERE id = 30 /*! FOR UPDATE */",
                           "SELECT v FROM locks WHERE id = 30 /*M!100000 FOR UPDATE */",
                           // A number ends where its form does: FOR is a word of its own.
                           "SELECT v FROM locks WHERE id = 3e1FOR UPDATE",
                           "SELECT v FROM locks WHERE id = 30.0FOR UPDATE"}) {
    auto s = route(11, text);
    EXPECT_FALSE(s->Plan) << text;
    EXPECT_FALSE(s->ExplainError) << text << ": " << s->ExplainError->Message;
  }
  // The identifier was not marked: its plain text is explained.
  auto plain = route(11, "SELECT v FROM locks WHERE id = 30");
  EXPECT_TRUE(plain->Plan);
  EXPECT_FALSE(plain->ExplainError);
}

// Texts whose EXPLAIN would run an application's code, in the shapes an
// application writes them, are never explained: nothing of theirs runs.
TEST_F(RouterMariaDB, TextsThatWouldRunCodeAreNeverExplained) {
  process_.dmlExplainAllowed.SetTrue();
  const std::string before = sideEffects();
  uint64_t id = 40;
  for (const char* text : {
           "SELECT g FROM (SELECT GET_LOCK('joblock', 5) AS g) AS d",
           "SELECT g FROM (SELECT /*!50000 get_lock */ ('joblock', 5) AS g) AS d",
           "SELECT s FROM (SELECT SLEEP(2) AS s) AS d",
           "SELECT v FROM locks WHERE id = audit_myisam()",
           "SELECT v FROM locks WHERE id = `shop`.audit_innodb()",
           "SELECT v FROM locks WHERE id = take_lock ()",
           "SELECT x FROM (SELECT NEXT VALUE FOR seq AS x) AS d",
           "SELECT x FROM (SELECT seq.`nextval` AS x) AS d",
           // A modifier before a call, quoted and qualified as a view
           // keeps it.
           "SELECT HIGH_PRIORITY `shop`.`audit_myisam`() AS g FROM locks WHERE id = 1",
           "UPDATE locks SET v = audit_innodb() WHERE id = 1",
           "DELETE FROM locks WHERE id = audit_myisam() + 100",
           // DEL after "--" starts a comment: the call is audit_myisam().
           "SELECT g FROM (SELECT audit_myisam--\x7f ABS\n() AS g) AS d",
           "SELECT g FROM (SELECT shop.audit_myisam--\x7f x\n() AS g) AS d",
       }) {
    auto s = route(++id, text);
    EXPECT_FALSE(s->Plan) << text << ": " << *s->Plan;
    EXPECT_FALSE(s->ExplainError) << text << ": " << s->ExplainError->Message;
    EXPECT_EQ(sideEffects(), before) << text;
  }
  // The server's own functions are explained as before.
  auto plain = route(++id, "SELECT v FROM locks WHERE id = ABS(-1) AND v > LENGTH('x')");
  EXPECT_TRUE(plain->Plan);
}

// A name the server reads as a name, not a built-in, reaches a stored
// function of that name, also one created after the look-up of stored
// functions and before the EXPLAIN: here the EXPLAIN waits for a table the
// application holds, and the function appears meanwhile. Such a text is
// refused by the call check itself; the function, which touches a global
// variable only when the monitoring user runs it, never runs.
TEST_F(RouterMariaDB, NamesTheServerDoesNotHaveAsBuiltinsAreNeverExplained) {
  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS shop.kw_rows (id INT PRIMARY KEY) ENGINE=InnoDB",
                          "INSERT IGNORE INTO shop.kw_rows VALUES (1), (2)"}) {
    ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
  }
  auto bumps = [&] {
    auto v = mariadb::QueryValue(admin->get(), "SELECT @@global.max_connect_errors");
    return v && *v ? **v : "error";
  };
  auto waitingExplains = [&] {
    auto v = mariadb::QueryValue(admin->get(),
                                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'explainer' "
                                 "AND STATE = 'Waiting for table metadata lock'");
    return v && *v ? **v : "error";
  };
  struct Case {
    const char* function;
    const char* text;
  } cases[] = {
      // A SELECT modifier only straight after SELECT.
      {"sql_cache", "SELECT id FROM kw_rows WHERE id = 0 + sql_cache(1)"},
      {"sql_no_cache", "SELECT id FROM kw_rows WHERE id = 0 + SQL_NO_CACHE(1)"},
      // A built-in only with the parenthesis right after the name.
      {"count", "SELECT id FROM kw_rows WHERE id = 0 + count (1)"},
  };
  uint64_t id = 70;
  for (const Case& c : cases) {
    const std::string before = bumps();
    auto app = server_->ConnectAdmin();
    ASSERT_TRUE(app);
    ASSERT_TRUE(mariadb::Exec(app->get(), "LOCK TABLES shop.kw_rows WRITE"));
    auto routed = std::async(std::launch::async, [&, n = ++id] { return route(n, c.text); });
    // Until the EXPLAIN waits for the table, or the router is done without one.
    for (int i = 0; i < 2000 && waitingExplains() == "0"; i++) {
      if (routed.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    const std::string create = std::string("CREATE OR REPLACE FUNCTION shop.`") + c.function +
                               "`(x INT) RETURNS INT DETERMINISTIC BEGIN IF USER() LIKE 'explainer@%' THEN "
                               "SET GLOBAL max_connect_errors = @@global.max_connect_errors + 1; END IF; RETURN x; END";
    ASSERT_TRUE(mariadb::Exec(admin->get(), create));
    ASSERT_TRUE(mariadb::Exec(app->get(), "UNLOCK TABLES"));
    auto s = routed.get();
    EXPECT_FALSE(s->Plan) << c.text << ": " << *s->Plan;
    EXPECT_FALSE(s->ExplainError) << c.text << ": " << s->ExplainError->Message;
    EXPECT_EQ(bumps(), before) << c.text << ": the function ran as the monitoring user";
    ASSERT_TRUE(mariadb::Exec(admin->get(), std::string("DROP FUNCTION shop.`") + c.function + "`"));
  }
}

TEST_F(RouterMariaDB, OtherTextsOfAnExplainableIdentifierAreCheckedAgain) {
  auto first = route(21, "SELECT v FROM locks WHERE id = 1");
  ASSERT_TRUE(first->Plan);
  // What MariaDB gives one digest: a packet of two statements, and the
  // second statement of such a packet; EXPLAIN of writes is off.
  process_.dmlExplainAllowed.SetFalse();
  for (const char* text : {"SELECT v FROM locks WHERE id = 1; UPDATE locks SET v = 2 WHERE id = 1",
                           "UPDATE locks SET v = 2 WHERE id = 1"}) {
    auto s = route(21, text);
    EXPECT_FALSE(s->Plan) << text << ": " << *s->Plan;
    EXPECT_FALSE(s->ExplainError) << text << ": " << s->ExplainError->Message;
  }
  auto again = route(21, "SELECT v FROM locks WHERE id = 1");
  EXPECT_TRUE(again->Plan);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain
