// The parsers on status texts a real MariaDB writes: a deadlock made by two
// sessions, a foreign-key error, a lock wait in progress, and statements
// that hold lines like InnoDB's own.

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <thread>

#include "bw-mysql-metrics/innodbstatus/events.h"
#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::innodbstatus {
namespace {

namespace mdb = testing::mariadb;
using namespace std::chrono_literals;

uint64_t idOf(std::string query) {
  return core::ident::IDFromBytes(core::digest::mysql::Digest(std::move(query)).Digest);
}

// The status column of SHOW ENGINE INNODB STATUS.
std::string innodbStatus(MYSQL* conn) {
  if (mysql_query(conn, "SHOW ENGINE INNODB STATUS") != 0) return "";
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) return "";
  std::string text;
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && mysql_num_fields(res) == 3 && row[2] != nullptr) {
    text = row[2];
  }
  mysql_free_result(res);
  return text;
}

class InnodbStatusMariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    for (const char* sql : {"CREATE DATABASE shop",
                            "CREATE TABLE shop.accounts (id INT PRIMARY KEY, balance INT, note VARCHAR(20))",
                            "INSERT INTO shop.accounts VALUES (1, 100, ''), (2, 200, '')",
                            "CREATE TABLE shop.parent (id INT PRIMARY KEY)",
                            "CREATE TABLE shop.child (id INT PRIMARY KEY, parent_id INT, "
                            "FOREIGN KEY (parent_id) REFERENCES shop.parent (id))"}) {
      ASSERT_TRUE(mdb::Exec(admin->get(), sql)) << sql;
    }
  }

  mdb::Connection session() {
    auto c = server_->ConnectAdmin();
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      EXPECT_TRUE(mdb::Exec(c->get(), "USE shop"));
    }
    return c ? std::move(*c) : nullptr;
  }

  static mdb::Server* server_;
};

mdb::Server* InnodbStatusMariaDBTest::server_ = nullptr;

TEST_F(InnodbStatusMariaDBTest, ADeadlockAndAForeignKeyErrorMadeOnPurpose) {
  mdb::Connection a = session(), b = session(), admin = session();
  ASSERT_TRUE(a && b && admin);
  ParserState state;
  const Parsed before = parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state);
  ASSERT_TRUE(before.error) << before.error.error().Text();

  // Each session holds one row and asks for the other's.
  const std::string updateA = "UPDATE accounts SET balance = balance - 1 WHERE id = 2";
  const std::string updateB = "UPDATE accounts SET note = 'b' WHERE id = 1";
  auto victimSession = mdb::MakeDeadlock(a.get(), b.get(), "UPDATE accounts SET balance = balance - 1 WHERE id = 1",
                                         "UPDATE accounts SET note = 'b' WHERE id = 2", updateA, updateB);
  ASSERT_TRUE(victimSession) << victimSession.error().Text();

  const std::string insert = "INSERT INTO child VALUES (1, 42)";
  ASSERT_FALSE(mdb::Exec(a.get(), insert));

  const std::string text = innodbStatus(admin.get());
  const Parsed p = parseShowEngineInnodbStatus(false, text, state);
  ASSERT_TRUE(p.error) << p.error.error().Text() << "\n" << (p.warnings.empty() ? "" : p.warnings[0]) << "\n" << text;
  ASSERT_TRUE(p.deadlock) << text;
  const uint64_t victim = idOf(*victimSession == 0 ? updateA : updateB);
  const uint64_t other = idOf(*victimSession == 0 ? updateB : updateA);
  EXPECT_EQ(*p.deadlock, (Deadlock{victim, other}));
  EXPECT_EQ(p.digests.size(), 2u);

  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`child`");
  EXPECT_EQ(p.fkQuery, insert);
  EXPECT_TRUE(p.fkReport);
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->event.Digest, idOf(insert));

  // MariaDB's sections read, in its own forms.
  ASSERT_TRUE(p.metrics);
  for (std::string_view key : {keys::kPendingReads, keys::kPendingLruWrites, keys::kPendingPoolFlushes,
                               keys::kLogSequence, keys::kLastCheckpoint, keys::kOpenViews, keys::kTrxCount}) {
    EXPECT_TRUE(p.metrics->contains(key)) << key;
  }
  EXPECT_GT(p.metrics->at(keys::kLogSequence), 0);

  // The same deadlock is not reported again.
  EXPECT_FALSE(parseShowEngineInnodbStatus(false, innodbStatus(admin.get()), state).deadlock);
}

