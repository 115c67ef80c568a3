// EXPLAIN against a real MariaDB: plan formats, the expected errors and the
// transaction that is rolled back on every path.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bw-mysql-metrics/explain.h"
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
                            "INSERT IGNORE INTO shop.orders VALUES (1, 10, 5.00), (2, 11, 7.50), (3, 10, 1.25)"}) {
      ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
    }
    ASSERT_TRUE(server_->CreateUser("explainer", kPassword, {"SELECT ON shop.*"}));
  }

  std::shared_ptr<ExplainDB> open() {
    sqldb::Config c;
    c.host = server_->Host();
    c.port = static_cast<unsigned>(server_->Port());
    c.user = "explainer";
    c.password = kPassword;
    auto db = sqldb::DB::Open(c);
    EXPECT_TRUE(db);
    auto e = NewSQLExplainDB(std::shared_ptr<sqldb::DB>(std::move(*db)), kTag);
    e->LimitToOne();
    return e;
  }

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

}  // namespace
}  // namespace bw::bw_mysql_metrics
