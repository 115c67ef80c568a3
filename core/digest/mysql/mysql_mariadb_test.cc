// The statements of other_readings_test_cases.h on a real MariaDB, each in
// the session it was written for: the server runs it, performance_schema
// keeps its text as the server received it and the server's own digest of
// it, in which every literal is '?' and every comment gone. No cnry-...
// stands in the server's digest (it read each as a literal or a comment),
// nor in the agent's digest of the text performance_schema kept.

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/digest/mysql/mysql.h"
#include "core/digest/mysql/other_readings_test_cases.h"
#include "testing/mariadb/server.h"

namespace bw::core::digest::mysql {
namespace {

namespace mariadb = ::bw::testing::mariadb;

// The text and the server's digest of the session's last statement.
std::pair<std::string, std::string> lastStatement(MYSQL* conn) {
  constexpr std::string_view kLast =
      "SELECT SQL_TEXT, DIGEST_TEXT FROM performance_schema.events_statements_history WHERE THREAD_ID = "
      "(SELECT THREAD_ID FROM performance_schema.threads WHERE PROCESSLIST_ID = CONNECTION_ID()) "
      "ORDER BY EVENT_ID DESC LIMIT 1";
  std::pair<std::string, std::string> out;
  if (mysql_real_query(conn, kLast.data(), kLast.size()) != 0) return out;
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) return out;
  if (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    if (row[0] != nullptr) out.first.assign(row[0], lengths[0]);
    if (row[1] != nullptr) out.second.assign(row[1], lengths[1]);
  }
  mysql_free_result(res);
  return out;
}

TEST(MySQLMariaDB, TheServerReadsAsLiteralsOrCommentsWhatTheDigestHides) {
  auto server = mariadb::Shared();
  ASSERT_TRUE(server) << server.error().Text();
  auto admin = (*server)->ConnectAdmin();
  ASSERT_TRUE(admin) << admin.error().Text();
  for (const char* sql :
       {"UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME IN ('events_statements_current', "
        "'events_statements_history', 'statements_digest')",
        "CREATE DATABASE IF NOT EXISTS readings", "USE readings",
        "CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, note VARCHAR(100), password VARCHAR(100), `a\\` INT)",
        "REPLACE INTO t VALUES (1, '', '', 0)"}) {
    ASSERT_TRUE(mariadb::Exec(admin->get(), sql)) << sql;
  }
  for (const testcases::OtherReading& c : testcases::OtherReadings()) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(mariadb::Exec(admin->get(), "SET SESSION sql_mode = '" + c.sqlMode + "'"));
    const auto ran = mariadb::Exec(admin->get(), c.text);
    EXPECT_TRUE(ran) << ran.error().Text();
    const auto [text, serverDigest] = lastStatement(admin->get());
    EXPECT_EQ(text, c.text);
    ASSERT_FALSE(serverDigest.empty());
    EXPECT_EQ(serverDigest.find("cnry"), std::string::npos) << serverDigest;
    for (const DigestResult& d : {Digest(text), DigestOfCut(text)}) {
      EXPECT_EQ(d.Digest.find("cnry"), std::string::npos) << d.Digest;
    }
  }
}

}  // namespace
}  // namespace bw::core::digest::mysql
