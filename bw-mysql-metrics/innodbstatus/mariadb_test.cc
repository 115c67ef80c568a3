// The parsers on status texts a real MariaDB writes: a deadlock made by two
// sessions, a foreign-key error, a lock wait in progress, and statements
// that hold lines like InnoDB's own.

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bw-mysql-metrics/innodbstatus/events.h"
#include "bw-mysql-metrics/innodbstatus/innodb_status.h"
#include "bw-mysql-metrics/innodbstatus/keys.h"
#include "bw-mysql-metrics/innodbstatus/sections_internal.h"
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

// Lines as InnoDB writes them, for literals to hold: a thread line and a
// lock line.
const std::string kThreadLine = "MariaDB thread id 5, OS thread handle 1, query id 1 localhost root Updating\n";
const std::string kLockLine =
    "RECORD LOCKS space id 1 page no 3 n bits 8 index PRIMARY of table `x`.`y` trx id 1 lock_mode X\n";

// A deadlock's three transactions with their "***" lines and the roll-back
// line, each statement a canary word cnry-<tag><n>.
std::string deadlockLines(const std::string& tag) {
  std::string out;
  for (int n : {1, 2, 3}) {
    out += "\n*** (" + std::to_string(n) + ") TRANSACTION:\nTRANSACTION 1, ACTIVE 1 sec starting index read\n" +
           kThreadLine + "cnry-" + tag + std::to_string(n) + " words\n*** WAITING FOR THIS LOCK TO BE GRANTED:\n" +
           kLockLine + "*** CONFLICTING WITH:\n" + kLockLine;
  }
  return out + "*** WE ROLL BACK TRANSACTION (1)";
}

// A transaction list's entries: an active transaction with its lock count,
// thread and lock-wait lines, and a prepared one.
const std::string kTransactionListLines =
    "\n---TRANSACTION 999, ACTIVE 99999 sec\n5 lock struct(s), heap size 1128, 3 row lock(s)\n"
    "MariaDB thread id 77, OS thread handle 1, query id 1 localhost root\n"
    "------- TRX HAS BEEN WAITING 88888 SEC FOR THIS LOCK TO BE GRANTED:\n" + kLockLine +
    "---TRANSACTION 998, ACTIVE (PREPARED) 77777 sec\nmysql tables in use 1, locked 1\n";

// Keeps a status text as testdata for the unit tests when
// BW_INNODB_CAPTURE_DIR names a folder.
void capture(const std::string& name, const std::string& text) {
  if (const char* dir = std::getenv("BW_INNODB_CAPTURE_DIR"); dir != nullptr && *dir != '\0') {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << text;
  }
}

// The deadlock names the sessions' statements (the one rolled back first),
// and the foreign-key error of child is InnoDB's, with insert's digest.
void expectSessionsStatements(const Parsed& p, const std::string& text, const std::string& victim,
                              const std::string& other, const std::string& child, const std::string& insert) {
  ASSERT_TRUE(p.deadlock) << text;
  EXPECT_EQ(*p.deadlock, (Deadlock{idOf(victim), idOf(other)})) << text;
  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`" + child + "`") << text;
  EXPECT_EQ(p.fkQuery, insert);
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->event.Digest, idOf(insert));
}