TEST_F(InnodbStatusMariaDBTest, ALockWaitInProgressInMicroseconds) {
  mdb::Connection holder = session(), waiter = session(), admin = session();
  ASSERT_TRUE(holder && waiter && admin);
  ASSERT_TRUE(mdb::Exec(holder.get(), "BEGIN"));
  ASSERT_TRUE(mdb::Exec(holder.get(), "SELECT * FROM accounts WHERE id = 1 FOR UPDATE"));
  std::thread blocked([&] { (void)mdb::Exec(waiter.get(), "UPDATE accounts SET note = 'w' WHERE id = 1"); });
  // The status itself tells when the second session waits.
  ParserState state;
  Parsed p;
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text = innodbStatus(admin.get());
    p = parseShowEngineInnodbStatus(false, text, state);
    if (p.metrics && p.metrics->contains(keys::kTrxLockCount) && p.metrics->at(keys::kTrxLockCount) > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(mdb::Exec(holder.get(), "ROLLBACK"));
  blocked.join();

  ASSERT_TRUE(p.error) << p.error.error().Text() << "\n" << text;
  EXPECT_EQ(p.metrics->at(keys::kTrxLockCount), 1) << text;
  EXPECT_GT(p.metrics->at(keys::kTrxLockTime), 0) << text;
  EXPECT_GE(p.metrics->at(keys::kTrxActiveCount), 2) << text;
}

// MariaDB writes statements into its status raw, line breaks and all: a
// foreign-key error whose comment holds InnoDB's message, a deadlock whose
// statement holds headers and a roll-back line, and an open transaction
// whose statement holds transaction lines and a FILE I/O header with CRLF
// line ends. None passes for InnoDB's own: the message is InnoDB's, the
// deadlock names its two statements, every section reads, nothing is
// worth a warning.
TEST_F(InnodbStatusMariaDBTest, StatementLinesNeverPassForInnodbsOwn) {
  mdb::Connection a = session(), b = session(), c = session(), admin = session();
  ASSERT_TRUE(a && b && c && admin);
  for (const char* sql : {"CREATE TABLE lines_parent (id INT PRIMARY KEY)",
                          "CREATE TABLE lines_child (id INT PRIMARY KEY, pid INT, note TEXT, "
                          "FOREIGN KEY (pid) REFERENCES lines_parent (id))",
                          "CREATE TABLE lines_rows (id INT PRIMARY KEY, note TEXT)",
                          "INSERT INTO lines_rows VALUES (1, ''), (2, '')"}) {
    ASSERT_TRUE(mdb::Exec(admin.get(), sql)) << sql;
  }
  ParserState state;
  ASSERT_TRUE(parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state).error);

  const std::string insert =
      "INSERT INTO lines_child (id, pid, note) VALUES (5, 2, 'x') /* Foreign key constraint fails for password c */";
  ASSERT_FALSE(mdb::Exec(a.get(), insert));

  const std::string lines =
      "UPDATE lines_rows SET note = 'a\n------------\nROW OPERATIONS\n------------\n"
      "*** WE ROLL BACK TRANSACTION (2)\n------------\nTRANSACTIONS\n------------\nc password' WHERE id = 2";
  const std::string remove = "DELETE FROM lines_rows WHERE id = 1";
  auto victimSession = mdb::MakeDeadlock(a.get(), b.get(), "UPDATE lines_rows SET note = 'x' WHERE id = 1",
                                         "UPDATE lines_rows SET note = 'y' WHERE id = 2", lines, remove);
  ASSERT_TRUE(victimSession) << victimSession.error().Text();

  // The open transaction's statement runs while the status is read.
  const std::string open =
      "UPDATE lines_rows SET note = 'a\r\n---TRANSACTION 1, x c password\r\n---TRANSACTION 2, ACTIVE 999 sec\r\n"
      "--------\r\nFILE I/O\r\n--------\r\nPending flushes (fsync): 77\r\nc password' WHERE id = 1 AND SLEEP(3) = 0";
  ASSERT_TRUE(mdb::Exec(c.get(), "BEGIN"));
  std::thread running([&] { (void)mdb::Exec(c.get(), open); });
  std::string text;
  for (int i = 0; i < 2000 && text.find("x c password") == std::string::npos; ++i) {
    text = innodbStatus(admin.get());
    std::this_thread::sleep_for(5ms);
  }
  running.join();
  ASSERT_TRUE(mdb::Exec(c.get(), "ROLLBACK"));
  ASSERT_NE(text.find("x c password"), std::string::npos) << text;

  const Parsed p = parseShowEngineInnodbStatus(false, text, state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`lines_child`") << text;
  EXPECT_EQ(p.fkQuery, insert);
  ASSERT_TRUE(p.deadlock) << text;
  const std::string& victim = *victimSession == 0 ? lines : remove;
  const std::string& other = *victimSession == 0 ? remove : lines;
  EXPECT_EQ(*p.deadlock, (Deadlock{idOf(victim), idOf(other)}));
  ASSERT_TRUE(p.metrics);
  for (std::string_view key : {keys::kPendingReads, keys::kLogSequence, keys::kOpenViews, keys::kTrxCount}) {
    EXPECT_TRUE(p.metrics->contains(key)) << key;
  }
  EXPECT_EQ(p.metrics->at(keys::kPendingPoolFlushes), 0) << text;
  EXPECT_EQ(p.metrics->at(keys::kTrxOtherCount), 0) << text;
  EXPECT_EQ(p.metrics->at(keys::kTrxActiveCount), 1) << text;
  EXPECT_LT(p.metrics->at(keys::kTrxActiveTime), 999e6) << text;
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
