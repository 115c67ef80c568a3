// EXPLAIN against a real MariaDB: plan formats, the expected errors and the
// transaction that is rolled back on every path.

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bw-mysql-metrics/connector.h"
#include "bw-mysql-metrics/explain.h"
#include "bw-mysql-metrics/sample_router.h"
#include "log/logtest/logtest.h"
#include "sqldb/db.h"
#include "sqldb/errors.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics {
namespace {

namespace mariadb = ::bw::testing::mariadb;

constexpr char kPassword[] = "explain-pw";
constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";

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
                            "INSERT IGNORE INTO shop.locks VALUES (1, 1), (30, 30)"}) {
      ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
    }
    ASSERT_TRUE(server_->CreateUser("explainer", kPassword, {"SELECT ON shop.*"}));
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
    driver d;
    auto connector = NewExplainConnector(d);
    Creds creds = {{"user", "explainer"}, {"pass", kPassword}, {"host", server_->Host()},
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
  auto o = e.explainQuery(*db, stop_, 1, "SELECT total FROM orders WHERE customer = 10", "`shop`", false);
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
  auto missing = e.explainQuery(*db, stop_, 2, "SELECT * FROM nothing_here", "shop", false);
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
  auto o = e.explainQuery(*db, stop_, 3, "SELECT * FROM orders WHERE id = 2", "shop", true);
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
    auto o = e.explainQuery(*db, stop_, 4, c.text, c.database, false);
    ASSERT_TRUE(o.err) << c.database;
    EXPECT_EQ(o.err->Code(), c.code) << c.database << ": " << o.err->Text();
  }
}

// Every connection of the EXPLAIN pool, also one opened after the server
// dropped the last, gives up a lock wait after a second: an EXPLAIN that
// would lock a row an application holds fails with 1205 instead of waiting
// (and queueing ahead of the application's next lock requests).
TEST_F(ExplainMariaDB, TheExplainPoolGivesUpLockWaitsAfterASecond) {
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
                                 "CONNECTION_ID()");
    ASSERT_TRUE(rows) << rows.error().Text();
    const sqldb::ResultTable vars = sqldb::ReadAll(*rows);
    ASSERT_EQ(vars.rows.size(), 1u);
    EXPECT_EQ(vars.rows[0][0], "1") << "round " << round;
    EXPECT_EQ(vars.rows[0][1], "1") << "round " << round;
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

  RowLock held(*server_);
  Explainer e(clock::Real(), kTag);
  auto o = e.explainQuery(*db, stop_, 5, "SELECT v FROM locks WHERE id = 30 FOR UPDATE", "shop", false);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 1205) << o.err->Text();
  ASSERT_TRUE(o.explainError);
  EXPECT_EQ(o.explainError->CodeStr, "1205");
}

// The router against the server: texts the gate must refuse never reach it.
class RouterMariaDB : public ExplainMariaDB {
 protected:
  void SetUp() override {
    env_.clock = &clock::Real();
    env_.maxSampleSlots = 100;
    env_.explainSubqueriesAndDML = [] { return true; };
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
                           "SELECT v FROM locks WHERE id = 30 /*M!100000 FOR UPDATE */"}) {
    auto s = route(11, text);
    EXPECT_FALSE(s->Plan) << text;
    EXPECT_FALSE(s->ExplainError) << text << ": " << s->ExplainError->Message;
  }
  // The identifier was not marked: its plain text is explained.
  auto plain = route(11, "SELECT v FROM locks WHERE id = 30");
  EXPECT_TRUE(plain->Plan);
  EXPECT_FALSE(plain->ExplainError);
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
}  // namespace bw::bw_mysql_metrics