// The foreign-key error of t_child as InnoDB wrote it (quote: of names in
// the session), its statement unsure, and no word of the statement's
// literals and comments (cnry-…) in the event or its digest.
void expectHiddenForeignKeyError(const Parsed& p, const std::string& t, char quote, const std::string& text) {
  const std::string q(1, quote);
  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table " + q + "shop" + q + "." + q + t + "_child" + q) << text;
  EXPECT_TRUE(p.fkQueryUnsure);
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  ASSERT_TRUE(fk->digest);
  EXPECT_EQ(fk->event.Digest, fk->digest->id);
  for (const std::string& out : {fk->event.Message, fk->event.Meta, fk->digest->digest, fk->info}) {
    EXPECT_EQ(out.find("cnry"), std::string::npos) << out;
  }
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

  // <name>_parent, <name>_child (id, pid, note) referring to it, and
  // <name>_rows (id, note) with the rows 1 to rows.
  static void makeTables(MYSQL* admin, const std::string& name, int rows) {
    std::string values;
    for (int id = 1; id <= rows; ++id) values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '')";
    for (const std::string& sql :
         {"CREATE TABLE " + name + "_parent (id INT PRIMARY KEY)",
          "CREATE TABLE " + name + "_child (id INT PRIMARY KEY, pid INT, note TEXT, FOREIGN KEY (pid) REFERENCES " +
              name + "_parent (id))",
          "CREATE TABLE " + name + "_rows (id INT PRIMARY KEY, note TEXT)",
          "INSERT INTO " + name + "_rows VALUES " + values}) {
      ASSERT_TRUE(mdb::Exec(admin, sql)) << sql;
    }
  }

  // Runs sql in an open transaction of the session and gives the status
  // text read while it runs, once it shows the marker; rolls back.
  static std::string statusWhileRunning(MYSQL* session, MYSQL* admin, const std::string& sql,
                                        std::string_view marker) {
    EXPECT_TRUE(mdb::Exec(session, "BEGIN"));
    std::thread running([&] { (void)mdb::Exec(session, sql); });
    std::string text;
    for (int i = 0; i < 2000 && text.find(marker) == std::string::npos; ++i) {
      text = innodbStatus(admin);
      std::this_thread::sleep_for(5ms);
    }
    running.join();
    EXPECT_TRUE(mdb::Exec(session, "ROLLBACK"));
    EXPECT_NE(text.find(marker), std::string::npos) << text;
    return text;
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
  expectSessionsStatements(p, text, *victimSession == 0 ? updateA : updateB, *victimSession == 0 ? updateB : updateA,
                           "child", insert);
  EXPECT_EQ(p.digests.size(), 2u);
  EXPECT_TRUE(p.fkReport);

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
  makeTables(admin.get(), "lines", 2);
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
  const std::string text = statusWhileRunning(c.get(), admin.get(), open, "x c password");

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

// Literals that hold InnoDB's structure whole, as it writes it: a
// foreign-key message, a deadlock transaction's opener, transaction and
// thread lines, its "***" lines; a transaction list's entry with its lock
// count, thread and lock-wait lines. A statement the server runs cannot
// end inside a literal under its default settings, so none of them is
// InnoDB's: the message and the deadlock's statements are the server's,
// no literal's words reach a digest, a message or the meta, and the
// transactions are counted as they are.
TEST_F(InnodbStatusMariaDBTest, InnodbsWholeStructureInALiteralStaysTheStatements) {
  mdb::Connection a = session(), b = session(), c = session(), admin = session();
  ASSERT_TRUE(a && b && c && admin);
  makeTables(admin.get(), "forged", 3);
  ParserState state;
  ASSERT_TRUE(parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state).error);

  const std::string insert = "INSERT INTO forged_child (id, pid, note) VALUES (6, 3, 'x\n"
                             "Foreign key constraint fails for cnry-fk1 c\n*** (1) TRANSACTION:\n"
                             "TRANSACTION 1, ACTIVE 1 sec starting index read\n" + kThreadLine +
                             "y') /* password */";
  ASSERT_FALSE(mdb::Exec(a.get(), insert));

  const std::string forged =
      "UPDATE forged_rows SET note = 'a" + deadlockLines("dl") + "\nz', id = id WHERE id = 2 /* password */";
  const std::string remove = "DELETE FROM forged_rows WHERE id = 1";
  auto victimSession = mdb::MakeDeadlock(a.get(), b.get(), "UPDATE forged_rows SET note = 'x' WHERE id = 1",
                                         "UPDATE forged_rows SET note = 'y' WHERE id = 2", forged, remove);
  ASSERT_TRUE(victimSession) << victimSession.error().Text();

  // The open transaction's statement runs while the status is read.
  const std::string open =
      "UPDATE forged_rows SET note = 'a" + kTransactionListLines + "c password' WHERE id = 3 AND SLEEP(3) = 0";
  const std::string text = statusWhileRunning(c.get(), admin.get(), open, "ACTIVE 99999 sec");
  capture("mariadb-10.11-forged-lines.txt", text);

  const Parsed p = parseShowEngineInnodbStatus(false, text, state);
  ASSERT_TRUE(p.error) << p.error.error().Text();
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  EXPECT_EQ(p.fkShort, "Foreign key constraint fails for table `shop`.`forged_child`") << text;
  EXPECT_EQ(p.fkQuery, insert);
  ASSERT_TRUE(p.deadlock) << text;
  const std::string& victim = *victimSession == 0 ? forged : remove;
  const std::string& other = *victimSession == 0 ? remove : forged;
  // InnoDB's deadlock statements are its trimmed lines joined by blanks.
  auto joined = [](const std::string& sql) {
    std::string out;
    for (size_t at = 0; at <= sql.size();) {
      const size_t nl = std::min(sql.find('\n', at), sql.size());
      out += sql.substr(at, nl - at) + " ";
      at = nl + 1;
    }
    return out;
  };
  EXPECT_EQ(*p.deadlock, (Deadlock{idOf(joined(victim)), idOf(joined(other))}));
  for (const QueryDigest& d : p.digests) EXPECT_EQ(d.digest.find("cnry"), std::string::npos) << d.digest;
  std::optional<ForeignKeyEvent> fk = foreignKeyEvent(p, 0, 0);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->event.Message.find("cnry"), std::string::npos) << fk->event.Message;
  EXPECT_EQ(fk->event.Meta.find("cnry"), std::string::npos) << fk->event.Meta;
  ASSERT_TRUE(p.metrics);
  EXPECT_EQ(p.metrics->at(keys::kTrxActiveCount), 1) << text;
  EXPECT_EQ(p.metrics->at(keys::kTrxPreparedCount), 0) << text;
  EXPECT_EQ(p.metrics->at(keys::kTrxLockCount), 0) << text;
  EXPECT_LT(p.metrics->at(keys::kTrxActiveTime), 77777e6) << text;
}

