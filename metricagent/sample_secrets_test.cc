#include "metricagent/sample_secrets.h"

#include <gtest/gtest.h>

namespace bw::metricagent {
namespace {

TEST(HidePasswords, ReplacesEachFormOfPasswordLiteral) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"CREATE USER 'mon'@'%' IDENTIFIED BY 'monitorpw'", "CREATE USER 'mon'@'%' IDENTIFIED BY '<secret>'"},
      {"create user if not exists mon identified by \"pw\"", "create user if not exists mon identified by '<secret>'"},
      {"CREATE OR REPLACE USER u IDENTIFIED BY 'it\\'s' PASSWORD EXPIRE",
       "CREATE OR REPLACE USER u IDENTIFIED BY '<secret>' PASSWORD EXPIRE"},
      {"CREATE USER u IDENTIFIED BY 'a''b', v IDENTIFIED BY 'c'",
       "CREATE USER u IDENTIFIED BY '<secret>', v IDENTIFIED BY '<secret>'"},
      {"ALTER USER u IDENTIFIED BY PASSWORD '*94BDCEBE19083CE2A1F959FD02F964C7AF4CFC29'",
       "ALTER USER u IDENTIFIED BY PASSWORD '<secret>'"},
      {"CREATE USER u IDENTIFIED WITH caching_sha2_password BY 'pw'",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password BY '<secret>'"},
      {"CREATE USER u IDENTIFIED WITH 'mysql_native_password' AS '*hash'",
       "CREATE USER u IDENTIFIED WITH 'mysql_native_password' AS '<secret>'"},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw') OR unix_socket",
       "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('<secret>') OR unix_socket"},
      {"ALTER USER u IDENTIFIED VIA mysql_native_password USING '*hash' OR ed25519 AS 'x1'",
       "ALTER USER u IDENTIFIED VIA mysql_native_password USING '<secret>' OR ed25519 AS '<secret>'"},
      {"ALTER USER u IDENTIFIED VIA pam USING 'svc' OR mysql_native_password USING PASSWORD(\"p\")",
       "ALTER USER u IDENTIFIED VIA pam USING '<secret>' OR mysql_native_password USING PASSWORD('<secret>')"},
      {"ALTER USER USER() IDENTIFIED BY 'new' REPLACE 'old'",
       "ALTER USER USER() IDENTIFIED BY '<secret>' REPLACE '<secret>'"},
      {"GRANT SELECT ON *.* TO 'u'@'h' IDENTIFIED BY 'pw' WITH GRANT OPTION",
       "GRANT SELECT ON *.* TO 'u'@'h' IDENTIFIED BY '<secret>' WITH GRANT OPTION"},
      {"SET PASSWORD FOR 'u'@'h' = PASSWORD('pw')", "SET PASSWORD FOR 'u'@'h' = PASSWORD('<secret>')"},
      {"SET PASSWORD = OLD_PASSWORD ( 'pw' )", "SET PASSWORD = OLD_PASSWORD ( '<secret>' )"},
      {"SET PASSWORD FOR u = '*hash'", "SET PASSWORD FOR u = '<secret>'"},
      {"set password='pw'", "set password='<secret>'"},
      {"CHANGE MASTER TO MASTER_HOST='h', MASTER_USER='r', MASTER_PASSWORD = 'pw', MASTER_PORT=3306",
       "CHANGE MASTER TO MASTER_HOST='h', MASTER_USER='r', MASTER_PASSWORD = '<secret>', MASTER_PORT=3306"},
      {"CHANGE MASTER 'm2' TO PRIMARY_PASSWORD='pw'", "CHANGE MASTER 'm2' TO PRIMARY_PASSWORD='<secret>'"},
      {"CHANGE REPLICATION SOURCE TO SOURCE_USER='r', SOURCE_PASSWORD='pw'",
       "CHANGE REPLICATION SOURCE TO SOURCE_USER='r', SOURCE_PASSWORD='<secret>'"},
      {"START SLAVE USER='r' PASSWORD='pw'", "START SLAVE USER='r' PASSWORD='<secret>'"},
      {"START REPLICA USER='r' PASSWORD = \"pw\" DEFAULT_AUTH='x'",
       "START REPLICA USER='r' PASSWORD = '<secret>' DEFAULT_AUTH='x'"},
      {"CREATE USER u IDENTIFIED BY _utf8mb4'pw'", "CREATE USER u IDENTIFIED BY _utf8mb4'<secret>'"},
      {"CREATE USER u IDENTIFIED BY _binary 'pw'", "CREATE USER u IDENTIFIED BY _binary '<secret>'"},
      {"CREATE USER u IDENTIFIED BY N'pw'", "CREATE USER u IDENTIFIED BY N'<secret>'"},
      {"/* app */ CREATE USER u /*!80000 IDENTIFIED BY 'pw' */", "/* app */ CREATE USER u /*!80000 IDENTIFIED BY '<secret>' */"},
      {"SELECT 1; CREATE USER u IDENTIFIED BY 'pw'", "SELECT 1; CREATE USER u IDENTIFIED BY '<secret>'"},
      // The same placeholder whatever the length.
      {"CREATE USER u IDENTIFIED BY 'a-much-longer-password-than-the-other'", "CREATE USER u IDENTIFIED BY '<secret>'"},
      // Cut by truncation: replaced up to the end.
      {"CREATE USER u IDENTIFIED BY 'monitorp", "CREATE USER u IDENTIFIED BY '<secret>'"},
      {"CREATE USER u IDENTIFIED BY 'mon\\'itor...", "CREATE USER u IDENTIFIED BY '<secret>'"},
      {"CHANGE MASTER TO MASTER_PASSWORD='pw', MASTER_HOST='x...", "CHANGE MASTER TO MASTER_PASSWORD='<secret>', MASTER_HOST='x..."},
  };
  for (const Case& c : cases) EXPECT_EQ(HidePasswords(c.text), c.want) << c.text;
}

TEST(HidePasswords, LeavesTextsThatOnlyLookAlike) {
  const char* same[] = {
      "SELECT * FROM users WHERE password = 'pw'",
      "SELECT password, identified_by FROM accounts WHERE name = 'identified by x'",
      "UPDATE settings SET master_password = 'pw' WHERE id = 1",
      "INSERT INTO audit (stmt) VALUES ('CREATE USER u IDENTIFIED BY ''pw''')",
      "SELECT 'SET PASSWORD = ''x''' FROM dual",
      "CREATE TABLE creds (password VARCHAR(64) DEFAULT 'none')",
      "SELECT * FROM t ORDER BY 'x'",
      "SELECT CAST('1' AS CHAR)",
      "/* CREATE USER u IDENTIFIED BY 'pw' */ SELECT 1",
      "CREATE USER u IDENTIFIED WITH unix_socket",
      "CREATE USER 'u'@'h' COMMENT 'by the book'",
      "ALTER USER u IDENTIFIED BY RANDOM PASSWORD",
      "GRANT SELECT ON `by`.* TO 'by'@'%'",
      "CHANGE MASTER TO MASTER_HOST='h', MASTER_USER='r'",
      "START SLAVE",
      "SET @password = 'x'",
      "",
  };
  for (const char* text : same) EXPECT_EQ(HidePasswords(text), text);
}

}  // namespace
}  // namespace bw::metricagent