// The same structure in a literal of a session without backslash escapes
// (after one that ends with a backslash) or under ANSI_QUOTES (a quoted
// name, then a comment), and so long that the server cuts the statement
// inside it: the defaults read the statement closed before it, but that
// reading reads it whole up to a line InnoDB writes after a statement (or
// up to the cut), and the lines between are not what InnoDB writes there.
// None of them is InnoDB's, and none of their words goes anywhere: the
// foreign-key message is InnoDB's own, the deadlock names its two real
// statements (the forged one by its start, as cut), the literal's
// transactions count nothing; later errors are reported as before.
TEST_F(InnodbStatusMariaDBTest, InnodbsStructureInALiteralOfAnotherReadingLeavesNoWords) {
  std::string pad;
  for (int i = 0; i < 40; ++i) pad += "\npadding that runs past what the server keeps of a statement, " + std::to_string(i);
  struct Mode {
    const char* name;
    const char* sqlMode;
    std::string open;   // opens the literal or name in that reading only
    std::string close;  // closes it
    char quote;         // InnoDB's quote of names in that mode
  } modes[] = {
      {"nbe", "NO_BACKSLASH_ESCAPES", "'C:\\', note = 'a", "z'", '`'},
      // An escaped quote the defaults read inside the literal, which
      // without escapes ends it, and the next opens another.
      {"nbe2", "NO_BACKSLASH_ESCAPES", "'\\''", "'", '`'},
      // A quoted alias ending with a backslash, then a comment.
      {"ansi", "ANSI_QUOTES", "(SELECT 'a' AS \"x\\\" /* \")", "*/)", '"'},
      {"cut", "NO_BACKSLASH_ESCAPES", "'C:\\', note = 'a", pad + "\nz'", '`'},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    mdb::Connection a = session(), b = session(), c = session(), admin = session();
    ASSERT_TRUE(a && b && c && admin);
    const std::string t = std::string(m.name) + "m";
    makeTables(admin.get(), t, 3);
    for (MYSQL* s : {a.get(), c.get()}) {
      ASSERT_TRUE(mdb::Exec(s, std::string("SET SESSION sql_mode = CONCAT(@@sql_mode, ',") + m.sqlMode + "')"));
    }
    ParserState state;
    ASSERT_TRUE(parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state).error);

    // A failing insert whose note holds the foreign-key message.
    const std::string insert = "INSERT INTO " + t + "_child (id, pid, note) VALUES (6, 3, 'x') /* " + m.name +
                               " */ ON DUPLICATE KEY UPDATE note = " + m.open +
                               "\nForeign key constraint fails for cnry-ofk c\n" + kThreadLine + m.close;
    ASSERT_FALSE(mdb::Exec(a.get(), insert));
    const std::string forged = "UPDATE " + t + "_rows SET note = " + m.open + deadlockLines("od") + m.close + " WHERE id = 2";
    const std::string remove = "DELETE FROM " + t + "_rows WHERE id = 1";
    auto victimSession = mdb::MakeDeadlock(a.get(), b.get(), "UPDATE " + t + "_rows SET note = 'x' WHERE id = 1",
                                           "UPDATE " + t + "_rows SET note = 'y' WHERE id = 2", forged, remove);
    ASSERT_TRUE(victimSession) << victimSession.error().Text();
    const std::string open = "UPDATE " + t + "_rows SET note = " + m.open + kTransactionListLines + "cnry-otx c\n" +
                             m.close + " WHERE id = 3 AND SLEEP(3) = 0";
    const std::string text = statusWhileRunning(c.get(), admin.get(), open, "ACTIVE 99999 sec");
    capture(std::string("mariadb-10.11-forged-") + m.name + ".txt", text);

    const Parsed p = parseShowEngineInnodbStatus(false, text, state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    expectHiddenForeignKeyError(p, t, m.quote, text);
    // The deadlock's two statements: the forged one by what lies before the
    // literal, as cut.
    ASSERT_TRUE(p.deadlock) << text;
    ASSERT_EQ(p.digests.size(), 2u) << text;
    for (const QueryDigest& d : p.digests) EXPECT_EQ(d.digest.find("cnry"), std::string::npos) << d.digest;
    const uint64_t removeID = idOf(remove);
    EXPECT_EQ(*victimSession == 0 ? p.deadlock->other : p.deadlock->victim, removeID);
    EXPECT_NE(*victimSession == 0 ? p.deadlock->victim : p.deadlock->other, removeID);
    // The session's own transaction counts, none of the literal's.
    ASSERT_TRUE(p.metrics);
    EXPECT_EQ(p.metrics->at(keys::kTrxActiveCount), 1) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxPreparedCount), 0) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxLockCount), 0) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxOtherCount), 0) << text;
    EXPECT_LT(p.metrics->at(keys::kTrxActiveTime), 99999e6) << text;

    // The collector goes on: a later foreign-key error is InnoDB's own.
    const std::string later = "INSERT INTO " + t + "_child (id, pid, note) VALUES (7, 3, 'later')";
    ASSERT_FALSE(mdb::Exec(b.get(), later));
    const Parsed next = parseShowEngineInnodbStatus(false, innodbStatus(admin.get()), state);
    ASSERT_TRUE(next.error);
    EXPECT_EQ(next.fkQuery, later);
    EXPECT_FALSE(next.fkQueryUnsure);
    EXPECT_EQ(next.fkShort, "Foreign key constraint fails for table `shop`.`" + t + "_child`");
  }
}

// Statements of the server's default settings that read open in another
// reading: escaped quotes ('O\'Brien', read without backslash escapes),
// escaped double quotes in strings ("a\"b", read as ANSI_QUOTES names) and
// backslashes, among rows that hold quotes. That reading reads on into
// InnoDB's lines after them and may close there (in a row's bytes, in the
// next transaction's statement), but what follows is what InnoDB writes
// after a statement: the deadlock names both statements, the foreign-key
// message is InnoDB's, and the transactions and lock waits count.
TEST_F(InnodbStatusMariaDBTest, EscapedQuotesStayOrdinaryStatements) {
  for (const std::string& note : {std::string(), std::string("O'Brien \"q")}) {
    SCOPED_TRACE(note);
    mdb::Connection a = session(), b = session(), holder = session(), w1 = session(), w2 = session(),
                    sleeper = session(), admin = session();
    ASSERT_TRUE(a && b && holder && w1 && w2 && sleeper && admin);
    const std::string t = note.empty() ? "plainq" : "quotedq";
    makeTables(admin.get(), t, 4);
    ASSERT_TRUE(mdb::Exec(admin.get(), "UPDATE " + t + "_rows SET note = " + mdb::QuoteString(admin.get(), note)));
    ParserState state;
    ASSERT_TRUE(parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state).error);

    const std::string insert =
        "INSERT INTO " + t + "_child (id, pid, note) VALUES (7, 99, CONCAT('O\\'Brien \"a\\\"b\" C:\\\\', 'O''Brien'))";
    ASSERT_FALSE(mdb::Exec(a.get(), insert));
    const std::string secondA = "UPDATE " + t + "_rows SET note = 'O\\'Brien', id = id WHERE id = 2 AND note <> \"x\\\"y\"";
    const std::string secondB = "UPDATE " + t + "_rows SET note = 'it\\'s \"q\\\" it''s' WHERE id = 1";
    auto victimSession =
        mdb::MakeDeadlock(a.get(), b.get(), "UPDATE " + t + "_rows SET note = 'O\\'Brien' WHERE id = 1",
                          "UPDATE " + t + "_rows SET note = \"a\\\"b\" WHERE id = 2", secondA, secondB);
    ASSERT_TRUE(victimSession) << victimSession.error().Text();

    // Two lock waits behind a holder (one row each), and a statement that
    // sleeps.
    ASSERT_TRUE(mdb::Exec(holder.get(), "BEGIN"));
    ASSERT_TRUE(mdb::Exec(holder.get(), "SELECT * FROM " + t + "_rows WHERE id IN (1, 2) FOR UPDATE"));
    for (MYSQL* s : {w1.get(), w2.get(), sleeper.get()}) ASSERT_TRUE(mdb::Exec(s, "BEGIN"));
    std::thread first([&] { (void)mdb::Exec(w1.get(), "UPDATE " + t + "_rows SET note = 'O\\'Brien' WHERE id = 1"); });
    std::thread second([&] { (void)mdb::Exec(w2.get(), "UPDATE " + t + "_rows SET note = 'O''Brien' WHERE id = 2"); });
    std::thread sleeping([&] {
      (void)mdb::Exec(sleeper.get(), "UPDATE " + t + "_rows SET note = \"a\\\"b\" WHERE id = 3 AND SLEEP(3) = 0");
    });
    std::string text;
    auto count = [&text](std::string_view what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 2000 && (count("TRX HAS BEEN WAITING") < 2 || count("User sleep") < 1); ++i) {
      text = innodbStatus(admin.get());
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(mdb::Exec(holder.get(), "ROLLBACK"));
    first.join();
    second.join();
    sleeping.join();
    for (MYSQL* s : {w1.get(), w2.get(), sleeper.get()}) ASSERT_TRUE(mdb::Exec(s, "ROLLBACK"));
    capture("mariadb-10.11-escaped-quotes-" + t + ".txt", text);

    const Parsed p = parseShowEngineInnodbStatus(false, text, state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    expectSessionsStatements(p, text, *victimSession == 0 ? secondA : secondB, *victimSession == 0 ? secondB : secondA,
                             t + "_child", insert);
    EXPECT_FALSE(p.fkQueryUnsure);
    // Counted as InnoDB wrote them: none of these statements holds a line
    // of its.
    ASSERT_TRUE(p.metrics);
    size_t listed = 0, active = 0;
    for (std::string_view line : statusLines(text.substr(text.find("LIST OF TRANSACTIONS")))) {
      if (!line.starts_with("---TRANSACTION ")) continue;
      ++listed;
      if (line.find(", ACTIVE ") != std::string_view::npos) ++active;
    }
    EXPECT_EQ(p.metrics->at(keys::kTrxLockCount), 2) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxCount), listed) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxActiveCount), active) << text;
    EXPECT_GE(active, 4u) << text;
  }
}

// Statements that only a reading other than the server's defaults reads
// closed (a quoted name ending with a backslash under ANSI_QUOTES, then a
// comment; a literal ending with one without backslash escapes, then a
// literal or a comment): the defaults read InnoDB's lines after them as
// their text. Each such statement in a foreign-key error, a deadlock (as
// the victim, as the other, both) and the transaction list, once cut at
// the server's bound: the section reads as InnoDB wrote it, the deadlock
// names both statements, and no word of the statements' literals and
// comments (cnry-…) goes anywhere.
TEST_F(InnodbStatusMariaDBTest, AStatementOfAnotherReadingCostsOnlyItsText) {
  const std::string pad(3100, 'b');
  struct Reading {
    const char* sqlMode;
    std::string fk, deadlock, list;  // $: the tables' prefix
    std::string hidden;              // the deadlock statement's digest
  };
  const Reading ansi{
      "ANSI_QUOTES",
      "INSERT INTO $_child (id, pid, note) SELECT 6, 99, 'x' FROM $_rows AS \"a\\\" /* \" it's a note: password = "
      "'cnry-fk' */ WHERE id = 1",
      // As the user ran it.
      "UPDATE $_rows AS \"a\\\" SET note = 'x' /* \" it's a note: password = 'cnry-dl' */, password = 'cnry-dl2' "
      "WHERE id = 2",
      "UPDATE $_rows AS \"a\\\" SET note = 'x' /* \" it's a note: password = 'cnry-tx' */ WHERE id = 3 "
      "AND SLEEP(3) = 0",
      "update $_rows as ?"};
  const Reading nbe{"NO_BACKSLASH_ESCAPES",
                    "INSERT INTO $_child (id, pid, note) VALUES (6, 99, 'C:\\'), (7, 99, 'x') "
                    "/* password = 'cnry-fk' */",
                    "UPDATE $_rows SET note = 'C:\\', password = 'cnry-dl' WHERE id = 2",
                    "UPDATE $_rows SET note = 'C:\\', password = 'cnry-tx' WHERE id = 3 AND SLEEP(3) = 0",
                    "update $_rows set note=?"};
  // The defaults read a comment open at the end.
  const Reading comment{"NO_BACKSLASH_ESCAPES",
                        "INSERT INTO $_child (id, pid, note) VALUES (6, 99, 'C:\\'), (7, 99, '/* cnry-fk')",
                        "UPDATE $_rows SET note = 'C:\\', password = '/* cnry-dl' WHERE id = 2",
                        "UPDATE $_rows SET note = 'C:\\', password = '/* cnry-tx' WHERE id = 3 AND SLEEP(3) = 0",
                        "update $_rows set note=?"};
  const Reading cut{
      "ANSI_QUOTES",
      "INSERT INTO $_child (id, pid, note) SELECT 6, 99, 'x' FROM $_rows AS \"a\\\" /* \" it's a note: password = "
      "'cnry-fk' */ WHERE id = 1 AND note <> '" + pad + "'",
      "UPDATE $_rows AS \"a\\\" SET note = 'x' /* \" it's a note: password = 'cnry-dl' */, password = '" + pad +
          "' WHERE id = 2",
      "UPDATE $_rows AS \"a\\\" SET note = 'x' /* \" it's a note: password = 'cnry-tx' */, password = '" + pad +
          "' WHERE id = 3 AND SLEEP(3) = 0",
      "update $_rows as ?"};
  const std::string sureB = "DELETE FROM $_rows WHERE id = 1";
  struct Case {
    const char* name;
    const Reading* a;
    const Reading* b;  // null: b's statement is sureB under the defaults
    int victim;        // the session the server rolls back (0: a), the other holding more rows
  } cases[] = {
      {"ansi", &ansi, nullptr, 0}, {"nbe", &nbe, nullptr, 1}, {"comment", &comment, nullptr, 0},
      {"cut", &cut, nullptr, 0},   {"both", &ansi, &nbe, 1},
  };
  auto in = [](std::string sql, const std::string& t) {
    for (size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at)) sql.replace(at, 1, t);
    return sql;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdb::Connection a = session(), b = session(), list = session(), waiter = session(), admin = session();
    ASSERT_TRUE(a && b && list && waiter && admin);
    const std::string t = std::string("other_") + c.name;
    makeTables(admin.get(), t, 8);
    ASSERT_TRUE(mdb::Exec(admin.get(), "ALTER TABLE " + t + "_rows ADD password TEXT"));
    auto setMode = [](MYSQL* s, const char* mode) {
      return mdb::Exec(s, std::string("SET SESSION sql_mode = CONCAT(@@sql_mode, ',") + mode + "')");
    };
    ASSERT_TRUE(setMode(a.get(), c.a->sqlMode));
    ASSERT_TRUE(setMode(list.get(), c.a->sqlMode));
    if (c.b != nullptr) {
      ASSERT_TRUE(setMode(b.get(), c.b->sqlMode));
    }
    ParserState state;
    ASSERT_TRUE(parseShowEngineInnodbStatus(true, innodbStatus(admin.get()), state).error);

    const std::string insert = in(c.a->fk, t);
    ASSERT_FALSE(mdb::Exec(a.get(), insert));
    const std::string secondA = in(c.a->deadlock, t);
    // b's waits for the row a holds.
    std::string secondB = in(c.b != nullptr ? c.b->deadlock : sureB, t);
    if (c.b != nullptr) secondB.replace(secondB.find("id = 2"), 6, "id = 1");
    // The other session holds more rows, so the server rolls this one back.
    const std::string heavy = " OR id >= 4";
    const std::string firstA = in("UPDATE $_rows SET note = 'x' WHERE id = 1", t) + (c.victim == 1 ? heavy : "");
    const std::string firstB = in("UPDATE $_rows SET note = 'y' WHERE id = 2", t) + (c.victim == 0 ? heavy : "");
    auto victimSession = mdb::MakeDeadlock(a.get(), b.get(), firstA, firstB, secondA, secondB);
    ASSERT_TRUE(victimSession) << victimSession.error().Text();
    ASSERT_EQ(*victimSession, c.victim);

    // The list: idle transactions that hold locks, the statement running,
    // and a lock wait behind it.
    std::vector<mdb::Connection> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(session());
      ASSERT_TRUE(idle.back());
      ASSERT_TRUE(mdb::Exec(idle.back().get(), "BEGIN"));
      ASSERT_TRUE(mdb::Exec(idle.back().get(), in("SELECT * FROM $_rows WHERE id = 8 LOCK IN SHARE MODE", t)));
    }
    ASSERT_TRUE(mdb::Exec(list.get(), "BEGIN"));
    ASSERT_TRUE(mdb::Exec(waiter.get(), "BEGIN"));
    std::thread running([&] { (void)mdb::Exec(list.get(), in(c.a->list, t)); });
    std::this_thread::sleep_for(200ms);
    std::thread waiting([&] { (void)mdb::Exec(waiter.get(), in("UPDATE $_rows SET note = 'w' WHERE id = 3", t)); });
    std::string text;
    for (int i = 0; i < 2000 && (text.find("cnry-tx") == std::string::npos ||
                                 text.find("TRX HAS BEEN WAITING") == std::string::npos);
         ++i) {
      text = innodbStatus(admin.get());
      std::this_thread::sleep_for(5ms);
    }
    running.join();
    ASSERT_TRUE(mdb::Exec(list.get(), "ROLLBACK"));
    waiting.join();
    ASSERT_TRUE(mdb::Exec(waiter.get(), "ROLLBACK"));
    for (mdb::Connection& s : idle) ASSERT_TRUE(mdb::Exec(s.get(), "ROLLBACK"));
    capture(std::string("mariadb-10.11-other-reading-") + c.name + ".txt", text);

    const Parsed p = parseShowEngineInnodbStatus(false, text, state);
    ASSERT_TRUE(p.error) << p.error.error().Text();
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0] << "\n" << text;

    expectHiddenForeignKeyError(p, t, std::string(c.a->sqlMode) == "ANSI_QUOTES" ? '"' : '`', text);

    // The deadlock: both statements, the unsure ones by their hidden text.
    ASSERT_TRUE(p.deadlock) << text;
    ASSERT_EQ(p.digests.size(), 2u) << text;
    for (const QueryDigest& d : p.digests) EXPECT_EQ(d.digest.find("cnry"), std::string::npos) << d.digest;
    const QueryDigest digestA{core::ident::IDFromBytes(in(c.a->hidden, t)), in(c.a->hidden, t)};
    const QueryDigest digestB = c.b != nullptr
                                    ? QueryDigest{core::ident::IDFromBytes(in(c.b->hidden, t)), in(c.b->hidden, t)}
                                    : QueryDigest{idOf(secondB), in("delete from $_rows where id=?", t)};
    EXPECT_TRUE(p.digests[0] == digestA || p.digests[1] == digestA) << p.digests[0].digest << p.digests[1].digest;
    EXPECT_TRUE(p.digests[0] == digestB || p.digests[1] == digestB) << p.digests[0].digest << p.digests[1].digest;
    EXPECT_EQ(*p.deadlock,
              c.victim == 0 ? (Deadlock{digestA.id, digestB.id}) : (Deadlock{digestB.id, digestA.id})) << text;

    // The list as InnoDB wrote it: no statement holds a line of its.
    const std::string listed = text.substr(text.find("LIST OF TRANSACTIONS"));
    size_t transactions = 0, active = 0;
    for (std::string_view line : statusLines(listed)) {
      if (!line.starts_with("---TRANSACTION ")) continue;
      ++transactions;
      if (line.find(", ACTIVE ") != std::string_view::npos) ++active;
    }
    // Some follow the statement within the bytes the server keeps of it
    // (right after them where it cut it).
    const size_t thread = text.rfind("MariaDB thread id", text.find("cnry-tx"));
    const size_t after = text.find("---TRANSACTION ", text.find("cnry-tx"));
    ASSERT_NE(after, std::string::npos) << text;
    EXPECT_LT(after, thread + (c.a == &cut ? 3073 : 3071)) << text;
    ASSERT_TRUE(p.metrics);
    EXPECT_EQ(p.metrics->at(keys::kTrxCount), transactions) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxActiveCount), active) << text;
    EXPECT_EQ(p.metrics->at(keys::kTrxLockCount), 1) << text;
    EXPECT_GE(active, 6u) << text;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::innodbstatus
